// The FCB, one for each file record in use. Unless a field says otherwise, it changes under Resource, held exclusive.
#pragma once

#include "core/forward.h"
#include "core/records/handle.h"
#include "core/records/stream.h"
#include "ondisk/layout/basics.h"
#include "ondisk/layout/filename.h"
#include "platform/executive.h"

struct SHARED_SECURITY;

constexpr uint32_t FCB_STATE_FILE_DELETED = 0x1;
constexpr uint32_t FCB_STATE_NONPAGED_POOL = 0x2;
constexpr uint32_t FCB_STATE_PAGING_FILE = 0x4;
constexpr uint32_t FCB_STATE_DUPLICATE_INFO_LOADED = 0x8;
constexpr uint32_t FCB_STATE_UPDATE_STANDARD_INFO = 0x10;
constexpr uint32_t FCB_STATE_NAME_PAIR_DELETED = 0x20;
constexpr uint32_t FCB_STATE_IN_FCB_TABLE = 0x40;
constexpr uint32_t FCB_STATE_SYSTEM_FILE = 0x100;  // records 0 to 16, the first user record included
constexpr uint32_t FCB_STATE_EMBEDDED_DATA_SCB = 0x200;
constexpr uint32_t FCB_STATE_EMBEDDED_INDEX_SCB = 0x400;
constexpr uint32_t FCB_STATE_LARGE_STANDARD_INFO = 0x800;

// What has changed since the directory entries were written. The low bits are the matching notification filters.
constexpr uint32_t FCB_INFO_UPDATE_ATTRIBUTES = 0x4;
constexpr uint32_t FCB_INFO_UPDATE_FILE_SIZE = 0x8;
constexpr uint32_t FCB_INFO_UPDATE_LAST_WRITE = 0x10;
constexpr uint32_t FCB_INFO_UPDATE_LAST_ACCESS = 0x20;
constexpr uint32_t FCB_INFO_UPDATE_CREATION = 0x40;
constexpr uint32_t FCB_INFO_UPDATE_EA_SIZE = 0x80;
constexpr uint32_t FCB_INFO_UPDATE_SECURITY = 0x100;
constexpr uint32_t FCB_INFO_UPDATE_ALLOCATION_SIZE = 0x40000000;
constexpr uint32_t FCB_INFO_UPDATE_CHANGE_TIME = 0x80000000;

// The changes that a directory entry shows: all but security.
constexpr uint32_t FCB_INFO_DUPLICATE_FLAGS = 0xC00000FC;

struct FCB {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    VCB* Vcb;
    FILE_REFERENCE FileReference;

    RELAXED<uint32_t> CleanupCount;  // handles
    RELAXED<uint32_t> CloseCount;    // file objects
    uint32_t ReferenceCount;         // keeps the FCB alive while it is not held; under FcbTableMutex
    RELAXED<uint32_t> FcbState;
    uint32_t DenyDeleteCount;
    uint32_t DeleteAccessCount;

    LIST<LCB, LINK_AT<offsetof(LCB, FcbLinks)>> LcbQueue;  // changes under VcbMutex too, for walks up the tree
    LIST<SCB, LINK_AT<offsetof(SCB, FcbLinks)>> ScbQueue;  // changes under FcbMutex too

    // In the queue of the request that holds the file exclusive. Flink is null exactly when the count is 0.
    LIST_ENTRY ExclusiveFcbLinks;
    ERESOURCE* Resource;
    uint16_t BaseExclusiveCount;

    // The holds that NtfsAcquireAllFiles has on the two resources; under the volume's resource.
    uint8_t AllFilesHolds;
    uint8_t AllFilesPagingHolds;

    uint16_t EaModificationCount;
    RELAXED<ERESOURCE*> PagingIoResource;  // null until a stream needs it

    RELAXED<uint32_t> InfoFlags;
    DUPLICATED_INFORMATION Info;
    RELAXED<uint16_t> LinkCount;  // those not marked for deletion
    RELAXED<uint16_t> TotalLinks;
    RELAXED<int64_t> CurrentLastAccess;  // Info.LastAccessTime lags behind it

    // The links between files and shared descriptors change under VcbMutex.
    RELAXED<SHARED_SECURITY*> SharedSecurity;
    uint32_t SecurityShareCount;
    SHARED_SECURITY* ChildSharedSecurity;

    RELAXED<uint32_t> FcbDelayedCloseCount;
    FAST_MUTEX* FcbMutex;  // also the header mutex of every paged SCB of the file
};

inline bool NtfsIsDirectory(const FCB* Fcb) { return (Fcb->Info.FileAttributes & DUP_ATTRIBUTE_DIRECTORY) != 0; }

inline int64_t NtfsFileNumber(const FCB* Fcb) { return NtfsFullSegmentNumber(Fcb->FileReference); }

inline bool NtfsIsUserFile(const FCB* Fcb) { return NtfsFileNumber(Fcb) >= FIRST_USER_FILE_NUMBER; }

// A long name and its short partner are marked as a whole, through either of them.
inline bool LcbLinkIsDeleted(const LCB* Lcb) {
    return FlagOn(Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE) ||
           (FlagOn(Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS) &&
            FlagOn(Lcb->Fcb->FcbState, FCB_STATE_NAME_PAIR_DELETED));
}
