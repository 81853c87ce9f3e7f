// The SCB, one for each attribute stream in use, and the snapshot from which a failed request restores its sizes.
// Sizes and the fast-I/O state change under Header.FastMutex; the rest under the file's main resource.
#pragma once

#include "core/forward.h"
#include "core/records/handle.h"
#include "core/records/node.h"
#include "io/cachesup/eofadvance.h"
#include "ondisk/bitmpsup/context.h"
#include "ondisk/mcbsup/mcb.h"
#include "platform/base.h"
#include "platform/cache.h"
#include "platform/fsrtl.h"
#include "platform/io.h"
#include "platform/rtl.h"

struct MOVE_FILE_DATA;

constexpr uint32_t SCB_STATE_TRUNCATE_ON_CLEANUP = 0x1;
constexpr uint32_t SCB_STATE_DELETE_ON_CLOSE = 0x2;
constexpr uint32_t SCB_STATE_WRITE_SIZES_ON_CLEANUP = 0x4;
constexpr uint32_t SCB_STATE_ATTRIBUTE_RESIDENT = 0x8;
constexpr uint32_t SCB_STATE_UNNAMED_DATA = 0x10;
constexpr uint32_t SCB_STATE_HEADER_INITIALIZED = 0x20;
constexpr uint32_t SCB_STATE_NONPAGED_POOL = 0x40;
constexpr uint32_t SCB_STATE_UPDATE_SEQUENCE_PROTECTED = 0x80;
constexpr uint32_t SCB_STATE_ATTRIBUTE_DELETED = 0x100;
constexpr uint32_t SCB_STATE_FILE_SIZE_LOADED = 0x200;
constexpr uint32_t SCB_STATE_LOGGED_STREAM = 0x400;  // a page is written only after the log has reached its LSN
constexpr uint32_t SCB_STATE_ATTRIBUTE_CREATED = 0x800;
constexpr uint32_t SCB_STATE_DATA_ATTRIBUTE = 0x1000;
constexpr uint32_t SCB_STATE_CREATED_IN_REQUEST = 0x2000;
constexpr uint32_t SCB_STATE_RESTORED = 0x4000;  // a rollback runs, between the two passes over the snapshots
constexpr uint32_t SCB_STATE_NOTIFY_ADD_STREAM = 0x8000;
constexpr uint32_t SCB_STATE_NOTIFY_REMOVE_STREAM = 0x10000;
constexpr uint32_t SCB_STATE_NOTIFY_RESIZE_STREAM = 0x20000;
constexpr uint32_t SCB_STATE_NOTIFY_MODIFY_STREAM = 0x40000;
constexpr uint32_t SCB_STATE_TEMPORARY = 0x80000;
constexpr uint32_t SCB_STATE_COMPRESSED = 0x100000;
constexpr uint32_t SCB_STATE_COMPRESSION_CHANGING = 0x200000;
constexpr uint32_t SCB_STATE_DELAY_CLOSE = 0x400000;
constexpr uint32_t SCB_STATE_WRITE_ACCESS_SEEN = 0x800000;  // its reservation counts in the volume's
constexpr uint32_t SCB_STATE_CONVERTED_TO_NONRESIDENT = 0x1000000;
constexpr uint32_t SCB_STATE_VOLUME_DISMOUNTED = 0x8000000;

// A stream and its snapshot point at each other, so a stream has at most one.
struct SCB_SNAPSHOT {
    LIST_ENTRY SnapshotLinks;
    int64_t AllocationSize;
    bool Resident;
    bool AttributeDeleted;
    bool FileDeleted;
    int64_t FileSize;
    int64_t ValidDataLength;
    int64_t ValidDataOnDisk;
    int64_t TotalAllocated;

    // The clusters whose mapping the request changed; INT64_MAX and 0 while there are none.
    VCN LowestModifiedVcn;
    VCN HighestModifiedVcn;

    SCB* Scb;  // null once the stream is gone
};

struct NONPAGED_SCB {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    RELAXED<uint32_t> OpenAttributeTableIndex;  // 0 until the stream is first logged
    SECTION_OBJECT_POINTERS SegmentObject;
    VCB* Vcb;
    SECTION_OBJECT_POINTERS CompressedSegmentObject;
};

using STREAM_DEALLOCATED_RECORDS = LIST<DEALLOCATED_RECORDS, LINK_AT<offsetof(DEALLOCATED_RECORDS, StreamLinks)>>;

struct SCB_DATA {
    RELAXED<int64_t> TotalReserved;  // bytes set aside for compressed writes; under VcbMutex
    OPLOCK Oplock;
    RELAXED<FILE_LOCK*> FileLock;  // made by the first lock request
    RTL_BITMAP* ReservedBitMap;    // a bit for each reserved compression unit, in one pool block; under VcbMutex
};

struct SCB_INDEX {
    STREAM_DEALLOCATED_RECORDS DeallocatedRecordsQueue;
    LIST<LCB, LINK_AT<offsetof(LCB, ScbLinks)>> LcbQueue;  // the links of its children
    RECORD_ALLOCATION_CONTEXT RecordAllocationContext;
    RTL_SPLAY_LINKS* ExactCasePrefixRoot;
    RTL_SPLAY_LINKS* IgnoreCasePrefixRoot;
    UNICODE_STRING NormalizedName;  // the full path in long names, built on demand
    RELAXED<uint32_t> BytesPerIndexBuffer;
    RELAXED<uint8_t> ClustersPerIndexBuffer;
    RELAXED<uint8_t> IndexBlockShift;
    bool AllocationInitialized;
    bool ChangeInProgress;  // a cursor depends on the shape of the tree, so the root must not be pushed
    uint32_t ChangeCount;   // moves on whenever an index buffer is freed
    RELAXED<uint16_t> LookupStackDepth;
    RELAXED<uint32_t> CollationRule;
    RELAXED<uint32_t> AttributeBeingIndexed;
};

// All but ReservedIndex describe what the request in progress has done, so that its failure can be undone.
struct SCB_MFT {
    STREAM_DEALLOCATED_RECORDS DeallocatedRecordsQueue;
    LARGE_MCB AddedClusters;
    LARGE_MCB RemovedClusters;
    int32_t FreeRecordChange;
    int32_t HoleRecordChange;
    uint32_t ReservedIndex;
};

struct SCB {
    FSRTL_ADVANCED_FCB_HEADER Header;

    LIST_ENTRY FcbLinks;
    FCB* Fcb;
    VCB* Vcb;
    RELAXED<uint32_t> ScbState;

    RELAXED<uint32_t> NonCachedCleanupCount;
    RELAXED<uint32_t> CleanupCount;  // handles
    RELAXED<uint32_t> CloseCount;    // file objects
    SHARE_ACCESS ShareAccess;

    RELAXED<uint32_t> AttributeTypeCode;  // 0 once a rollback has taken the attribute away
    UNICODE_STRING AttributeName;         // ends in a NUL beyond its Length

    RELAXED<FILE_OBJECT*> FileObject;      // the internal stream
    RELAXED<KTHREAD*> LazyWriteThread[2];  // of the normal and the compressed view
    NONPAGED_SCB* NonpagedScb;

    NTFS_MCB Mcb;
    NTFS_MCB_STORAGE McbArray;

    RELAXED<uint32_t> CompressionUnit;  // in bytes; 0 when not compressed
    RELAXED<uint16_t> AttributeFlags;
    RELAXED<uint8_t> CompressionUnitShift;

    RELAXED<int64_t> ValidDataOnDisk;
    RELAXED<int64_t> TotalAllocated;  // under VcbMutex

    LIST<EOF_WAIT_BLOCK, LINK_AT<offsetof(EOF_WAIT_BLOCK, EofWaitLinks)>> EofWaitQueue;
    RELAXED<MOVE_FILE_DATA*> MoveFileTarget;
    RELAXED<SCB_SNAPSHOT*> ScbSnapshot;

    // Chosen by the node type code. Only that form may be touched.
    union {
        SCB_DATA Data;
        SCB_INDEX Index;
        SCB_MFT Mft;
    } ScbType;
};

inline bool NtfsIsDataScb(const SCB* Scb) { return NodeType(Scb) == NTFS_NTC_SCB_DATA; }

inline bool NtfsIsIndexScb(const SCB* Scb) {
    return NodeType(Scb) == NTFS_NTC_SCB_INDEX || NodeType(Scb) == NTFS_NTC_SCB_ROOT_INDEX;
}

inline bool NtfsHasNormalizedName(const SCB* Scb) { return Scb->ScbType.Index.NormalizedName.Length != 0; }

// Only an index and the MFT have one.
inline STREAM_DEALLOCATED_RECORDS& NtfsDeallocatedRecordsQueue(SCB* Scb) {
    return NtfsIsIndexScb(Scb) ? Scb->ScbType.Index.DeallocatedRecordsQueue : Scb->ScbType.Mft.DeallocatedRecordsQueue;
}
