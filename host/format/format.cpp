// The formatter. The system files lie one after another from the boot area on, the MFT last so that it can grow
// in place; its mirror lies at the far end, where one stretch of damage cannot take both.
#include "host/format/format.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "host/client/error.h"
#include "host/format/record.h"
#include "ondisk/layout/attrdef.h"
#include "ondisk/layout/boot.h"
#include "ondisk/layout/filename.h"
#include "ondisk/layout/index.h"
#include "platform/rtl.h"
#include "platform/security.h"

namespace orvane {
namespace {

constexpr std::u16string_view SystemFileNames[] = {u"$Mft",    u"$MftMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
                                                   u"$BitMap", u"$Boot",    u"$BadClus", u"$Quota",  u"$UpCase"};
constexpr uint32_t NamedSystemFiles = std::size(SystemFileNames);
constexpr std::u16string_view NameIndex = u"$I30";
constexpr uint32_t MirroredRecords = 4;
constexpr uint32_t UpcaseCharacters = 0x10000;
constexpr int64_t LargestDefaultLog = 64 << 20;
constexpr int64_t LargestLog = int64_t{1} << 31;
constexpr int64_t SmallestFreeSpace = 256 << 10;
constexpr int64_t WriteSize = 1 << 20;

void Require(bool Condition, std::string_view Otherwise) {
    if (!Condition) throw Error(STATUS_INVALID_PARAMETER, "format", Otherwise);
}

bool IsSizeBetween(uint32_t Size, uint32_t Least, uint32_t Most) {
    return std::has_single_bit(Size) && Size >= Least && Size <= Most;
}

// Where everything goes.
struct Plan : FormatOptions {
    Plan(int64_t DiskSize, uint32_t SectorSize, const FormatOptions& Options);

    int64_t ClustersFor(int64_t Size) const { return (Size + ClusterSize - 1) / ClusterSize; }
    // Hands out the next free clusters and moves FirstFree past them, so the order of the calls is
    // the order on the disk. With 4096-byte clusters and FirstFree at 10, Take(5000) gives
    // clusters 10 and 11, keeps 5000 as the size and leaves FirstFree at 12.
    Extent Take(int64_t Size) {
        return {std::exchange(FirstFree, FirstFree + ClustersFor(Size)), ClustersFor(Size), Size};
    }

    uint32_t SectorSize;
    int64_t Sectors;  // without the last, which holds the backup boot sector
    int64_t TotalClusters;
    LCN FirstFree = 0;
    Extent Boot, Log, Definitions, Upcase, RootIndex, Bitmap, MftBitmap, Mft, Mirror;
    int64_t Time = KeQuerySystemTime();
};

Plan::Plan(int64_t DiskSize, uint32_t SectorSize, const FormatOptions& Options)
    : FormatOptions(Options), SectorSize(SectorSize) {
    // The defaults are filled in before the checks, so a chosen value has to pass them as well.
    if (FileRecordSize == 0) FileRecordSize = Max(1024u, SectorSize);
    // A disk of 1 GB gets a log of 32 MB. From 2 GB on the log stays at 64 MB, and below 6.25 MB
    // it stays at the smallest size.
    if (LogSize == 0) LogSize = std::clamp<int64_t>(DiskSize / 32, SmallestLogSize, LargestDefaultLog);
    // These checks must come before the divisions below: a size of zero is not a power of two and
    // is refused here.
    Require(IsSizeBetween(SectorSize, 512, 4096), "a sector is a power of two from 512 to 4096 bytes");
    Require(IsSizeBetween(ClusterSize, SectorSize, 0x10000), "a cluster is a power of two from one sector to 64 KB");
    Require(IsSizeBetween(FileRecordSize, 1024, 4096), "a file record is 1, 2 or 4 KB");
    Require(IsSizeBetween(IndexBufferSize, 2048, 0x10000), "an index buffer is a power of two from 2 to 64 KB");
    Require(LogSize >= SmallestLogSize && LogSize <= LargestLog, "the log is from 200 KB to 2 GB");
    Require(BytesOfText(Label).size() <= MAXIMUM_VOLUME_LABEL_LENGTH, "a label has at most 32 characters");

    // A disk of 100 MB has 204800 sectors of 512 bytes, so 204799 are counted. They make 25599
    // whole clusters of 4 KB; the seven sectors left over belong to no cluster.
    Sectors = DiskSize / SectorSize - 1;
    // A disk smaller than one sector gives -1 sectors. Counting that as no clusters lets the last
    // check below refuse it for its size.
    TotalClusters = Max(Sectors, 0) * SectorSize / ClusterSize;
    Require(TotalClusters < UINT32_MAX, "a volume of this size needs larger clusters");

    Boot = Take(BYTES_IN_BOOT_AREA);
    Log = Take(AlignUp(LogSize, Max(ClusterSize, PAGE_SIZE)));
    Definitions = Take(sizeof(NtfsAttributeDefinitions));
    Upcase = Take(UpcaseCharacters * sizeof(char16_t));
    RootIndex = Take(IndexBufferSize);
    // One bit for each cluster, rounded up to whole bytes and then to eight of them: 25599
    // clusters need 3200 bytes.
    Bitmap = Take(QuadAlign((TotalClusters + 7) / 8));
    // Eight bytes describe 64 records. That is enough even for clusters of 64 KB with records of 1
    // KB, where the smallest MFT of one cluster holds exactly 64.
    MftBitmap = Take(sizeof(uint64_t));
    Mft = Take(Max(FIRST_USER_FILE_NUMBER * FileRecordSize, ClusterSize));
    const int64_t MirrorSize = Max(MirroredRecords * FileRecordSize, ClusterSize);
    Mirror = {TotalClusters - ClustersFor(MirrorSize), ClustersFor(MirrorSize), MirrorSize};
    // The gap between the last extent taken and the mirror is all the free space there is. When
    // the extents would run into the mirror, the difference is negative and fails here too.
    Require(Mirror.Lcn - FirstFree >= ClustersFor(SmallestFreeSpace), "the size is too small for a volume");
}

// Everyone may do everything, here and in whatever is made below.
Bytes OpenDescriptor() {
    constexpr uint32_t AclSize = sizeof(ACL) + 2 * (offsetof(KNOWN_ACE, Sid) + RtlLengthSid(&SeWorldSid));
    Bytes List(AclSize);
    auto* Acl = reinterpret_cast<ACL*>(List.data());
    RtlCreateAcl(Acl, AclSize, ACL_REVISION);
    // The first entry applies to the directory itself. The second is inherit-only: it grants
    // nothing here and is passed on to files and directories made below.
    RtlAddKnownAce(Acl, ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, &SeWorldSid);
    RtlAddKnownAce(Acl, ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
                   FILE_ALL_ACCESS, &SeWorldSid);

    const SECURITY_DESCRIPTOR Absolute{
        SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, &SeAliasAdminsSid, &SeAliasAdminsSid, nullptr, Acl};
    // The absolute form holds pointers, which mean nothing on a disk. The self-relative form packs
    // the SIDs and the list behind the header and refers to them by offset.
    uint32_t Length = RtlLengthSecurityDescriptor(&Absolute);
    Bytes Relative(Length);
    RtlMakeSelfRelativeSD(&Absolute, Relative.data(), &Length);
    return Relative;
}

// The unnamed data of a system file that has clusters.
const Extent* DataOf(const Plan& Volume, uint32_t Number) {
    switch (Number) {
        case MASTER_FILE_TABLE_NUMBER:
            return &Volume.Mft;
        case MASTER_FILE_TABLE2_NUMBER:
            return &Volume.Mirror;
        case LOG_FILE_NUMBER:
            return &Volume.Log;
        case ATTRIBUTE_DEF_TABLE_NUMBER:
            return &Volume.Definitions;
        case BIT_MAP_FILE_NUMBER:
            return &Volume.Bitmap;
        case BOOT_FILE_NUMBER:
            return &Volume.Boot;
        case UPCASE_TABLE_NUMBER:
            return &Volume.Upcase;
        // The volume file, the root, the bad cluster file and the quota file end up here, as do
        // the records without a name. Callers must expect null.
        default:
            return nullptr;
    }
}

constexpr uint32_t SystemAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Gives the value for both the file's own record and its entry in the root index, so the two
// agree. Number must be below NamedSystemFiles. The root is its own parent.
Bytes FileNameOf(const Plan& Volume, uint32_t Number) {
    const Extent* Data = DataOf(Volume, Number);
    const FILE_NAME Header{
        .ParentDirectory = NtfsSystemFileReference(ROOT_FILE_NAME_INDEX_NUMBER),
        .Info = {Volume.Time, Volume.Time, Volume.Time, Volume.Time,
                 Data != nullptr ? Data->Clusters * Volume.ClusterSize : 0, Data != nullptr ? Data->Size : 0,
                 SystemAttributes | (Number == ROOT_FILE_NAME_INDEX_NUMBER ? DUP_ATTRIBUTE_DIRECTORY : 0)},
        .FileNameLength = static_cast<uint8_t>(SystemFileNames[Number].size()),
        .Flags = FILE_NAME_NTFS | FILE_NAME_DOS};
    Bytes Value;
    Append(Value, BytesOf(Header).first(FILE_NAME_HEADER_SIZE));
    Append(Value, BytesOfText(SystemFileNames[Number]));
    return Value;
}

// The names all lie in one index buffer, block 0, which is the child of the root node's only entry.
Bytes RootIndexRoot(const Plan& Volume) {
    constexpr uint16_t EntrySize = sizeof(INDEX_ENTRY) + INDEX_CHILD_POINTER_SIZE;
    constexpr uint32_t NodeSize = sizeof(INDEX_HEADER) + EntrySize;
    // The unit in which index blocks are counted is a cluster, unless a buffer is smaller than a
    // cluster; then it is the small block size. A buffer of 64 KB with clusters of 512 bytes gives
    // 128 units, which still fits the byte.
    const uint32_t BlockSize =
        Volume.IndexBufferSize >= Volume.ClusterSize ? Volume.ClusterSize : 1 << SMALL_INDEX_BLOCK_SHIFT;
    Bytes Value;
    Append(Value, BytesOf(INDEX_ROOT{$FILE_NAME,
                                     COLLATION_FILE_NAME,
                                     Volume.IndexBufferSize,
                                     static_cast<uint8_t>(Volume.IndexBufferSize / BlockSize),
                                     {},
                                     {sizeof(INDEX_HEADER), NodeSize, NodeSize, INDEX_HEADER_NODE}}));
    Append(Value, BytesOf(INDEX_ENTRY{.Length = EntrySize, .Flags = INDEX_ENTRY_LAST | INDEX_ENTRY_HAS_CHILD}));
    Append(Value, BytesOf(int64_t{0}));
    return Value;
}

Bytes RootIndexBuffer(const Plan& Volume) {
    std::vector<uint32_t> Numbers(NamedSystemFiles);
    std::iota(Numbers.begin(), Numbers.end(), 0);
    // A lookup relies on the entries being in collation order, which ignores case. The order of
    // file numbers would not do: the root's name, a dot, sorts after every name that starts with a
    // dollar sign.
    std::ranges::sort(Numbers, [](uint32_t First, uint32_t Second) {
        return RtlCompareUnicodeString(CountedString(SystemFileNames[First]), CountedString(SystemFileNames[Second]),
                                       true) < 0;
    });
    Bytes Entries;
    for (const uint32_t Number : Numbers) {
        const Bytes Key = FileNameOf(Volume, Number);
        // The entry's length includes the padding, the key's length does not: a key of 76 bytes
        // takes up 80 but is recorded as 76.
        Append(Entries, BytesOf(INDEX_ENTRY{NtfsSystemFileReference(Number),
                                            static_cast<uint16_t>(sizeof(INDEX_ENTRY) + QuadAlign(Key.size())),
                                            static_cast<uint16_t>(Key.size())}));
        Append(Entries, Key);
        Entries.resize(QuadAlign(Entries.size()));
    }
    // The closing entry has no key and, since this buffer is a leaf, no child.
    Append(Entries, BytesOf(INDEX_ENTRY{.Length = sizeof(INDEX_ENTRY), .Flags = INDEX_ENTRY_LAST}));

    Bytes Block(Volume.IndexBufferSize);
    auto* Buffer = reinterpret_cast<INDEX_BUFFER*>(Block.data());
    NtfsLayOutIndexBuffer(Buffer, Volume.IndexBufferSize, 0);
    RtlCopyMemory(NtfsFirstIndexEntry(&Buffer->IndexHeader), Entries.data(), Entries.size());
    Buffer->IndexHeader.BytesInUse += static_cast<uint32_t>(Entries.size());
    // Stamping has to be the last step, because it moves words out of the finished block. Entries
    // copied in later would overwrite the stamps.
    StampUpdateSequence(Block);
    return Block;
}

Bytes FileRecordOf(const Plan& Volume, uint32_t Number) {
    // Records up to the end of the MFT that belong to no system file are laid out and stamped too,
    // but not marked as in use.
    if (Number >= FIRST_USER_FILE_NUMBER)
        return RecordBuilder(Number, Volume.FileRecordSize, Volume.ClusterSize, 0).Finish();
    const bool IsRoot = Number == ROOT_FILE_NAME_INDEX_NUMBER;
    RecordBuilder Record(Number, Volume.FileRecordSize, Volume.ClusterSize,
                         FILE_RECORD_SEGMENT_IN_USE | (IsRoot ? FILE_RECORD_NAME_INDEX_PRESENT : 0));
    // NTFS keeps the attributes of a record in ascending order of type code, and the builder
    // stores them as they are added. The calls below must keep to that order.
    Record.AddResident($STANDARD_INFORMATION, BytesOf(STANDARD_INFORMATION{Volume.Time, Volume.Time, Volume.Time,
                                                                           Volume.Time, SystemAttributes}));
    if (Number < NamedSystemFiles) Record.AddResident($FILE_NAME, FileNameOf(Volume, Number));

    if (IsRoot) {
        Record.AddResident($SECURITY_DESCRIPTOR, OpenDescriptor());
        Record.AddResident($INDEX_ROOT, RootIndexRoot(Volume), NameIndex);
        Record.AddNonresident($INDEX_ALLOCATION, Volume.RootIndex, NameIndex);
        // Bit 0 marks index block 0, the only one there is, as in use.
        Record.AddResident($BITMAP, BytesOf(uint64_t{1}), NameIndex);
        return Record.Finish();
    }
    if (Number == VOLUME_DASD_NUMBER) {
        if (!Volume.Label.empty()) Record.AddResident($VOLUME_NAME, BytesOfText(Volume.Label));
        Record.AddResident($VOLUME_INFORMATION,
                           BytesOf(VOLUME_INFORMATION{{}, Volume.MajorVersion, Volume.MinorVersion}));
    }
    const Extent* Data = DataOf(Volume, Number);
    Data != nullptr ? Record.AddNonresident($DATA, *Data) : Record.AddResident($DATA, {});
    if (Number == MASTER_FILE_TABLE_NUMBER) Record.AddNonresident($BITMAP, Volume.MftBitmap);
    // This named stream is a hole as long as the volume: it has a size but occupies no clusters.
    // It follows the unnamed stream of the same type, since attributes of one type are ordered by
    // name.
    if (Number == BAD_CLUSTER_FILE_NUMBER)
        Record.AddNonresident($DATA, {UNUSED_LCN, Volume.TotalClusters, Volume.TotalClusters * Volume.ClusterSize},
                              u"$Bad");
    return Record.Finish();
}

int8_t SizeCode(uint32_t Size, uint32_t ClusterSize) {
    constexpr uint32_t MostClusters = 64;
    const uint32_t Clusters = Size / ClusterSize;
    // A positive code counts clusters, a negative one is a power of two in bytes. A record of 4096
    // bytes is 8 with clusters of 512. One of 1024 with clusters of 4096 is less than a cluster
    // and becomes -10. An index buffer of 64 KB with clusters of 512 would be 128, too large for
    // the signed byte, and becomes -16.
    return static_cast<int8_t>(Clusters != 0 && Clusters <= MostClusters ? static_cast<int>(Clusters)
                                                                         : -std::countr_zero(Size));
}

Bytes BootSector(const Plan& Volume) {
    std::random_device Entropy;
    PACKED_BOOT_SECTOR Boot{.BytesPerSector = static_cast<uint16_t>(Volume.SectorSize),
                            .SectorsPerCluster = static_cast<uint8_t>(Volume.ClusterSize / Volume.SectorSize),
                            .NumberSectors = Volume.Sectors,
                            .MftStartLcn = Volume.Mft.Lcn,
                            .Mft2StartLcn = Volume.Mirror.Lcn,
                            .FileRecordSizeCode = SizeCode(Volume.FileRecordSize, Volume.ClusterSize),
                            .IndexBufferSizeCode = SizeCode(Volume.IndexBufferSize, Volume.ClusterSize),
                            .SerialNumber = std::uniform_int_distribution<int64_t>()(Entropy)};
    RtlCopyMemory(Boot.Oem, BOOT_SECTOR_OEM, sizeof(Boot.Oem));
    Bytes Sector(Volume.SectorSize);
    RtlCopyMemory(Sector.data(), &Boot, sizeof(Boot));
    return Sector;
}

class Writer {
public:
    Writer(Disk& Target, const Plan& Volume) : Target(Target), Volume(Volume) {}

    // Writes all of the extent's clusters. Fill(offset, piece) is given each piece zeroed.
    template <class Filler>
    void Stream(const Extent& Where, Filler Fill) {
        const int64_t Size = Where.Clusters * Volume.ClusterSize;
        for (int64_t Offset = 0; Offset < Size; Offset += WriteSize) {
            Bytes Piece(Min(WriteSize, Size - Offset));
            Fill(Offset, Piece);
            Write(Where.Lcn * Volume.ClusterSize + Offset, Piece);
        }
    }
    // For an extent of no more than one piece.
    void Value(const Extent& Where, std::span<const uint8_t> Data) {
        // Data shorter than the extent leaves zeros behind it, and longer data is cut off. The
        // mirror depends on the cut, as it is handed all the records.
        Stream(Where, [&](int64_t, Bytes& Piece) {
            RtlCopyMemory(Piece.data(), Data.data(), Min(Data.size(), Piece.size()));
        });
    }
    void Write(int64_t Offset, const Bytes& Data) { Check(Target.Write(Offset, Data, false), u"format"); }
    void Flush() { Check(Target.Flush(), u"format"); }

private:
    Disk& Target;
    const Plan& Volume;
};

void MarkUsed(LCN Start, LCN End, int64_t PieceOffset, Bytes& Piece) {
    // The number of the cluster that the piece's first bit stands for. The second piece of 1 MB
    // starts at cluster 8388608, so cluster 8388618 is bit 2 of its byte 1. Clipping the range to
    // the piece lets a caller pass the same range for every piece.
    const LCN First = PieceOffset * 8;
    for (LCN Lcn = Max(Start, First); Lcn < Min(End, First + std::ssize(Piece) * 8); ++Lcn)
        SetFlag(Piece[(Lcn - First) / 8], 1 << Lcn % 8);
}

}  // namespace

void CheckFormatOptions(int64_t DiskSize, uint32_t SectorSize, const FormatOptions& Options) {
    // Building the plan runs every check and throws on the first that fails; the plan itself is
    // dropped. Format builds the same plan, so both refuse the same options.
    Plan(DiskSize, SectorSize, Options);
}

void Format(Disk& Target, const FormatOptions& Options) {
    const Plan Volume(Target.Size(), Target.SectorSize(), Options);
    Writer Out(Target, Volume);
    // The boot area is cleared and flushed before anything else is written, so a format that is
    // cut short does not leave an old boot sector in front of half-replaced metadata.
    Out.Value(Volume.Boot, {});
    Out.Flush();

    // A log of all ones is one that the first mount will set up.
    Out.Stream(Volume.Log, [](int64_t, Bytes& Piece) { std::ranges::fill(Piece, 0xFF); });
    Out.Value(Volume.Definitions, BytesOf(NtfsAttributeDefinitions));
    std::u16string Upcase(UpcaseCharacters, u'\0');
    for (uint32_t Character = 0; Character < UpcaseCharacters; ++Character)
        Upcase[Character] = RtlUpcaseUnicodeChar(static_cast<char16_t>(Character));
    Out.Value(Volume.Upcase, BytesOfText(Upcase));
    Out.Value(Volume.RootIndex, RootIndexBuffer(Volume));
    Out.Stream(Volume.Bitmap, [&](int64_t Offset, Bytes& Piece) {
        // Used clusters form two ranges: from the start to the end of the MFT, and the mirror up
        // to the last cluster. Whatever lies between them stays zero, which means free.
        MarkUsed(0, Volume.FirstFree, Offset, Piece);
        MarkUsed(Volume.Mirror.Lcn, Volume.TotalClusters, Offset, Piece);
    });
    Out.Value(Volume.MftBitmap, BytesOf((uint64_t{1} << FIRST_USER_FILE_NUMBER) - 1));

    Bytes Records;
    for (uint32_t Number = 0; Number < Volume.Mft.Size / Volume.FileRecordSize; ++Number)
        Append(Records, FileRecordOf(Volume, Number));
    Out.Value(Volume.Mft, Records);
    // With records of 1 KB and clusters of 4 KB the mirror takes the first four records. Larger
    // clusters make it hold more of them.
    Out.Value(Volume.Mirror, Records);
    // What the boot sector points to must have reached the disk before the boot sector does.
    // Without this flush a power cut could leave a volume that looks complete and is not.
    Out.Flush();

    const Bytes Boot = BootSector(Volume);
    Out.Write(Volume.Sectors * Volume.SectorSize, Boot);
    Out.Write(0, Boot);
    Out.Flush();
}

}  // namespace orvane
