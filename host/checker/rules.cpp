/*
 * Holds one assembled file to the rules of NTFS and throws at the first that is broken. CheckFile
 * starts with the attributes that must exist, then takes the names, then the attributes one by
 * one, putting the attribute's title before the text of its Damage. CheckSystemFile picks further
 * rules by file number, such as the places that the boot sector gives and the copies kept in the
 * mirror and the backup boot sector. Nothing is changed or remembered between calls.
 */
#include "rules.h"

#include <fmt/core.h>

#include <algorithm>

namespace orvane::checker {
namespace {

constexpr uint32_t LargestCompressibleCluster = 4096;
constexpr size_t LongestShortName = 12;
constexpr int64_t RecordsReadAtMount = 4;
constexpr int64_t SmallestLog = 204800;
constexpr int64_t BootArea = 8192;

// The dot names are refused only as a whole, so "..a" passes. The root's own name "." would fail
// here, so CheckNames treats the root apart.
bool IsLegalName(std::u16string_view Name) {
    constexpr std::u16string_view Forbidden = u"\"*/:<>?\\|";
    return Name != u"." && Name != u".." && std::ranges::none_of(Name, [&](char16_t Character) {
               return Character < u' ' || Forbidden.find(Character) != Forbidden.npos;
           });
}

void CheckNames(const StoredFile& File, const std::vector<FileName>& Names) {
    const bool IsNameless = File.Number() >= FirstNamelessFile && File.Number() < FirstUserFile;
    Require(IsNameless || !Names.empty(), "the file has no name");
    size_t Links = 0;
    for (const FileName& This : Names) {
        const auto Complain = [&](const char* Fault) {
            throw Damage(fmt::format("the name \"{}\" {}", Printable(This.Name), Fault));
        };
        // Only names in the same directory count, since hard links in different directories may
        // share a name. This counts itself if Test accepts it, so a unique name gives 1, not 0.
        const auto CountSiblings = [&](auto Test) {
            return std::ranges::count_if(
                Names, [&](const FileName& Other) { return Other.Header.Parent == This.Header.Parent && Test(Other); });
        };
        const uint8_t Flags = This.Header.Flags;
        // The root is its own parent, and the whole reference is compared, sequence number
        // included.
        if (File.Number() == RootFile ? This.Name != u"." || This.Header.Parent != File.Id : !IsLegalName(This.Name)) {
            Complain("is illegal");
        }
        if ((Flags & NameHeader::Short) != 0 && This.Name.size() > LongestShortName)
            Complain("is too long for a short name");
        if (CountSiblings([&](const FileName& Other) { return Other.Name == This.Name; }) != 1)
            Complain("exists twice");
        // The XOR turns Long into Short and Short into Long. A name with both bits or with neither
        // stands alone and needs no partner.
        if (Flags == NameHeader::Long || Flags == NameHeader::Short) {
            const uint8_t Partner = Flags ^ (NameHeader::Long | NameHeader::Short);
            if (CountSiblings([&](const FileName& Other) { return Other.Header.Flags == Partner; }) != 1) {
                Complain("is half of a pair, but has no single partner");
            }
        }
        // A short-only name adds 0, so a long name and its short partner make one link.
        Links += !This.IsShortOnly();
    }
    Require(!File.IsDirectory || Links == 1, "a directory must have exactly one link");
}

void CheckCompressed(const VolumeShape& Shape, const Attribute& Stream) {
    Require(Shape.ClusterSize <= LargestCompressibleCluster, "compressed, with clusters too large for that");
    Require(Stream.CompressionUnit == NonresidentHeader::UnitShift && Stream.TotalAllocated,
            "compressed, but without the header for that");
    Require(Stream.EndVcn() % ClustersPerUnit == 0, "the allocation is not made of whole compression units");
    // ClusterCount leaves out holes, so this is the space really taken, unlike AllocatedLength,
    // which Store::CheckSizes compares with the full VCN range.
    const int64_t Allocated = Stream.ClusterCount() * Shape.ClusterSize;
    if (*Stream.TotalAllocated != Allocated) {
        throw Damage(fmt::format("the total allocated is {}, but the runs hold {}", *Stream.TotalAllocated, Allocated));
    }
    // Beyond the valid data, clusters wait in any arrangement for the units that will be written.
    for (size_t Index = 1; Index < Stream.Runs.size(); Index++) {
        // Runs have no gaps, so clusters after a hole begin where the hole ends, and that must be
        // the start of a unit. If units had 16 clusters, a hole from VCN 5 to 16 would pass, but
        // one ending at 10 would fail, as UnitStart is then 0.
        const Run& This = Stream.Runs[Index];
        const int64_t UnitStart = This.Vcn / ClustersPerUnit * ClustersPerUnit;
        // Runs ascend by VCN, so once one unit starts at or past the valid data, the later ones do
        // too.
        if (UnitStart * Shape.ClusterSize >= Stream.ValidDataLength) break;
        Require(This.IsHole() || !Stream.Runs[Index - 1].IsHole() || This.Vcn == UnitStart,
                "a compression unit has clusters after a hole");
    }
}

void CheckAttribute(const Store& Volume, const StoredFile& File, const Attribute& This) {
    const bool IsData = This.TypeCode == Type::Data;
    const bool IsMftBitmap = File.Number() == MftFile && This.TypeCode == Type::Bitmap && This.Name.empty();
    if (This.TypeCode >= Type::IndexRoot && This.TypeCode <= Type::Bitmap && !IsMftBitmap) {
        Require(File.IsDirectory && This.Name == IndexName, "it is not part of a directory's index");
    }
    Require(!IsData || !File.IsDirectory || !This.Name.empty(), "a directory has unnamed data");
    if (This.Resident) return;
    if (This.IsCompressed()) return CheckCompressed(Volume.Shape(), This);

    Require(This.CompressionUnit == 0, "not compressed, but with a compression unit");
    // In the bad clusters' stream, holes stand for the good clusters; the MFT's data may have them
    // too.
    const bool MayHaveHoles = IsData && (File.Number() == MftFile || File.Number() == BadClusterFile);
    Require(MayHaveHoles || std::ranges::none_of(This.Runs, &Run::IsHole), "not compressed, but with a hole");
}

void RequireAt(const Store& Volume, const Attribute& Stream, int64_t Lcn, int64_t Length) {
    Require(!Stream.Resident && Stream.Size >= Length, "its data is too short");
    // Locate throws on a hole and joins runs that touch on disk, so a single extent is one
    // unbroken piece even if several runs describe it.
    const std::vector<Extent> Extents = Volume.Locate(Stream, 0, Length);
    Require(Extents.size() == 1 && Extents[0].Offset == Lcn * Volume.Shape().ClusterSize,
            "its data does not start in one piece where the boot sector says");
}

// The two copies are stamped apart, and what lies beyond the bytes in use means nothing.
bool AreSameRecord(ByteView Left, ByteView Right) {
    // The sequence array after the header is skipped: with a SequenceCount of 3, comparison
    // resumes 6 bytes past the header. Left's limits serve for Right too, because the bodies are
    // compared only once the headers have proved equal.
    const auto Header = Load<RecordHeader>(Left);
    const size_t End = std::min<size_t>(Header.BytesInUse, Left.size());
    const size_t Body = std::min(End, sizeof(Header) + 2 * Header.Block.SequenceCount);
    return std::memcmp(Left.data(), Right.data(), sizeof(Header)) == 0 &&
           std::equal(Left.begin() + Body, Left.begin() + End, Right.begin() + Body);
}

void CheckMirror(const Store& Volume, const Attribute& Mirror) {
    const VolumeShape& Shape = Volume.Shape();
    // With records of 1024 bytes, clusters of 4096 bytes give a mirror of 4 records, but clusters
    // of 65536 bytes give one of 64.
    const int64_t Length = std::max<int64_t>(RecordsReadAtMount * Shape.RecordSize, Shape.ClusterSize);
    Require(Mirror.Size == Length, "the mirror has the wrong size");
    RequireAt(Volume, Mirror, Shape.MirrorLcn, Length);
    Bytes Copy(Shape.RecordSize);
    for (int64_t Number = 0; Number < Length / Shape.RecordSize; Number++) {
        try {
            Volume.Read(Mirror, Number * Shape.RecordSize, Copy);
            // ReadRecordBlock returns its block already undone, so the copy needs the same before
            // the two can be compared.
            UndoUpdateSequence(Copy, BlockHeader::FileSignature);
            Require(AreSameRecord(Volume.ReadRecordBlock(Number), Copy), "it differs from the MFT's");
        } catch (const Damage& Fault) {
            throw Damage(fmt::format("the mirror of record {}: {}", Number, Fault.what()));
        }
    }
}

// The backup is optional; it can only be in the disk's last sector, if the volume leaves that free.
void CheckBootBackup(const Store& Volume) {
    const VolumeShape& Shape = Volume.Shape();
    // The volume's own sectors end at NumberSectors - 1. With 999 of them on a disk of 1000,
    // LastSector is 999 and may hold a backup; a volume that fills the disk leaves no room for
    // one.
    const int64_t LastSector = Volume.ImageSize() / Shape.SectorSize - 1;
    if (LastSector != Shape.NumberSectors) return;
    Bytes Boot(sizeof(BootSector)), Backup(sizeof(BootSector));
    Volume.ReadImage(0, Boot);
    Volume.ReadImage(LastSector * Shape.SectorSize, Backup);
    const BootSector Fields = Load<BootSector>(Backup);
    if (std::string_view(Fields.Oem, sizeof(Fields.Oem)) != BootSector::Signature) return;
    Require(Boot == Backup, "the backup boot sector differs from the boot sector");
}

void CheckBadClusters(const Store& Volume, const Attribute& Bad) {
    Require(!Bad.Resident && Bad.EndVcn() == Volume.Shape().TotalClusters,
            "the bad clusters' stream does not span the volume");
    // If cluster 700 is bad, a run maps VCN 700 to LCN 700, and holes cover the good clusters
    // around it.
    Require(std::ranges::all_of(Bad.Runs, [](const Run& Each) { return Each.IsHole() || Each.Lcn == Each.Vcn; }),
            "a bad cluster is not mapped at its own number");
}

}  // namespace

void CheckFile(const Store& Volume, const StoredFile& File, const std::vector<FileName>& Names) {
    Require(File.Get(Type::StandardInformation).Places[0].Record == File.Number(),
            "$STANDARD_INFORMATION is not in the base record");
    // Get is called here only because it throws if the attribute is missing. A file without names
    // may lack unnamed data.
    if (File.IsDirectory) {
        File.Get(Type::IndexRoot, IndexName);
    } else if (!Names.empty()) {
        File.Get(Type::Data);
    }
    CheckNames(File, Names);
    for (const Attribute& Each : File.Attributes) {
        try {
            CheckAttribute(Volume, File, Each);
        } catch (const Damage& Fault) {
            throw Damage(fmt::format("{}: {}", Each.Title(), Fault.what()));
        }
    }
    if (const Attribute* Descriptor = File.Find(Type::SecurityDescriptor)) CheckDescriptor(Volume.ReadAll(*Descriptor));
    ReadEas(Volume, File);
}

void CheckSystemFile(const Store& Volume, const StoredFile& File) {
    const VolumeShape& Shape = Volume.Shape();
    const uint64_t Number = File.Number();
    // The sequence number equals the file number, so file 5 must have 5; only record 0 has 1
    // instead, and the spare record is exempt.
    Require(Number == MftSpareRecord || File.Id == ReferenceTo(Number, std::max<uint64_t>(Number, 1)),
            "a system file has the wrong sequence number");
    Require(File.IsDirectory == (Number == RootFile),
            "of the system files the root, and only the root, is a directory");
    switch (Number) {
        case MftFile:
            return RequireAt(Volume, File.Get(Type::Data), Shape.MftLcn, RecordsReadAtMount * Shape.RecordSize);
        case MirrorFile:
            return CheckMirror(Volume, File.Get(Type::Data));
        case LogFile:
            return Require(File.Get(Type::Data).AllocatedLength >= SmallestLog, "the log is too small");
        case VolumeFile: {
            const auto Version = Load<VolumeInformation>(File.Get(Type::VolumeInformation).Value).MajorVersion;
            return Require(Version == 1 || Version == 3, "unknown version of the volume");
        }
        case BootFile:
            RequireAt(Volume, File.Get(Type::Data), 0, BootArea);
            return CheckBootBackup(Volume);
        case BadClusterFile:
            return CheckBadClusters(Volume, File.Get(Type::Data, BadClusterStream));
    }
}

}  // namespace orvane::checker
