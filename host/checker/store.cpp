/*
 * Opens a volume and puts its files together from MFT records. The constructor builds up in steps
 * that depend on each other: the boot sector gives the geometry, the geometry finds the MFT's
 * first record, the MFT's runs make other records readable, and the upcase table is then read as
 * an ordinary file. For a file, ReadRecord feeds Assemble, which follows an attribute list if
 * there is one and passes the attributes in order to Append, where the pieces of one stream are
 * joined. Stream reads are cut into pieces by ForEachPiece and reach the disk through ReadImage,
 * which checks the bounds.
 */
#include "store.h"

#include <fmt/core.h>

#include <algorithm>

namespace orvane::checker {
namespace {

constexpr uint32_t LargestSector = 4096;
constexpr int64_t LargestBlock = 0x10000;
constexpr int64_t SmallestUpcaseTable = 512;
// In bytes: 65536 characters of two bytes.
constexpr int64_t FullUpcaseTable = 0x20000;

// Runs a step, and puts the subject before the text of any damage that it meets.
template <class Step>
auto About(const char* Subject, Step Run) {
    try {
        return Run();
    } catch (const Damage& Fault) {
        throw Damage(fmt::format("{}: {}", Subject, Fault.what()));
    }
}

// A positive code counts clusters, a negative one is a power of two: -10 gives 1024 bytes. The
// shift is capped at 32, so -128 becomes 2^32, which the size check refuses, instead of an
// undefined shift. Code 0 gives size 0 and is refused too.
uint32_t DecodeSize(int8_t Code, uint32_t ClusterSize) {
    const int64_t Size = Code >= 0 ? int64_t{Code} * ClusterSize : int64_t{1} << std::min(-Code, 32);
    Require(Size >= BlockHeader::Stride && Size <= LargestBlock && std::has_single_bit(static_cast<uint64_t>(Size)),
            "impossible size of file records or index buffers");
    return Size;
}

VolumeShape ParseBootSector(const BootSector& Boot, int64_t ImageSize) {
    Require(std::string_view(Boot.Oem, sizeof(Boot.Oem)) == BootSector::Signature, "wrong signature");
    Require(Boot.BytesPerSector >= BlockHeader::Stride && Boot.BytesPerSector <= LargestSector &&
                std::has_single_bit(Boot.BytesPerSector),
            "impossible sector size");
    // Zero has no single bit, so SectorsPerCluster cannot be 0 after this check, and the division
    // by it below is sound.
    const uint32_t ClusterSize = Boot.BytesPerSector * Boot.SectorsPerCluster;
    Require(std::has_single_bit(ClusterSize) && ClusterSize <= LargestBlock, "impossible cluster size");
    Require((Boot.ReservedSectors | Boot.Fats | Boot.RootEntries | Boot.Sectors | Boot.SectorsPerFat |
             Boot.LargeSectors) == 0,
            "a field that must be zero is not");
    // Dividing the image size avoids the overflow that multiplying an untested NumberSectors could
    // cause.
    Require(Boot.NumberSectors > 0 && Boot.NumberSectors <= ImageSize / Boot.BytesPerSector,
            "the volume does not fit its disk");
    // TotalClusters rounds down: 1023 sectors at 8 per cluster give 127 clusters, and the last 7
    // sectors belong to none.
    const VolumeShape Shape{.SectorSize = Boot.BytesPerSector,
                            .ClusterSize = ClusterSize,
                            .RecordSize = DecodeSize(Boot.FileRecordSizeCode, ClusterSize),
                            .IndexBufferSize = DecodeSize(Boot.IndexBufferSizeCode, ClusterSize),
                            .NumberSectors = Boot.NumberSectors,
                            .TotalClusters = Boot.NumberSectors / Boot.SectorsPerCluster,
                            .MftLcn = Boot.MftStartLcn,
                            .MirrorLcn = Boot.Mft2StartLcn};
    for (const int64_t Lcn : {Shape.MftLcn, Shape.MirrorLcn}) {
        Require(Lcn > 0 && Lcn < Shape.TotalClusters, "the MFT or its mirror lies outside the volume");
    }
    return Shape;
}

// Calls Visit with each piece of the range that lies in one run: its place in the image or Run::Hole, and its length.
template <class Visitor>
void ForEachPiece(const Attribute& Stream, int64_t ClusterSize, int64_t Offset, int64_t Length, Visitor Visit) {
    // With clusters of 4096 bytes and a first run of 3 clusters at LCN 100, a range of 5000 bytes
    // at offset 10000 gives a piece of 2288 bytes at 419600; the other 2712 come from the run at
    // VCN 3. A range past the last run ends in the Damage that RunAt throws.
    while (Length > 0) {
        const Run& Here = Stream.RunAt(Offset / ClusterSize);
        const int64_t Within = Offset - Here.Vcn * ClusterSize;
        const int64_t Piece = std::min(Length, Here.Count * ClusterSize - Within);
        Visit(Here.IsHole() ? Run::Hole : Here.Lcn * ClusterSize + Within, Piece);
        Offset += Piece;
        Length -= Piece;
    }
}

Attribute TakeListed(FileRecord& Record, const ListEntry& Entry, std::u16string_view Name) {
    const auto Found = std::ranges::find_if(
        Record.Attributes, [&](const Attribute& Each) { return Each.Places[0].Instance == Entry.Instance; });
    Require(Found != Record.Attributes.end(), "an entry names an attribute that is not there");
    Require(Found->TypeCode == Entry.TypeCode && Found->Name == Name && Found->Places[0].LowestVcn == Entry.LowestVcn,
            "an entry differs from its attribute");
    // The attribute is moved out before its slot is erased. Taking it from the record makes a
    // second entry for it fail, and lets FollowList see what no entry has named.
    Attribute Taken = std::move(*Found);
    Record.Attributes.erase(Found);
    return Taken;
}

}  // namespace

const Attribute* StoredFile::Find(Type TypeCode, std::u16string_view Name) const {
    for (const Attribute& Each : Attributes) {
        if (Each.TypeCode == TypeCode && Each.Name == Name) return &Each;
    }
    return nullptr;
}

const Attribute& StoredFile::Get(Type TypeCode, std::u16string_view Name) const {
    if (const Attribute* Found = Find(TypeCode, Name)) return *Found;
    throw Damage(Attribute{.TypeCode = TypeCode, .Name = std::u16string(Name)}.Title() + " is missing");
}

Store::Store(Image Source) : Raw(std::move(Source)) {
    Geometry = About("boot sector", [&] {
        Bytes Sector(sizeof(BootSector));
        ReadImage(0, Sector);
        return ParseBootSector(Load<BootSector>(Sector), Raw.Size);
    });
    // ReadFile needs the MFT's complete runs, so this must come before LoadUpcase. Until the table
    // is loaded, Upcase is empty and names are compared without folding case.
    About("$Mft", [&] { LoadMft(); });
    About("$UpCase", [&] { LoadUpcase(); });
}

void Store::LoadMft() {
    Bytes Block(Geometry.RecordSize);
    // No runs are known yet, so the first record is read straight from the place that the boot
    // sector gives.
    ReadImage(Geometry.MftLcn * Geometry.ClusterSize, Block);
    UndoUpdateSequence(Block, BlockHeader::FileSignature);
    FileRecord Base = ParseFileRecord(Block, MftFile, Geometry.TotalClusters);

    // The attributes are copied because Base is still needed whole below. These first runs are
    // enough to start reading further MFT records.
    MftStream = StoredFile{.Attributes = Base.Attributes}.Get(Type::Data);
    Require(!MftStream.Resident && MftStream.Flags == 0, "its data is resident or compressed");
    Require(MftStream.Size <= Geometry.Size() && MftStream.Size % Geometry.RecordSize == 0 &&
                RecordCount() >= FirstUserFile,
            "impossible size");
    // Assemble extends MftStream while reading through it. The joined and checked attribute then
    // replaces this working copy.
    MftItself = Assemble(std::move(Base), &MftStream);
    MftStream = MftItself.Get(Type::Data);
}

void Store::LoadUpcase() {
    const StoredFile File = ReadFile(UpcaseFile);
    const Attribute& Table = File.Get(Type::Data);
    Require(Table.Size >= SmallestUpcaseTable, "the table is too short");
    Upcase.resize(std::min(Table.Size, FullUpcaseTable) / 2);
    Read(Table, 0, {reinterpret_cast<uint8_t*>(Upcase.data()), 2 * Upcase.size()});
}

void Store::ReadImage(int64_t Offset, std::span<uint8_t> To) const {
    // Subtracting keeps the test free of overflow; if To is larger than the image, the difference
    // is negative and no offset passes.
    if (Offset < 0 || Offset > Raw.Size - std::ssize(To) || !Raw.Read(Offset, To)) {
        throw Damage(fmt::format("cannot read {} bytes at offset {}", To.size(), Offset));
    }
}

std::vector<Extent> Store::Locate(const Attribute& Stream, int64_t Offset, int64_t Length) const {
    std::vector<Extent> Extents;
    ForEachPiece(Stream, Geometry.ClusterSize, Offset, Length, [&](int64_t At, int64_t Piece) {
        Require(At != Run::Hole, "it lies in a hole");
        // Pieces that touch on disk become one extent, so callers can take the number of extents
        // as the number of separate places.
        if (!Extents.empty() && Extents.back().Offset + Extents.back().Length == At) {
            Extents.back().Length += Piece;
        } else {
            Extents.push_back({At, Piece});
        }
    });
    return Extents;
}

void Store::ReadClusters(const Attribute& Stream, int64_t Offset, std::span<uint8_t> To) const {
    ForEachPiece(Stream, Geometry.ClusterSize, Offset, std::ssize(To), [&](int64_t At, int64_t Piece) {
        if (At == Run::Hole) {
            std::memset(To.data(), 0, Piece);
        } else {
            ReadImage(At, To.first(Piece));
        }
        To = To.subspan(Piece);
    });
}

void Store::Read(const Attribute& Stream, int64_t Offset, std::span<uint8_t> To) const {
    Require(Offset >= 0 && Offset <= Stream.Size - std::ssize(To), "it lies beyond the end of its stream");
    if (Stream.Resident) {
        std::copy_n(Stream.Value.begin() + Offset, To.size(), To.begin());
        return;
    }
    Require(!Stream.IsCompressed(), "metadata is compressed");
    // With 5000 valid bytes, reading 4096 bytes at offset 4096 takes 904 from the clusters and
    // fills 3192 with zeros. An offset past the valid data clamps to 0, so no cluster is read.
    const int64_t Valid = std::clamp<int64_t>(Stream.ValidDataLength - Offset, 0, std::ssize(To));
    ReadClusters(Stream, Offset, To.first(Valid));
    std::ranges::fill(To.subspan(Valid), 0);
}

Bytes Store::ReadAll(const Attribute& Stream) const {
    constexpr int64_t LargestValue = 1 << 29;  // a bitmap of 2^32 records
    Require(Stream.Size <= std::min(LargestValue, Geometry.Size()), "a value is impossibly large");
    Bytes Value(Stream.Size);
    Read(Stream, 0, Value);
    return Value;
}

Bytes Store::ReadRecordBlock(uint64_t Number) const {
    // This also keeps the product below from overflowing, as it stays under the size of the MFT.
    Require(Number < RecordCount(), "it lies beyond the end of the MFT");
    Bytes Block(Geometry.RecordSize);
    Read(MftStream, Number * Geometry.RecordSize, Block);
    UndoUpdateSequence(Block, BlockHeader::FileSignature);
    return Block;
}

FileRecord Store::ReadRecord(uint64_t Number) const {
    return ParseFileRecord(ReadRecordBlock(Number), Number, Geometry.TotalClusters);
}

StoredFile Store::Assemble(FileRecord Base, Attribute* Growing) const {
    Require(Base.IsInUse() && Base.IsBase(), "it is not the base record of a file");
    CheckOrder(Base);
    StoredFile File{Base.Id(), (Base.Header.Flags & RecordHeader::Directory) != 0, {Base.Number}};
    File.Attributes.reserve(Base.Attributes.size());

    const auto Found = std::ranges::find(Base.Attributes, Type::AttributeList, &Attribute::TypeCode);
    if (Found == Base.Attributes.end()) {
        for (Attribute& Each : Base.Attributes) Append(File, std::move(Each));
    } else {
        Attribute List = std::move(*Found);
        // The list is taken out first, or FollowList would look for an entry that names the list
        // itself.
        Base.Attributes.erase(Found);
        About("$ATTRIBUTE_LIST", [&] { FollowList(List, std::move(Base), File, Growing); });
        // Append has kept the attributes in order of type, so inserting behind the last one not
        // above the list's type preserves that order.
        const auto After = std::ranges::upper_bound(File.Attributes, List.TypeCode, {}, &Attribute::TypeCode);
        File.Attributes.insert(After, std::move(List));
    }
    for (const Attribute& Each : File.Attributes) CheckSizes(Each);
    return File;
}

void Store::FollowList(const Attribute& List, FileRecord Base, StoredFile& File, Attribute* Growing) const {
    RecordMap Records;
    // The base record is entered at once, so entries that point to it find it without another
    // read, less what was already taken.
    Records.emplace(File.Number(), std::move(Base));
    const Bytes Value = ReadAll(List);
    for (size_t Offset = 0; Offset < Value.size();) {
        const auto Entry = Load<ListEntry>(Value, Offset);
        // The required length is above zero, so the loop advances with each entry.
        Require(
            Entry.NameOffset == sizeof(Entry) && Entry.RecordLength == RoundUp(sizeof(Entry) + 2 * Entry.NameLength, 8),
            "an entry has the wrong length or name offset");
        const std::u16string Name = LoadName(Slice(Value, Offset, Entry.RecordLength), sizeof(Entry), Entry.NameLength);
        Attribute Next = TakeListed(ReadListed(Entry.Segment, File, Records), Entry, Name);
        // This must come before the next ReadListed, which may need these very runs to reach its
        // record, and before Next is moved away. The piece that LoadMft began with is not added
        // twice, because its LowestVcn is 0 and not the current end.
        if (Growing != nullptr && Entry.TypeCode == Type::Data && Name.empty() &&
            Entry.LowestVcn == Growing->EndVcn()) {
            Growing->Runs.insert(Growing->Runs.end(), Next.Runs.begin(), Next.Runs.end());
        }
        Append(File, std::move(Next));
        Offset += Entry.RecordLength;
    }
    // What is left in a record was named by no entry.
    for (const auto& [Number, Record] : Records) {
        if (Record.Attributes.empty()) continue;
        throw Damage(fmt::format("no entry for {} in record {}", Record.Attributes[0].Title(), Number));
    }
}

FileRecord& Store::ReadListed(Reference Segment, StoredFile& File, RecordMap& Records) const {
    const uint64_t Number = NumberOf(Segment);
    try {
        // A record is parsed once, however many entries point to it; reading it again would bring
        // back attributes already taken.
        if (!Records.contains(Number)) {
            FileRecord Extension = ReadRecord(Number);
            Require(Extension.IsInUse() && Extension.Header.BaseFileRecord == File.Id, "not an extension of this file");
            CheckOrder(Extension);
            Records.emplace(Number, std::move(Extension));
            File.Records.push_back(Number);
        }
        FileRecord& Record = Records.at(Number);
        Require(Record.Id() == Segment, "the entry has another sequence number");
        return Record;
    } catch (const Damage& Fault) {
        throw Damage(fmt::format("record {}: {}", Number, Fault.what()));
    }
}

bool Store::Precedes(const Attribute& Left, const Attribute& Right) const {
    if (Left.TypeCode != Right.TypeCode) return Left.TypeCode < Right.TypeCode;
    return Collate(Left.Name, Right.Name) < 0;
}

void Store::CheckOrder(const FileRecord& Record) const {
    // Equal neighbours pass, as a record may hold several file names; Append decides which equals
    // are allowed.
    Require(std::ranges::is_sorted(Record.Attributes, [&](const Attribute& Left,
                                                          const Attribute& Right) { return Precedes(Left, Right); }),
            "the attributes are out of order");
}

void Store::Append(StoredFile& File, Attribute Next) const {
    Attribute* const Last = File.Attributes.empty() ? nullptr : &File.Attributes.back();
    const int64_t LowestVcn = Next.Places[0].LowestVcn;
    Require(Last == nullptr || !Precedes(Next, *Last), "the attributes are out of order");
    if (Last == nullptr || Precedes(*Last, Next) || Next.TypeCode == Type::FileName) {
        if (LowestVcn != 0) throw Damage(Next.Title() + ": the runs do not start at VCN 0");
        File.Attributes.push_back(std::move(Next));
        return;
    }
    // An equal type and name can now only be a continuation: if the runs so far end at VCN 100,
    // Next must start at 100. Only its place and runs are added; sizes and flags stay those of the
    // first record.
    if (Last->Resident || Next.Resident || LowestVcn == 0) throw Damage(Next.Title() + " exists twice");
    if (LowestVcn != Last->EndVcn()) {
        throw Damage(fmt::format("{}: a record starts at VCN {}, not {}", Next.Title(), LowestVcn, Last->EndVcn()));
    }
    Last->Places.push_back(Next.Places[0]);
    Last->Runs.insert(Last->Runs.end(), Next.Runs.begin(), Next.Runs.end());
}

void Store::CheckSizes(const Attribute& Whole) const {
    if (Whole.Resident) return;
    const int64_t Mapped = Whole.EndVcn() * Geometry.ClusterSize;
    if (Whole.AllocatedLength != Mapped) {
        throw Damage(
            fmt::format("{}: the allocation is {}, but the runs map {}", Whole.Title(), Whole.AllocatedLength, Mapped));
    }
    // Holes do not count, so a compressed stream may span more VCNs than the volume has clusters.
    if (Whole.ClusterCount() > Geometry.TotalClusters)
        throw Damage(Whole.Title() + " has more clusters than the volume");
}

int Store::CompareIgnoringCase(std::u16string_view Left, std::u16string_view Right) const {
    // A table shorter than the full one leaves the characters beyond it as they are.
    const auto Upper = [&](char16_t Character) { return Character < Upcase.size() ? Upcase[Character] : Character; };
    for (size_t Index = 0; Index < std::min(Left.size(), Right.size()); Index++) {
        if (const int Difference = Upper(Left[Index]) - Upper(Right[Index])) return Difference;
    }
    return static_cast<int>(Left.size()) - static_cast<int>(Right.size());
}

int Store::Collate(std::u16string_view Left, std::u16string_view Right) const {
    const int Order = CompareIgnoringCase(Left, Right);
    // "a" and "A" tie without case, and the plain comparison then puts "A" first. The result is 0
    // only for identical names, so Precedes keeps names apart that differ in case alone.
    return Order != 0 ? Order : Left.compare(Right);
}

}  // namespace orvane::checker
