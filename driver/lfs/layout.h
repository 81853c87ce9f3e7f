// The bytes of $LogFile: two restart pages, two tail pages in a packed log, then a ring of record pages.
// docs/log-format.md tells how they fit together.
#pragma once

#include "lfs/lfs.h"
#include "ondisk/layout/basics.h"

constexpr uint32_t LFS_RESTART_PAGE_SIGNATURE = PoolTag("RSTR");
constexpr uint32_t LFS_RECORD_PAGE_SIGNATURE = PoolTag("RCRD");
constexpr uint32_t LFS_UNINITIALIZED_SIGNATURE = 0xFFFFFFFF;

constexpr uint32_t LFS_PAGE_SIZE = 4096;
constexpr int64_t LFS_MAXIMUM_FILE_SIZE = int64_t{1} << 32;
constexpr int64_t LFS_MINIMUM_FILE_SIZE = (2 + 48) * LFS_PAGE_SIZE;

// Records, and each piece of their data, start on this boundary. An LSN counts in these units.
constexpr uint32_t LFS_ALIGNMENT = 8;
constexpr uint32_t LFS_ALIGNMENT_SHIFT = 3;

// Where the update sequence array lies.
constexpr uint16_t LFS_USA_OFFSET = 0x1E;
constexpr uint16_t LFS_PACKED_USA_OFFSET = 0x28;

constexpr uint32_t LfsUsaEntries(uint32_t PageSize) { return PageSize / SEQUENCE_NUMBER_STRIDE + 1; }

// The first byte of a page that lies past its update sequence array.
constexpr uint32_t LfsDataOffset(uint32_t UsaOffset, uint32_t PageSize) {
    return AlignUp<uint32_t>(UsaOffset + sizeof(uint16_t) * LfsUsaEntries(PageSize), LFS_ALIGNMENT);
}

// How many of an LSN's bits count the laps of a log of this size. The rest give the place in the file.
constexpr uint32_t LfsSequenceBits(int64_t LogFileSize) {
    return 64 + LFS_ALIGNMENT_SHIFT - static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(LogFileSize)));
}

struct [[gnu::packed]] LFS_RESTART_PAGE {
    MULTI_SECTOR_HEADER Header;
    LSN DiskCheckLsn;  // the highest LSN that a repair program saw, on a "CHKD" page
    uint32_t RestartPageSize;
    uint32_t RecordPageSize;
    uint16_t RestartAreaOffset;
    int16_t MinorVersion;
    int16_t MajorVersion;

    bool IsPacked() const { return MajorVersion == 1 && MinorVersion > 0; }
};
static_assert(sizeof(LFS_RESTART_PAGE) == LFS_USA_OFFSET);

constexpr uint16_t LFS_NO_CLIENT = 0xFFFF;
constexpr uint16_t LFS_MAXIMUM_CLIENTS = 12;
constexpr uint32_t LFS_MAXIMUM_CLIENT_NAME = 64;

// No write of several pages has been made to this log, so none can be torn.
constexpr uint16_t LFS_RESTART_SINGLE_PAGE_IO = 0x1;

// The service's own restart area. The client table follows it.
struct LFS_RESTART_BLOCK {
    LSN LogEndLsn;
    uint16_t ClientCount;
    uint16_t FirstFreeClient;
    uint16_t FirstActiveClient;
    uint16_t Flags;
    uint32_t SequenceBits;
    uint16_t AreaLength;         // trusted in a packed log only
    uint16_t ClientTableOffset;  // likewise
    int64_t LogFileSize;
    uint32_t LastRecordDataLength;
    uint16_t RecordHeaderSize;  // likewise
    uint16_t PageDataOffset;    // likewise
};
static_assert(sizeof(LFS_RESTART_BLOCK) == 0x28);
static_assert(offsetof(LFS_RESTART_BLOCK, LogFileSize) == 0x18);

struct LFS_CLIENT_ENTRY {
    LSN ClientOldestLsn;
    LSN RestartLsn;
    uint16_t PreviousClient;
    uint16_t FollowingClient;
    uint16_t ClientSequence;  // rises with each close, which voids old handles
    uint8_t Reserved[6];
    uint32_t NameLength;
    char16_t Name[64];
};
static_assert(sizeof(LFS_CLIENT_ENTRY) == 0xA0);
static_assert(offsetof(LFS_CLIENT_ENTRY, Name) == 0x20);

inline uint32_t LfsClientTableOffset(const LFS_RESTART_BLOCK* Area, bool Packed) {
    return Packed ? Area->ClientTableOffset : sizeof(LFS_RESTART_BLOCK);
}

inline uint32_t LfsClientTableEnd(const LFS_RESTART_BLOCK* Area, bool Packed) {
    return LfsClientTableOffset(Area, Packed) + Area->ClientCount * sizeof(LFS_CLIENT_ENTRY);
}

inline uint32_t LfsAreaLength(const LFS_RESTART_BLOCK* Area, bool Packed) {
    return Packed ? Area->AreaLength : LfsClientTableEnd(Area, false);
}

constexpr uint32_t LFS_PAGE_RECORD_END = 0x1;

struct LFS_RECORD_PAGE {
    MULTI_SECTOR_HEADER Header;
    LSN PageLastLsn;  // the last record with bytes here; in a tail page, the offset of the page that it copies
    uint32_t Flags;
    uint16_t PagesInWrite;
    uint16_t PageIndexInWrite;  // from 1

    // Packed logs only: an unpacked page has its update sequence array over these.
    uint16_t FreeOffset;
    uint8_t Reserved[6];
    LSN LastRecordEndLsn;
};
static_assert(sizeof(LFS_RECORD_PAGE) == LFS_PACKED_USA_OFFSET);

struct LFS_CLIENT_TAG {
    uint16_t ClientSequence;
    uint16_t ClientIndex;

    bool operator==(const LFS_CLIENT_TAG&) const = default;
};

constexpr uint16_t LFS_RECORD_MULTI_PAGE = 0x1;

// Stands before every record's data, and never straddles two pages.
struct LFS_RECORD_PREFIX {
    LSN Lsn;
    LSN ClientPriorLsn;
    LSN ClientUndoLsn;
    uint32_t DataLength;
    LFS_CLIENT_TAG Client;
    LFS_RECORD_KIND RecordKind;
    uint32_t TransactionId;
    uint16_t Flags;
    uint8_t Reserved[6];
};
static_assert(sizeof(LFS_RECORD_PREFIX) == 0x30);
static_assert(offsetof(LFS_RECORD_PREFIX, RecordKind) == 0x20);
