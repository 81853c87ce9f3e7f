/*
 * Decodes file records into attributes, and refuses what breaks the format's rules on the way.
 * UndoUpdateSequence must first restore a block in place, since two bytes in each 512 are
 * displaced on disk. ParseFileRecord then steps from attribute to attribute until the end marker,
 * and ParseAttribute copies out the name and either the value or the runs, within the limits that
 * RulesOf gives for the type. An attribute parsed here covers one record, so it has one entry in
 * Places.
 */
#include "record.h"

#include <fmt/core.h>

#include <algorithm>

namespace orvane::checker {
namespace {

constexpr int64_t VcnLimit = int64_t{1} << 32;
constexpr int64_t HoleVcnLimit = int64_t{1} << 46;  // so that a VCN in bytes cannot overflow

// What a type allows. The sizes are in bytes and inclusive, and apply to resident values and
// nonresident streams alike.
struct TypeRules {
    const char* Name;
    bool MayBeNamed;
    bool MayBeNonresident;
    int64_t Shortest;
    int64_t Longest;
};

const TypeRules& RulesOf(Type TypeCode) {
    constexpr int64_t Any = INT64_MAX;
    // The rows must stay in the order of the type codes, which rise by 0x10 from 0x10: $DATA, with
    // 0x80, is row 0x80 / 0x10 - 1 = 7.
    static constexpr TypeRules Table[] = {
        {"$STANDARD_INFORMATION", false, false, sizeof(StandardInformation), Any},
        {"$ATTRIBUTE_LIST", false, true, 0, 0x40000},
        {"$FILE_NAME", false, false, 68, 578},
        {"$OBJECT_ID", false, false, 0, 256},
        {"$SECURITY_DESCRIPTOR", false, true, 0, 0x40000},
        {"$VOLUME_NAME", false, false, 0, 256},
        {"$VOLUME_INFORMATION", false, false, sizeof(VolumeInformation), sizeof(VolumeInformation)},
        {"$DATA", true, true, 0, Any},
        {"$INDEX_ROOT", true, false, sizeof(IndexRootHeader), Any},
        {"$INDEX_ALLOCATION", true, true, 0, Any},
        {"$BITMAP", true, true, 0, Any},
        {"$SYMBOLIC_LINK", false, true, 0, Any},
        {"$EA_INFORMATION", false, false, sizeof(EaInformation), sizeof(EaInformation)},
        {"$EA", false, true, 0, Any},
    };
    const auto Code = static_cast<uint32_t>(TypeCode);
    if (Code == 0 || Code % 0x10 != 0 || Code / 0x10 > std::size(Table)) {
        throw Damage(fmt::format("unknown attribute type {:#x}", Code));
    }
    return Table[Code / 0x10 - 1];
}

// Widens a little-endian number of 1 to 8 bytes. The sign of its last byte chooses the filling,
// and the field then overwrites the low bytes: F6 gives -10, while 80 00 gives 128. The field must
// not be empty, since it would have no last byte.
int64_t LoadSigned(ByteView Field) {
    uint64_t Value = static_cast<int8_t>(Field.back()) < 0 ? UINT64_MAX : 0;
    std::memcpy(&Value, Field.data(), Field.size());
    return static_cast<int64_t>(Value);
}

// Each pair is a byte of two widths, then a count, then the change of LCN since the last run with
// clusters; a zero byte ends the list. From VCN 0, the hex bytes 11 08 64 11 04 F6 01 10 00 give 8
// clusters at LCN 100, 4 at LCN 90, and a hole of 16 from VCN 12.
std::vector<Run> DecodePairs(ByteView Pairs, int64_t Vcn, int64_t TotalClusters) {
    constexpr const char* Unended = "the mapping pairs do not end within their record";
    std::vector<Run> Runs;
    int64_t Lcn = 0;
    while (const uint8_t Widths = Slice(Pairs, 0, 1, Unended)[0]) {
        const size_t CountWidth = Widths & 0x0F, ChangeWidth = Widths >> 4;
        Require(CountWidth >= 1 && CountWidth <= 8 && ChangeWidth <= 7, "a mapping pair has impossible widths");
        const ByteView Pair = Slice(Pairs, 1, CountWidth + ChangeWidth, Unended);
        const int64_t Count = LoadSigned(Pair.first(CountWidth));
        // The limit is tested by subtraction, so that a huge count cannot overflow a sum. This
        // needs a starting VCN below the limit, which ParseNonresident checks first.
        Require(Count > 0 && Count <= HoleVcnLimit - Vcn, "a run has an impossible length");
        // A width of 0 marks a hole, which leaves Lcn alone: the next change counts from the last
        // real run.
        if (ChangeWidth != 0) {
            Lcn += LoadSigned(Pair.last(ChangeWidth));
            Require(Lcn >= 0 && Lcn + Count <= TotalClusters, "a run lies outside the volume");
            Require(Vcn + Count < VcnLimit, "a run ends beyond the last possible VCN");
        }
        Runs.push_back({Vcn, ChangeWidth != 0 ? Lcn : Run::Hole, Count});
        Vcn += Count;
        Pairs = Pairs.subspan(1 + Pair.size());
    }
    return Runs;
}

// Returns the length of the header, which the name follows.
size_t ParseResident(ByteView Stored, Attribute& Parsed) {
    const auto Header = Load<ResidentHeader>(Stored);
    const ByteView Value = Slice(Stored, Header.ValueOffset, Header.ValueLength, "the value lies outside its record");
    Require(Header.ResidentFlags == (Parsed.TypeCode == Type::FileName ? ResidentHeader::Indexed : 0),
            "names, and only names, must be marked as indexed");
    Parsed.Value.assign(Value.begin(), Value.end());
    Parsed.Size = Header.ValueLength;
    Parsed.Places[0].BodyOffset = Header.ValueOffset;
    return sizeof(Header);
}

size_t ParseNonresident(ByteView Stored, Attribute& Parsed, int64_t TotalClusters) {
    const auto Header = Load<NonresidentHeader>(Stored);
    Require(Header.LowestVcn >= 0 && Header.LowestVcn < HoleVcnLimit, "the lowest VCN is impossible");
    Require(Header.MappingPairsOffset < Stored.size(), "the mapping pairs lie outside their record");
    Require(Header.ValidDataLength >= 0 && Header.ValidDataLength <= Header.FileSize,
            "the valid data length exceeds the size");
    Require(Header.FileSize <= Header.AllocatedLength, "the size exceeds the allocation");
    Parsed.Places[0].LowestVcn = Header.LowestVcn;
    Parsed.Places[0].BodyOffset = Header.MappingPairsOffset;
    Parsed.AllocatedLength = Header.AllocatedLength;
    Parsed.Size = Header.FileSize;
    Parsed.ValidDataLength = Header.ValidDataLength;
    Parsed.CompressionUnit = Header.CompressionUnit;
    Parsed.Runs = DecodePairs(Stored.subspan(Header.MappingPairsOffset), Header.LowestVcn, TotalClusters);
    Require(Parsed.EndVcn() - 1 == Header.HighestVcn, "the mapping pairs disagree with the highest VCN");

    // The name, or else the mapping pairs, shows where the header ends. At 64 there is no
    // TotalAllocated; at 72 it is read from byte 64. The caller refuses other positions, as it
    // compares them with the length returned here.
    const size_t HeaderLength = Parsed.Name.empty() ? Header.MappingPairsOffset : Header.Common.NameOffset;
    if (HeaderLength < sizeof(Header) + sizeof(int64_t)) return sizeof(Header);
    Parsed.TotalAllocated = Load<int64_t>(Stored, sizeof(Header));
    return sizeof(Header) + sizeof(int64_t);
}

void ParseAttributeBody(ByteView Stored, const TypeRules& Rules, Attribute& Parsed, int64_t TotalClusters) {
    const auto Header = Load<AttributeHeader>(Stored);
    // Resident is false for anything but 0, so without this a form of 2 would pass for
    // nonresident.
    Require(Header.Nonresident <= 1, "unknown form");
    Require(Parsed.Resident || Rules.MayBeNonresident, "it must be resident");
    Require(Parsed.Name.empty() || Rules.MayBeNamed, "it must be unnamed");
    const bool MayBeCompressed = Parsed.TypeCode == Type::Data || Parsed.TypeCode == Type::IndexRoot;
    Require(Parsed.Flags == 0 || (Parsed.Flags == AttributeHeader::Compressed && MayBeCompressed), "impossible flags");

    const size_t HeaderLength =
        Parsed.Resident ? ParseResident(Stored, Parsed) : ParseNonresident(Stored, Parsed, TotalClusters);
    Require(Parsed.Name.empty() || Header.NameOffset == HeaderLength, "the name does not follow the header");
    // No gap is allowed beyond the rounding: after a resident header of 24 bytes, the value starts
    // at 24 without a name, and at 32 with $I30, which takes 8.
    Require(Parsed.Places[0].BodyOffset == HeaderLength + RoundUp(2 * Header.NameLength, 8),
            "the value or the mapping pairs do not follow the header and the name");
    Require(Parsed.Size >= Rules.Shortest && Parsed.Size <= Rules.Longest, "impossible size");
}

Attribute ParseAttribute(ByteView Used, uint64_t Number, uint32_t Offset, int64_t TotalClusters) {
    constexpr const char* Outside = "an attribute runs past the bytes in use";
    const auto Header = Load<AttributeHeader>(Slice(Used, Offset, sizeof(AttributeHeader), Outside));
    const TypeRules& Rules = RulesOf(Header.TypeCode);
    Require(Header.RecordLength >= sizeof(ResidentHeader) && Header.RecordLength % 8 == 0,
            "an attribute has an impossible length");
    const ByteView Stored = Slice(Used, Offset, Header.RecordLength, Outside);

    Attribute Parsed{.TypeCode = Header.TypeCode, .Flags = Header.Flags, .Resident = Header.Nonresident == 0};
    // Added before the body is parsed, since that fills in the first place.
    Parsed.Places.push_back(
        {.Record = Number, .Offset = Offset, .Length = Header.RecordLength, .Instance = Header.Instance});
    try {
        // The name comes first, so that the title in a later message includes it.
        if (Header.NameLength != 0) Parsed.Name = LoadName(Stored, Header.NameOffset, Header.NameLength);
        ParseAttributeBody(Stored, Rules, Parsed, TotalClusters);
    } catch (const Damage& Fault) {
        throw Damage(fmt::format("{}: {}", Parsed.Title(), Fault.what()));
    }
    return Parsed;
}

// Each record of a file counts the names that it holds itself.
void CheckLinkCount(const FileRecord& Record) {
    // A long name and its short partner are two attributes, and so count twice.
    const auto Names = std::ranges::count(Record.Attributes, Type::FileName, &Attribute::TypeCode);
    if (Record.Header.LinkCount == Names) return;
    throw Damage(fmt::format("the link count is {}, for {} names", int{Record.Header.LinkCount}, Names));
}

// The next instance to give out says nothing about those in use, since it wraps.
void CheckInstances(const FileRecord& Record) {
    for (const Attribute& This : Record.Attributes) {
        Require(std::none_of(
                    Record.Attributes.data(), &This,
                    [&](const Attribute& Earlier) { return Earlier.Places[0].Instance == This.Places[0].Instance; }),
                "two attributes have the same instance");
    }
}

}  // namespace

int64_t Attribute::ClusterCount() const {
    int64_t Count = 0;
    for (const Run& Each : Runs) Count += Each.IsHole() ? 0 : Each.Count;
    return Count;
}

// A binary search, which needs the runs in rising order, as DecodePairs makes them. With runs over
// VCNs 0 to 7 and 8 to 11, VCN 8 passes over the first, which ends there, and finds the second.
const Run& Attribute::RunAt(int64_t Vcn) const {
    const auto Found =
        std::ranges::partition_point(Runs, [&](const Run& Each) { return Each.Vcn + Each.Count <= Vcn; });
    // The second test catches a VCN below the first run, as when the runs start in the middle of a
    // stream.
    Require(Found != Runs.end() && Found->Vcn <= Vcn, "it lies beyond the stream's runs");
    return *Found;
}

std::string Attribute::Title() const {
    return Name.empty() ? RulesOf(TypeCode).Name : fmt::format("{} \"{}\"", RulesOf(TypeCode).Name, Printable(Name));
}

// On disk, each stride ends in the same number, and the array keeps the bytes that belong there.
// In a record of 1024 bytes the number is at 42, and the bytes at 44 and 46 go back to 510 and
// 1022. Run this once for each read, since a second run would compare restored data with the
// number. After a throw, the block may be partly restored.
void UndoUpdateSequence(std::span<uint8_t> Block, uint32_t Signature) {
    const auto Header = Load<BlockHeader>(Block);
    const size_t Strides = Block.size() / BlockHeader::Stride;
    const size_t Array = Signature == BlockHeader::FileSignature    ? sizeof(RecordHeader)
                         : Signature == BlockHeader::IndexSignature ? sizeof(IndexBufferHeader)
                                                                    : sizeof(LogRestartPage);
    Require(Header.Signature == Signature, "wrong signature");
    // The array has to end before the first tail, at 510, or restoring that tail would overwrite
    // the array.
    Require(Header.SequenceOffset == Array && Header.SequenceCount == Strides + 1 &&
                Array + 2 * (Strides + 1) <= BlockHeader::Stride - 2,
            "the update sequence has the wrong place or size");
    const auto Number = Load<uint16_t>(Block, Array);
    for (size_t Stride = 1; Stride <= Strides; Stride++) {
        const size_t Tail = Stride * BlockHeader::Stride - 2;
        Require(Load<uint16_t>(Block, Tail) == Number, "torn: the update sequence does not hold");
        std::memcpy(&Block[Tail], &Block[Array + 2 * Stride], 2);
    }
}

FileRecord ParseFileRecord(ByteView Block, uint64_t Number, int64_t TotalClusters) {
    FileRecord Record{Number, Load<RecordHeader>(Block)};
    const RecordHeader& Header = Record.Header;
    // A free record comes back with its header alone, unchecked and without attributes.
    if (!Record.IsInUse()) return Record;

    Require(Header.SequenceNumber != 0, "in use with sequence number 0");
    Require(Header.Flags <= (RecordHeader::InUse | RecordHeader::Directory), "unknown record flags");
    Require(Header.BytesAllocated == Block.size(), "the bytes allocated are not the record's size");
    // A record of 1024 bytes has a sequence count of 3, so its attributes start at 42 + 6 = 48;
    // with 4096 bytes the count is 9, and 60 is rounded up to 64.
    Require(Header.FirstAttributeOffset == RoundUp(sizeof(Header) + 2 * Header.Block.SequenceCount, 8),
            "the first attribute does not follow the update sequence");
    const ByteView Used = Slice(Block, 0, Header.BytesInUse, "more bytes are in use than the record has");

    constexpr size_t UsualAttributeCount = 6;
    Record.Attributes.reserve(UsualAttributeCount);
    uint32_t Offset = Header.FirstAttributeOffset;
    while (Load<Type>(Slice(Used, Offset, sizeof(Type), "the attributes have no end marker")) != Type::End) {
        Record.Attributes.push_back(ParseAttribute(Used, Number, Offset, TotalClusters));
        Offset += Record.Attributes.back().Places[0].Length;
    }
    // The marker takes 4 bytes and 4 more follow it: a marker at 408 needs 416 bytes in use.
    Require(Offset + 8 == Used.size(), "the bytes in use do not end with the end marker");
    CheckInstances(Record);
    CheckLinkCount(Record);
    return Record;
}

}  // namespace orvane::checker
