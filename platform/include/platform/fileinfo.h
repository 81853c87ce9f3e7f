// What callers and file systems agree on: rights, options, information classes, control codes and their records.
// A record that ends in a one-element array is as long as its length field says; its fixed size is that array's offset.
#pragma once

#include "platform/base.h"

// ---- Rights

constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
// The same bit has a second name for directories, and what was opened decides which one applies. A
// rights check therefore has to know the kind of object: 0x0002 is writing data in a file but
// adding a file in a directory.
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
// The low part is FILE_READ_DATA, FILE_READ_EA and FILE_READ_ATTRIBUTES (0x01 + 0x08 + 0x80 =
// 0x89). The 0x00120000 that the three generic rights share is the standard pair of reading the
// security descriptor and synchronizing.
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;
// Joins the nine file rights (0x1FF) to the five standard ones (0x001F0000), so a new file right
// above 0x0100 would have to be added here too.
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t FILE_SHARE_VALID_FLAGS = 0x7;

// ---- Attributes

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x0001;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x0002;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x0004;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x0010;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x0020;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x0080;
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x0100;
constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x0800;
constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
// Not just the union of the names above: it also admits 0x0200, 0x0400 and 0x4000, while 0x0008
// and 0x0040 stay outside.
constexpr uint32_t FILE_ATTRIBUTE_VALID_FLAGS = 0x7FB7;

// ---- Opening: dispositions, options and outcomes

constexpr uint32_t FILE_SUPERSEDE = 0;
// Dispositions are plain values, to be compared for equality. A bit test would go wrong, since
// FILE_OPEN_IF (3) contains the bits of both FILE_OPEN (1) and FILE_CREATE (2).
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OPEN_IF = 3;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;

constexpr uint32_t FILE_DIRECTORY_FILE = 0x00000001;
constexpr uint32_t FILE_WRITE_THROUGH = 0x00000002;
constexpr uint32_t FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr uint32_t FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
// Contradicts FILE_DIRECTORY_FILE. With neither of the two, an NT open accepts a file or a
// directory.
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr uint32_t FILE_CREATE_TREE_CONNECTION = 0x00000080;
constexpr uint32_t FILE_COMPLETE_IF_OPLOCKED = 0x00000100;
constexpr uint32_t FILE_NO_EA_KNOWLEDGE = 0x00000200;
constexpr uint32_t FILE_RANDOM_ACCESS = 0x00000800;
constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;
// The name passed with the open is then a file's number, the value that FILE_INTERNAL_INFORMATION
// reports, and not text.
constexpr uint32_t FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr uint32_t FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr uint32_t FILE_NO_COMPRESSION = 0x00008000;
constexpr uint32_t FILE_RESERVE_OPFILTER = 0x00100000;
// Covers the low 24 bits whether named or not: 0x00000400 passes although no option here has it.
// The mask alone does not prove that an option is known.
constexpr uint32_t FILE_VALID_OPTION_FLAGS = 0x00FFFFFF;

// Outcomes use a numbering of their own, so they must not be compared with dispositions: 3 asks
// for FILE_OPEN_IF, but as a result it means overwritten. FILE_OPEN_IF itself ends as FILE_OPENED
// (1) or FILE_CREATED (2).
constexpr uint32_t FILE_SUPERSEDED = 0;
constexpr uint32_t FILE_OPENED = 1;
constexpr uint32_t FILE_CREATED = 2;
constexpr uint32_t FILE_OVERWRITTEN = 3;
constexpr uint32_t FILE_EXISTS = 4;
constexpr uint32_t FILE_DOES_NOT_EXIST = 5;
// This value and the next tell the holder of an oplock what is left of it when its pending request
// completes; they say nothing about how a file was opened.
constexpr uint32_t FILE_OPLOCK_BROKEN_TO_LEVEL_2 = 7;
constexpr uint32_t FILE_OPLOCK_BROKEN_TO_NONE = 8;
constexpr uint32_t FILE_OPBATCH_BREAK_UNDERWAY = 9;

// Byte offsets with a meaning of their own.
constexpr int64_t FILE_WRITE_TO_END_OF_FILE = -1;
// Both special offsets are negative, so they have to be recognised before a range check or any
// arithmetic. Taken as a real offset, -1 with a length of 512 would give an end of 511.
constexpr int64_t FILE_USE_FILE_POINTER_POSITION = -2;

// ---- File information

enum FILE_INFORMATION_CLASS : uint32_t {
    // The fixed 32-bit base type lets a caller's unknown number be held and compared without
    // undefined behaviour. Classes 1, 2, 3 and 12 select the directory entry records further down;
    // the others concern one open file.
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    // Uses the rename record under its alias, so one parser can serve both classes.
    FileLinkInformation = 11,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileFullEaInformation = 15,
    FileModeInformation = 16,
    FileAlignmentInformation = 17,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileAlternateNameInformation = 21,
    FileStreamInformation = 22,
    // The numbering has gaps before and after this class (23 to 27, 29 to 33), so a table indexed
    // by class needs entries that reject them.
    FileCompressionInformation = 28,
    FileNetworkOpenInformation = 34,
};

// The members take 36 bytes, and the 8-byte alignment of the times rounds that up to 40, the size
// a caller must supply if sizeof is the test. When NT sets this record, a zero time or zero
// attributes leave the old value alone.
struct FILE_BASIC_INFORMATION {
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    uint32_t FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

// EndOfFile is the length that readers see, while AllocationSize is the space reserved for it. The
// two flags are single bytes, so two bytes of padding follow them up to 24.
struct FILE_STANDARD_INFORMATION {
    int64_t AllocationSize;
    int64_t EndOfFile;
    uint32_t NumberOfLinks;
    uint8_t DeletePending;
    uint8_t Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_INTERNAL_INFORMATION {
    int64_t IndexNumber;
};
struct FILE_EA_INFORMATION {
    uint32_t EaSize;
};
struct FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
};
struct FILE_POSITION_INFORMATION {
    int64_t CurrentByteOffset;
};
struct FILE_MODE_INFORMATION {
    uint32_t Mode;
};
struct FILE_ALIGNMENT_INFORMATION {
    uint32_t AlignmentRequirement;
};
struct FILE_DISPOSITION_INFORMATION {
    uint8_t DeleteFile;
};
// Setting an allocation below the end of file also cuts the file short in NT, while a larger one
// leaves the end of file where it is.
struct FILE_ALLOCATION_INFORMATION {
    int64_t AllocationSize;
};
struct FILE_END_OF_FILE_INFORMATION {
    int64_t EndOfFile;
};
// The length counts bytes, not characters, and no terminator is promised. A name of 5 characters
// has length 10 and the record takes 4 + 10 = 14 bytes; sizeof is 8, more than the fixed part of
// 4.
struct FILE_NAME_INFORMATION {
    uint32_t FileNameLength;
    char16_t FileName[1];
};

// The order of the parts leaves no gap between them: 40 + 24 + 8 + 4 puts the access rights at 76,
// and 4 + 8 + 4 + 4 more puts the name part at 96. Its characters start at 100, after their
// length. Reordering or widening a part moves all that follow.
struct FILE_ALL_INFORMATION {
    FILE_BASIC_INFORMATION BasicInformation;
    FILE_STANDARD_INFORMATION StandardInformation;
    FILE_INTERNAL_INFORMATION InternalInformation;
    FILE_EA_INFORMATION EaInformation;
    FILE_ACCESS_INFORMATION AccessInformation;
    FILE_POSITION_INFORMATION PositionInformation;
    FILE_MODE_INFORMATION ModeInformation;
    FILE_ALIGNMENT_INFORMATION AlignmentInformation;
    FILE_NAME_INFORMATION NameInformation;
};
static_assert(offsetof(FILE_ALL_INFORMATION, AccessInformation) == 76);
static_assert(offsetof(FILE_ALL_INFORMATION, NameInformation) == 96);

struct FILE_NETWORK_OPEN_INFORMATION {
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t AllocationSize;
    int64_t EndOfFile;
    uint32_t FileAttributes;
};
static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56);

// The handle is aligned to 8, so seven bytes of padding follow the flag and the name begins at 20.
// With 4-byte handles it would begin at 12 and the assertion would fail.
struct FILE_RENAME_INFORMATION {
    uint8_t ReplaceIfExists;
    HANDLE RootDirectory;
    uint32_t FileNameLength;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20);
using FILE_LINK_INFORMATION = FILE_RENAME_INFORMATION;

// Entries form a chain: NextEntryOffset counts bytes from the start of this entry, and 0 marks the
// last. The name "::$DATA" has 7 characters, so its length is 14, the entry ends at 38, and an
// aligned successor starts at 40.
struct FILE_STREAM_INFORMATION {
    uint32_t NextEntryOffset;
    uint32_t StreamNameLength;
    int64_t StreamSize;
    int64_t StreamAllocationSize;
    char16_t StreamName[1];
};
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24);

// The three shifts are powers of two: 16 means a unit of 64 KB, and 12 a chunk of 4 KB.
struct FILE_COMPRESSION_INFORMATION {
    int64_t CompressedFileSize;
    uint16_t CompressionFormat;
    uint8_t CompressionUnitShift;
    uint8_t ChunkShift;
    uint8_t ClusterShift;
    uint8_t Reserved[3];
};
static_assert(sizeof(FILE_COMPRESSION_INFORMATION) == 16);

// ---- Directory entries and change notification

struct FILE_DIRECTORY_INFORMATION {
    // Counts bytes from the start of this entry, not of the buffer, and is 0 in the last one. A
    // name of 5 characters ends at 64 + 10 = 74, so the next aligned entry starts at 80.
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64);

// Matches FILE_DIRECTORY_INFORMATION up to FileNameLength, so the common members can be filled by
// the same code. Only the name moves, from 64 to 68, to make room for EaSize.
struct FILE_FULL_DIR_INFORMATION {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    uint32_t EaSize;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileName) == 68);

struct FILE_BOTH_DIR_INFORMATION {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    uint32_t EaSize;
    uint8_t ShortNameLength;
    // Room for 8 + 1 + 3 characters, with ShortNameLength in bytes and so at most 24. One byte of
    // padding precedes the array, which runs from 70 to 94, where the long name starts.
    char16_t ShortName[12];
    char16_t FileName[1];
};
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);

struct FILE_NAMES_INFORMATION {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    uint32_t FileNameLength;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_NAMES_INFORMATION, FileName) == 12);

constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr uint32_t FILE_NOTIFY_CHANGE_NAME = 0x003;
constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
constexpr uint32_t FILE_NOTIFY_CHANGE_EA = 0x080;
constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;
constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_NAME = 0x200;
constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_SIZE = 0x400;
constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_WRITE = 0x800;
// All twelve bits above. FILE_NOTIFY_CHANGE_NAME adds none, being the file and directory name bits
// together.
constexpr uint32_t FILE_NOTIFY_VALID_MASK = 0xFFF;

// Actions are values, unlike the filter bits above: 3 is a modification, not an addition together
// with a removal.
constexpr uint32_t FILE_ACTION_ADDED = 1;
constexpr uint32_t FILE_ACTION_REMOVED = 2;
constexpr uint32_t FILE_ACTION_MODIFIED = 3;
// A rename is reported as two records, the old name first and then the new one.
constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;
constexpr uint32_t FILE_ACTION_ADDED_STREAM = 6;
constexpr uint32_t FILE_ACTION_REMOVED_STREAM = 7;
constexpr uint32_t FILE_ACTION_MODIFIED_STREAM = 8;

struct FILE_NOTIFY_INFORMATION {
    uint32_t NextEntryOffset;
    uint32_t Action;
    uint32_t FileNameLength;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);

// ---- Extended attributes. Each name is followed by a zero byte, and that by the value.

constexpr uint8_t FILE_NEED_EA = 0x80;

// A record takes 8 + EaNameLength + 1 + EaValueLength bytes, because the name's length leaves out
// its zero byte: a name of 5 and a value of 10 make 24. Packing lowers the alignment to 1, so
// multi-byte members should be read through the struct and not through pointers to them.
struct [[gnu::packed]] FILE_FULL_EA_INFORMATION {
    uint32_t NextEntryOffset;
    // FILE_NEED_EA here says that the file makes no sense without its attributes; NT refuses to
    // open such a file with FILE_NO_EA_KNOWLEDGE.
    uint8_t Flags;
    uint8_t EaNameLength;
    uint16_t EaValueLength;
    char EaName[1];
};
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == 8);

// Asks for one attribute by name and has no value part. Without packing, sizeof would be 8 and not
// 6, though the name would still start at 5.
struct [[gnu::packed]] FILE_GET_EA_INFORMATION {
    uint32_t NextEntryOffset;
    uint8_t EaNameLength;
    char EaName[1];
};
static_assert(offsetof(FILE_GET_EA_INFORMATION, EaName) == 5);

// ---- Volume information

enum FS_INFORMATION_CLASS : uint32_t {
    FileFsVolumeInformation = 1,
    FileFsLabelInformation = 2,
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
    FileFsAttributeInformation = 5,
};

// The label starts at 18, after one byte of padding, but sizeof is 24. A length check based on
// sizeof would demand six bytes too many for an empty label.
struct FILE_FS_VOLUME_INFORMATION {
    int64_t VolumeCreationTime;
    uint32_t VolumeSerialNumber;
    uint32_t VolumeLabelLength;
    uint8_t SupportsObjects;
    char16_t VolumeLabel[1];
};
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18);

struct FILE_FS_LABEL_INFORMATION {
    uint32_t VolumeLabelLength;
    char16_t VolumeLabel[1];
};

// Bytes on the volume are the product of units, sectors per unit and bytes per sector. With
// 2,000,000, 8 and 512 that is 8,192,000,000, so it must be computed in 64 bits.
struct FILE_FS_SIZE_INFORMATION {
    int64_t TotalAllocationUnits;
    int64_t AvailableAllocationUnits;
    uint32_t SectorsPerAllocationUnit;
    uint32_t BytesPerSector;
};
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

struct FILE_FS_DEVICE_INFORMATION {
    uint32_t DeviceType;
    uint32_t Characteristics;
};

// The two lengths differ in unit: a component's maximum is in characters, the file system name's
// length in bytes. "NTFS" gives 8, and the record then takes 20 bytes.
struct FILE_FS_ATTRIBUTE_INFORMATION {
    uint32_t FileSystemAttributes;
    int32_t MaximumComponentNameLength;
    uint32_t FileSystemNameLength;
    char16_t FileSystemName[1];
};
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12);

constexpr uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x01;
constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x02;
constexpr uint32_t FILE_UNICODE_ON_DISK = 0x04;
constexpr uint32_t FILE_PERSISTENT_ACLS = 0x08;
constexpr uint32_t FILE_FILE_COMPRESSION = 0x10;

// Device types and characteristics.
constexpr uint32_t FILE_DEVICE_DISK = 7;
constexpr uint32_t FILE_DEVICE_DISK_FILE_SYSTEM = 8;
// From here on these are bits of Characteristics and can be combined, while a DeviceType is a
// single value.
constexpr uint32_t FILE_REMOVABLE_MEDIA = 0x1;
constexpr uint32_t FILE_READ_ONLY_DEVICE = 0x2;
constexpr uint32_t FILE_FLOPPY_DISKETTE = 0x4;

// ---- Control codes. The low two bits say how buffers travel; bits 14 and 15 ask for read and write access.

constexpr uint32_t METHOD_BUFFERED = 0;
// In both direct methods the second buffer travels as an MDL; the name says whether the driver
// reads from it or writes to it. METHOD_NEITHER hands over the caller's raw addresses.
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t ControlMethod(uint32_t Code) { return Code & 3; }
// The shift binds tighter than the mask, so bits 14 and 15 land on FILE_READ_DATA (1) and
// FILE_WRITE_DATA (2). FSCTL_SET_COMPRESSION, 0x9C040, shifts to 0x27 and yields 3, both rights;
// FSCTL_LOCK_VOLUME shifts to 0x24 and yields 0.
constexpr ACCESS_MASK ControlAccess(uint32_t Code) { return Code >> 14 & (FILE_READ_DATA | FILE_WRITE_DATA); }

constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_1 = 0x90000;
// The high half is the device type, 9 for file systems, and the function number starts at bit 2,
// so successive buffered codes differ by 4. FSCTL_UNLOCK_VOLUME is function 7: 0x90000 + 7 * 4 =
// 0x9001C.
constexpr uint32_t FSCTL_REQUEST_OPLOCK_LEVEL_2 = 0x90004;
constexpr uint32_t FSCTL_REQUEST_BATCH_OPLOCK = 0x90008;
constexpr uint32_t FSCTL_OPLOCK_BREAK_ACKNOWLEDGE = 0x9000C;
constexpr uint32_t FSCTL_OPBATCH_ACK_CLOSE_PENDING = 0x90010;
constexpr uint32_t FSCTL_OPLOCK_BREAK_NOTIFY = 0x90014;
constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
constexpr uint32_t FSCTL_IS_PATHNAME_VALID = 0x9002C;
constexpr uint32_t FSCTL_MARK_VOLUME_DIRTY = 0x90030;
// The low bits are 3, METHOD_NEITHER, and the function is 14. The next code is function 15 with
// METHOD_BUFFERED, which is why the two differ by only 1.
constexpr uint32_t FSCTL_QUERY_RETRIEVAL_POINTERS = 0x9003B;
constexpr uint32_t FSCTL_GET_COMPRESSION = 0x9003C;
constexpr uint32_t FSCTL_SET_COMPRESSION = 0x9C040;
// Carries read access (0x94047 >> 14 is 0x25, low bits 1), while its write counterpart carries
// write access (0x26, low bits 2). Both use METHOD_NEITHER.
constexpr uint32_t FSCTL_READ_COMPRESSION = 0x94047;
constexpr uint32_t FSCTL_WRITE_COMPRESSION = 0x9804B;
constexpr uint32_t FSCTL_MARK_AS_SYSTEM_HIVE = 0x9004F;
constexpr uint32_t FSCTL_OPLOCK_BREAK_ACK_NO_2 = 0x90050;
constexpr uint32_t FSCTL_REQUEST_FILTER_OPLOCK = 0x9005C;
constexpr uint32_t FSCTL_FILESYSTEM_GET_STATISTICS = 0x90060;
constexpr uint32_t FSCTL_GET_NTFS_VOLUME_DATA = 0x90064;
constexpr uint32_t FSCTL_GET_NTFS_FILE_RECORD = 0x90068;
constexpr uint32_t FSCTL_GET_VOLUME_BITMAP = 0x9006F;
constexpr uint32_t FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
constexpr uint32_t FSCTL_MOVE_FILE = 0x90074;
constexpr uint32_t FSCTL_IS_VOLUME_DIRTY = 0x90078;
constexpr uint32_t FSCTL_ALLOW_EXTENDED_DASD_IO = 0x90083;

// The high half is FILE_DEVICE_DISK. Codes beginning 0x74 also require read access; those
// beginning 0x70 require none.
constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
constexpr uint32_t IOCTL_DISK_IS_WRITABLE = 0x70024;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x74004;
constexpr uint32_t IOCTL_DISK_CHECK_VERIFY = 0x74800;
constexpr uint32_t IOCTL_DISK_MEDIA_REMOVAL = 0x74804;

// Read one member of a mirror into the request's MDL; the input is an FT_SPECIAL_READ.
constexpr uint32_t FT_SECONDARY_READ = 0x664012;
// The low bits of both codes are 2, METHOD_OUT_DIRECT, which is what supplies the MDL for the
// data.
constexpr uint32_t FT_PRIMARY_READ = 0x664016;
// Lets a mirror spread its reads over both members.
constexpr uint32_t FT_BALANCED_READ_MODE = 0x66001B;

constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
// Leaves the choice of algorithm to the file system, so it belongs in a request; a query names the
// actual format.
constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;
constexpr uint16_t COMPRESSION_FORMAT_LZNT1 = 2;
constexpr uint32_t VOLUME_IS_DIRTY = 1;

// Units vary: NumberSectors counts sectors, the other cluster totals and the Lcn members count
// clusters, and MftValidDataLength is in bytes.
struct NTFS_VOLUME_DATA_BUFFER {
    int64_t VolumeSerialNumber;
    int64_t NumberSectors;
    int64_t TotalClusters;
    int64_t FreeClusters;
    int64_t TotalReserved;
    uint32_t BytesPerSector;
    uint32_t BytesPerCluster;
    uint32_t BytesPerFileRecordSegment;
    // Zero when a record is smaller than a cluster, as with 1024-byte records in 4096-byte
    // clusters. Sizes should be worked out from BytesPerFileRecordSegment.
    uint32_t ClustersPerFileRecordSegment;
    int64_t MftValidDataLength;
    int64_t MftStartLcn;
    int64_t Mft2StartLcn;
    int64_t MftZoneStart;
    int64_t MftZoneEnd;
};
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);

// The record's bytes start at 12, within what sizeof counts as padding, so a record of 1024 bytes
// needs 1036. NT may return an earlier record in use than the one asked for, so
// FileReferenceNumber has to be checked.
struct NTFS_FILE_RECORD_OUTPUT_BUFFER {
    int64_t FileReferenceNumber;
    uint32_t FileRecordLength;
    uint8_t FileRecordBuffer[1];
};
static_assert(sizeof(NTFS_FILE_RECORD_OUTPUT_BUFFER) == 16);

// One bit for each cluster, lowest bit first, set when in use: cluster StartingLcn + 10 is bit 2
// of Buffer[1]. BitmapSize counts clusters, not bytes, and may exceed what the buffer holds. The
// bits start at 16, not at sizeof.
struct VOLUME_BITMAP_BUFFER {
    int64_t StartingLcn;
    int64_t BitmapSize;
    uint8_t Buffer[1];
};
static_assert(sizeof(VOLUME_BITMAP_BUFFER) == 24);

// An extent gives its end, not its length, so the length needs the previous NextVcn, or
// StartingVcn for the first. From 0, the pairs (16, 1000) and (24, -1) mean 16 clusters at 1000
// and then a hole of 8.
struct RETRIEVAL_EXTENT {
    int64_t NextVcn;
    int64_t Lcn;
};
// The extents start at 16 and take 16 bytes each, so sizeof already includes one: three extents
// need 16 + 48 = 64 bytes.
struct RETRIEVAL_POINTERS_BUFFER {
    uint32_t ExtentCount;
    int64_t StartingVcn;
    RETRIEVAL_EXTENT Extents[1];
};
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);

// An element of the array that FSCTL_QUERY_RETRIEVAL_POINTERS allocates. A length of zero ends it.
struct PAGING_FILE_RUN {
    int64_t Length;
    int64_t VolumeOffset;
};

// The handle names the file to move, because the request itself is sent to the volume. Start and
// count are in clusters.
struct MOVE_FILE_DATA {
    HANDLE FileHandle;
    int64_t StartingVcn;
    int64_t StartingLcn;
    uint32_t ClusterCount;
};
static_assert(sizeof(MOVE_FILE_DATA) == 32);

struct PREVENT_MEDIA_REMOVAL {
    uint8_t PreventMediaRemoval;
};
struct FT_SPECIAL_READ {
    int64_t ByteOffset;
    uint32_t Length;
};

// The capacity is the product of four members: 1024 cylinders, 255 tracks, 63 sectors and 512
// bytes give 8,422,686,720, beyond 32 bits.
struct DISK_GEOMETRY {
    int64_t Cylinders;
    uint32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct PARTITION_INFORMATION {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

// ---- Statistics: for each processor, these two records one after the other. They are counted without a lock.

struct FILESYSTEM_STATISTICS {
    uint16_t FileSystemType;
    uint16_t Version;
    // The counters wrap at 2^32, which byte counts reach after 4 GB. An unsigned difference of two
    // samples stays right if less than that was added between them. With no lock, counters read
    // together need not agree with each other.
    RELAXED<uint32_t> UserFileReads;
    RELAXED<uint32_t> UserFileReadBytes;
    RELAXED<uint32_t> UserDiskReads;
    RELAXED<uint32_t> UserFileWrites;
    RELAXED<uint32_t> UserFileWriteBytes;
    RELAXED<uint32_t> UserDiskWrites;
    RELAXED<uint32_t> MetaDataReads;
    RELAXED<uint32_t> MetaDataReadBytes;
    RELAXED<uint32_t> MetaDataDiskReads;
    RELAXED<uint32_t> MetaDataWrites;
    RELAXED<uint32_t> MetaDataWriteBytes;
    RELAXED<uint32_t> MetaDataDiskWrites;
};
static_assert(sizeof(FILESYSTEM_STATISTICS) == 52);

// Metadata writes that a user's request caused, by the kind of request.
struct USER_LEVEL_WRITES {
    RELAXED<uint16_t> Write;
    RELAXED<uint16_t> Create;
    RELAXED<uint16_t> SetInfo;
    RELAXED<uint16_t> Flush;
};
// Has no Flush member, so this record is 6 bytes where USER_LEVEL_WRITES is 8; the two are not
// interchangeable in the layout below.
struct USER_LEVEL_BITMAP_WRITES {
    RELAXED<uint16_t> Write;
    RELAXED<uint16_t> Create;
    RELAXED<uint16_t> SetInfo;
};

struct NTFS_STATISTICS {
    RELAXED<uint32_t> LogFileFullExceptions;
    RELAXED<uint32_t> OtherExceptions;
    RELAXED<uint32_t> MftReads;
    RELAXED<uint32_t> MftReadBytes;
    RELAXED<uint32_t> MftWrites;
    RELAXED<uint32_t> MftWriteBytes;
    USER_LEVEL_WRITES MftWritesUserLevel;
    // These three 16-bit counters end at 38, so two bytes of padding precede Mft2Writes at 40.
    // They wrap after 65,535, much sooner than the 32-bit totals.
    RELAXED<uint16_t> MftWritesFlushForLogFileFull;
    RELAXED<uint16_t> MftWritesLazyWriter;
    RELAXED<uint16_t> MftWritesUserRequest;
    RELAXED<uint32_t> Mft2Writes;
    RELAXED<uint32_t> Mft2WriteBytes;
    USER_LEVEL_WRITES Mft2WritesUserLevel;
    RELAXED<uint16_t> Mft2WritesFlushForLogFileFull;
    RELAXED<uint16_t> Mft2WritesLazyWriter;
    RELAXED<uint16_t> Mft2WritesUserRequest;
    RELAXED<uint32_t> RootIndexReads;
    RELAXED<uint32_t> RootIndexReadBytes;
    RELAXED<uint32_t> RootIndexWrites;
    RELAXED<uint32_t> RootIndexWriteBytes;
    RELAXED<uint32_t> BitmapReads;
    RELAXED<uint32_t> BitmapReadBytes;
    RELAXED<uint32_t> BitmapWrites;
    RELAXED<uint32_t> BitmapWriteBytes;
    RELAXED<uint16_t> BitmapWritesFlushForLogFileFull;
    RELAXED<uint16_t> BitmapWritesLazyWriter;
    RELAXED<uint16_t> BitmapWritesUserRequest;
    // Three 16-bit counters here and three before them make 12 bytes, so no padding is needed
    // before MftBitmapReads.
    USER_LEVEL_BITMAP_WRITES BitmapWritesUserLevel;
    RELAXED<uint32_t> MftBitmapReads;
    RELAXED<uint32_t> MftBitmapReadBytes;
    RELAXED<uint32_t> MftBitmapWrites;
    RELAXED<uint32_t> MftBitmapWriteBytes;
    RELAXED<uint16_t> MftBitmapWritesFlushForLogFileFull;
    RELAXED<uint16_t> MftBitmapWritesLazyWriter;
    RELAXED<uint16_t> MftBitmapWritesUserRequest;
    USER_LEVEL_WRITES MftBitmapWritesUserLevel;
    RELAXED<uint32_t> UserIndexReads;
    RELAXED<uint32_t> UserIndexReadBytes;
    RELAXED<uint32_t> UserIndexWrites;
    RELAXED<uint32_t> UserIndexWriteBytes;
    RELAXED<uint32_t> LogFileReads;
    RELAXED<uint32_t> LogFileReadBytes;
    RELAXED<uint32_t> LogFileWrites;
    RELAXED<uint32_t> LogFileWriteBytes;
    // The counters end at 172, and these 28 bytes bring the record to 200. A new counter has to
    // take its space from here to keep that size.
    uint32_t Reserved[7];
};
static_assert(sizeof(NTFS_STATISTICS) == 200);
