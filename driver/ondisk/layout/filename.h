// The $FILE_NAME value. Each name of a file is stored twice in this form: in the file's records, and as the key of
// an entry in the parent's index. Only the index's copy of Info is kept up to date.
#pragma once

#include "ondisk/layout/basics.h"

constexpr uint32_t DUP_ATTRIBUTE_DIRECTORY = 0x10000000;  // in DUPLICATED_INFORMATION::FileAttributes

struct DUPLICATED_INFORMATION {
    int64_t CreationTime;
    int64_t LastModificationTime;
    int64_t LastChangeTime;
    int64_t LastAccessTime;
    int64_t AllocatedLength;  // of the unnamed data stream
    int64_t FileSize;
    uint32_t FileAttributes;
    uint16_t PackedEaSize;
    uint16_t Reserved;
};
static_assert(sizeof(DUPLICATED_INFORMATION) == 56);

// A name with exactly one of these is half of a pair. One with neither was made without regard to short names.
constexpr uint8_t FILE_NAME_NTFS = 0x01;
constexpr uint8_t FILE_NAME_DOS = 0x02;

constexpr uint32_t NTFS_MAX_FILE_NAME_LENGTH = 255;
constexpr uint32_t NTFS_MAX_SHORT_NAME_LENGTH = 12;

struct FILE_NAME {
    FILE_REFERENCE ParentDirectory;
    DUPLICATED_INFORMATION Info;
    uint8_t FileNameLength;  // in characters
    uint8_t Flags;
    char16_t FileName[1];
};
constexpr uint32_t FILE_NAME_HEADER_SIZE = offsetof(FILE_NAME, FileName);
static_assert(offsetof(FILE_NAME, Info) == 8 && FILE_NAME_HEADER_SIZE == 66);

constexpr uint32_t NtfsFileNameSizeFromLength(uint32_t NameBytes) { return FILE_NAME_HEADER_SIZE + NameBytes; }
inline uint32_t NtfsFileNameSize(const FILE_NAME* FileName) {
    return NtfsFileNameSizeFromLength(FileName->FileNameLength * sizeof(char16_t));
}
// The characters stay in the value.
inline UNICODE_STRING NtfsFileNameString(const FILE_NAME* FileName) {
    return CountedString({Add2Ptr<char16_t>(FileName, FILE_NAME_HEADER_SIZE), FileName->FileNameLength});
}

constexpr bool NtfsIsHalfOfNamePair(uint8_t Flags) { return Flags == FILE_NAME_NTFS || Flags == FILE_NAME_DOS; }
constexpr uint8_t NtfsPartnerFlavour(uint8_t Flags) { return Flags ^ (FILE_NAME_NTFS | FILE_NAME_DOS); }
