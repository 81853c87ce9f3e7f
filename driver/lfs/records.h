// The log file service's in-memory records. Unless a field says otherwise, the log's resource guards it.
#pragma once

#include "lfs/layout.h"
#include "platform/cache.h"
#include "platform/executive.h"

constexpr uint32_t LFS_POOL_TAG = PoolTag("Lfs ");

constexpr uint16_t LFS_NTC_QUERY_CONTEXT = 0x800;
constexpr uint16_t LFS_NTC_LCH = 0x801;
constexpr uint16_t LFS_NTC_LBCB = 0x802;
constexpr uint16_t LFS_NTC_LFCB = 0x803;
constexpr uint16_t LFS_NTC_DATA = 0x804;

struct LFCB;

constexpr uint32_t LBCB_LOG_WRAPPED = 0x01;   // the first page of the lap that allows writes of several pages
constexpr uint32_t LBCB_ACTIVE = 0x02;        // on LbcbActive
constexpr uint32_t LBCB_QUEUED = 0x04;        // on LbcbWorkque
constexpr uint32_t LBCB_REUSES_PAGE = 0x08;   // the page on the disk already holds records
constexpr uint32_t LBCB_RESTART_AREA = 0x20;  // not a record page

// A record page on its way to the disk, or a copy of the restart area on its way there.
struct LBCB {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    LIST_ENTRY WorkqueLinks;  // also links a spare
    LIST_ENTRY ActiveLinks;

    int64_t FileOffset;
    uint32_t Length;
    uint32_t BufferOffset;  // the next free byte
    uint64_t SeqNumber;

    LFS_RECORD_PAGE* Page;  // valid while Bcb pins it, which ends when the page is sent to its place
    BCB* Bcb;
    ERESOURCE_THREAD PinningThread;
    LFS_RESTART_BLOCK* RestartArea;  // owned

    // For a restart area both are its number among the restart writes.
    LSN LastLsn;
    LSN LastEndLsn;

    uint32_t Flags;  // LFS_PAGE_...
    uint32_t LbcbFlags;
};

using LBCB_QUEUE = LIST<LBCB, LINK_AT<offsetof(LBCB, WorkqueLinks)>>;

// What the handles share with the log, and what outlives it until the last handle is deleted.
struct LFCB_SYNC {
    ERESOURCE Resource;
    KEVENT Event;  // set after each write, and while no flush runs
    uint32_t UserCount;
    bool Closed;  // the LFCB is gone
};

// A client's handle.
struct LCH {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    LIST_ENTRY LchLinks;
    LFCB* Lfcb;  // null once the handle is closed
    LFS_CLIENT_TAG ClientId;
    int64_t ClientUndoCommitment;
    LFCB_SYNC* LfcbSync;  // never changes
};

constexpr uint32_t LFCB_LOG_WRAPPED = 0x001;  // the next restart area may switch on writes of several pages
constexpr uint32_t LFCB_MULTIPLE_PAGE_IO = 0x002;
constexpr uint32_t LFCB_NO_LAST_LSN = 0x004;
constexpr uint32_t LFCB_PACK_LOG = 0x008;
constexpr uint32_t LFCB_REUSE_TAIL = 0x010;  // the next record goes into the partly used page at NextLogPage
constexpr uint32_t LFCB_NO_OLDEST_LSN = 0x020;
constexpr uint32_t LFCB_FINAL_SHUTDOWN = 0x080;
constexpr uint32_t LFCB_FIRST_RESTART_UNWRITTEN = 0x100;  // so not worth reading before it is written
constexpr uint32_t LFCB_SECOND_RESTART_UNWRITTEN = 0x200;

// One open log.
struct LFCB {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    LIST_ENTRY LfcbLinks;  // guarded by LfsOpenCloseEvent
    LIST<LCH, LINK_AT<offsetof(LCH, LchLinks)>> LchLinks;

    // Geometry, fixed once the log is loaded.
    FILE_OBJECT* LogFileObject;
    int64_t LogFileSize;
    uint32_t SystemPageSize;  // of a restart page
    uint32_t LogPageSize;
    int64_t FirstLogPage;
    uint32_t RestartDataOffset;
    uint32_t LogPageDataOffset;
    uint32_t LogPageDataSize;
    uint32_t RecordHeaderLength;
    uint16_t LogRecordUsaOffset;
    int16_t MajorVersion;
    int16_t MinorVersion;
    uint32_t SeqNumberBits;
    uint32_t FileDataBits;

    // Where the next page goes.
    int64_t NextLogPage;
    uint32_t ReusePageOffset;
    uint64_t SeqNumber;
    uint64_t SeqNumberForWrap;

    LBCB_QUEUE LbcbWorkque;                                       // to be written, in this order
    LIST<LBCB, LINK_AT<offsetof(LBCB, ActiveLinks)>> LbcbActive;  // still taking records
    uint32_t NextTail;                                            // which of the two tail pages is written next
    bool LfsIoInProgress;

    LFS_RESTART_BLOCK* LfsRestartArea;
    LFS_CLIENT_ENTRY* LfsClientArray;
    uint32_t ClientArrayOffset;
    uint32_t RestartAreaSize;
    uint16_t LogClients;
    bool InitialRestartArea;  // the next restart area goes to the first page
    int64_t RestartAreaCounter;
    int64_t LastFlushedRestartLsn;  // the number of the last restart area on the disk

    LSN OldestLsn;
    int64_t OldestLsnOffset;
    LSN LastFlushedLsn;

    // Space, in bytes.
    int64_t TotalAvailable;     // for data, in all record pages
    int64_t TotalAvailInPages;  // the same with the pages' headers
    int64_t TotalUndoCommitment;
    int64_t MaxCurrentAvail;
    int64_t CurrentAvailable;     // in the pages that are not in use
    int64_t ReservedLogPageSize;  // what one page is sure to hold

    uint32_t LfcbFlags;
    uint32_t SpareLbcbCount;
    LBCB_QUEUE SpareLbcbList;
    LFCB_SYNC* LfcbSync;

    bool IsPacked() const { return FlagOn(LfcbFlags, LFCB_PACK_LOG); }
};

constexpr uint32_t LFS_DATA_INITIALIZING = 0x1;
constexpr uint32_t LFS_DATA_INITIALIZED = 0x2;

struct LFS_DATA {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    LIST<LFCB, LINK_AT<offsetof(LFCB, LfcbLinks)>> LfcbLinks;
    uint32_t LfsDataFlags;
    KEVENT LfsOpenCloseEvent;                 // one open or close at a time; taken before any log's resource
    RELAXED<uint16_t> UpdateSequenceCounter;  // for pages whose last update sequence number is unknown
};

extern LFS_DATA LfsData;
