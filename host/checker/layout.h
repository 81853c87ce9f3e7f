// The volume format as the checker knows it. It is stated here a second time on purpose: a mistake in the driver's
// layouts must not be the judge's too.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::checker {

// A record number in the low 48 bits, and above them the sequence number that the record must carry.
using Reference = uint64_t;
constexpr uint64_t NumberOf(Reference File) { return File & 0xFFFF'FFFF'FFFF; }
constexpr Reference ReferenceTo(uint64_t Number, uint16_t Sequence) { return Number | uint64_t{Sequence} << 48; }

constexpr uint64_t MftFile = 0;
constexpr uint64_t MirrorFile = 1;
constexpr uint64_t LogFile = 2;
constexpr uint64_t VolumeFile = 3;
constexpr uint64_t RootFile = 5;
constexpr uint64_t BitmapFile = 6;
constexpr uint64_t BootFile = 7;
constexpr uint64_t BadClusterFile = 8;
constexpr uint64_t UpcaseFile = 10;
constexpr uint64_t FirstNamelessFile = 11;
constexpr uint64_t MftSpareRecord = 15;  // the MFT takes it as its first extension, leaving its bit as it is
constexpr uint64_t FirstUserFile = 16;

constexpr std::u16string_view IndexName = u"$I30";
constexpr std::u16string_view BadClusterStream = u"$Bad";

enum class Type : uint32_t {
    StandardInformation = 0x10,
    AttributeList = 0x20,
    FileName = 0x30,
    ObjectId = 0x40,
    SecurityDescriptor = 0x50,
    VolumeName = 0x60,
    VolumeInformation = 0x70,
    Data = 0x80,
    IndexRoot = 0x90,
    IndexAllocation = 0xA0,
    Bitmap = 0xB0,
    SymbolicLink = 0xC0,
    EaInformation = 0xD0,
    Ea = 0xE0,
    End = 0xFFFFFFFF,
};

#pragma pack(push, 1)

struct BootSector {
    static constexpr std::string_view Signature = "NTFS    ";

    uint8_t Jump[3];
    char Oem[8];
    uint16_t BytesPerSector;
    uint8_t SectorsPerCluster;
    uint16_t ReservedSectors;
    uint8_t Fats;
    uint16_t RootEntries;
    uint16_t Sectors;
    uint8_t Media;
    uint16_t SectorsPerFat;
    uint8_t Unread1[8];
    uint32_t LargeSectors;
    uint8_t Unread2[4];
    int64_t NumberSectors;
    int64_t MftStartLcn;
    int64_t Mft2StartLcn;
    int8_t FileRecordSizeCode;  // clusters when positive, else the negated logarithm of the bytes
    uint8_t Unread3[3];
    int8_t IndexBufferSizeCode;
    uint8_t Unread4[3];
    uint64_t SerialNumber;
};
static_assert(sizeof(BootSector) == 0x50);

// Opens a file record or an index buffer, each stride of which ends in the update sequence number on disk.
struct BlockHeader {
    static constexpr uint32_t Stride = 512;
    static constexpr uint32_t FileSignature = 0x454C4946;   // "FILE"
    static constexpr uint32_t IndexSignature = 0x58444E49;  // "INDX"

    uint32_t Signature;
    uint16_t SequenceOffset;
    uint16_t SequenceCount;
    uint64_t Lsn;
};

struct LogRestartPage {
    static constexpr uint32_t Signature = 0x52545352;  // "RSTR"
    static constexpr int64_t Size = 4096;

    BlockHeader Block;
    uint32_t SystemPageSize;
    uint32_t LogPageSize;
    uint16_t AreaOffset;
    int16_t MinorVersion;
    int16_t MajorVersion;
};

struct LogRestartArea {
    static constexpr uint16_t NoClient = 0xFFFF;

    uint64_t CurrentLsn;
    uint16_t Clients;
    uint16_t FirstFreeClient;
    uint16_t FirstActiveClient;
};

struct RecordHeader {
    static constexpr uint16_t InUse = 1, Directory = 2;

    BlockHeader Block;
    uint16_t SequenceNumber;
    uint16_t LinkCount;
    uint16_t FirstAttributeOffset;
    uint16_t Flags;
    uint32_t BytesInUse;
    uint32_t BytesAllocated;
    Reference BaseFileRecord;
    uint16_t NextAttributeInstance;
};
static_assert(sizeof(RecordHeader) == 42);

struct AttributeHeader {
    static constexpr uint16_t Compressed = 1;

    Type TypeCode;
    uint32_t RecordLength;
    uint8_t Nonresident;
    uint8_t NameLength;
    uint16_t NameOffset;
    uint16_t Flags;
    uint16_t Instance;
};

struct ResidentHeader {
    static constexpr uint8_t Indexed = 1;

    AttributeHeader Common;
    uint32_t ValueLength;
    uint16_t ValueOffset;
    uint8_t ResidentFlags;
    uint8_t Reserved;
};
static_assert(sizeof(ResidentHeader) == 0x18);

// The first record of a compressed stream goes on with an int64_t: the bytes that really have clusters.
struct NonresidentHeader {
    static constexpr uint8_t UnitShift = 4;

    AttributeHeader Common;
    int64_t LowestVcn;
    int64_t HighestVcn;
    uint16_t MappingPairsOffset;
    uint8_t CompressionUnit;
    uint8_t Reserved[5];
    int64_t AllocatedLength;
    int64_t FileSize;
    int64_t ValidDataLength;
};
static_assert(sizeof(NonresidentHeader) == 0x40);
constexpr int64_t ClustersPerUnit = 1 << NonresidentHeader::UnitShift;

// The attribute's name follows.
struct ListEntry {
    Type TypeCode;
    uint16_t RecordLength;
    uint8_t NameLength;
    uint8_t NameOffset;
    int64_t LowestVcn;
    Reference Segment;
    uint16_t Instance;
};
static_assert(sizeof(ListEntry) == 0x1A);

struct StandardInformation {
    int64_t CreationTime;
    int64_t LastModificationTime;
    int64_t LastChangeTime;
    int64_t LastAccessTime;
    uint32_t FileAttributes;
    uint8_t Reserved[12];
};
static_assert(sizeof(StandardInformation) == 48);

// The name follows. The times and sizes are copies, which may lag behind the file's own.
struct NameHeader {
    static constexpr uint8_t Long = 1, Short = 2;
    static constexpr uint32_t DirectoryAttribute = 0x10000000;

    Reference Parent;
    int64_t CreationTime;
    int64_t LastModificationTime;
    int64_t LastChangeTime;
    int64_t LastAccessTime;
    int64_t AllocatedLength;
    int64_t FileSize;
    uint32_t FileAttributes;
    uint16_t PackedEaSize;
    uint16_t Reserved;
    uint8_t NameLength;
    uint8_t Flags;
};
static_assert(sizeof(NameHeader) == 66);

struct VolumeInformation {
    static constexpr uint16_t Dirty = 1;

    uint64_t Reserved;
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint16_t Flags;
};
static_assert(sizeof(VolumeInformation) == 12);

// Its offsets count from its own start.
struct NodeHeader {
    static constexpr uint8_t HasChildren = 1;

    uint32_t EntriesOffset;
    uint32_t BytesInUse;
    uint32_t BytesAllocated;
    uint8_t Flags;
    uint8_t Reserved[3];
};

struct IndexRootHeader {
    static constexpr uint32_t CollateFileNames = 1;

    Type IndexedType;
    uint32_t CollationRule;
    uint32_t BytesPerBuffer;
    uint8_t BlocksPerBuffer;
    uint8_t Reserved[3];
    NodeHeader Node;
};
static_assert(sizeof(IndexRootHeader) == 32);

struct IndexBufferHeader {
    BlockHeader Block;
    int64_t BlockNumber;
    NodeHeader Node;
};
static_assert(sizeof(IndexBufferHeader) == 40);

// The key follows. A child's block number takes the entry's last eight bytes.
struct IndexEntryHeader {
    static constexpr uint16_t HasChild = 1, Last = 2;

    Reference File;
    uint16_t Length;
    uint16_t KeyLength;
    uint16_t Flags;
    uint16_t Reserved;
};
static_assert(sizeof(IndexEntryHeader) == 16);

struct EaInformation {
    uint16_t PackedSize;
    uint16_t NeedEaCount;
    uint32_t UnpackedSize;
};

// The name, a zero byte and the value follow.
struct EaHeader {
    static constexpr uint8_t Needed = 0x80;

    uint32_t NextEntryOffset;
    uint8_t Flags;
    uint8_t NameLength;
    uint16_t ValueLength;
};

#pragma pack(pop)

}  // namespace orvane::checker
