// What a request carries: its IRP_CONTEXT, and its thread's TOP_LEVEL_CONTEXT. Each belongs to one thread at a time.
#pragma once

#include "core/forward.h"
#include "core/records/file.h"
#include "core/records/stream.h"
#include "platform/executive.h"
#include "platform/io.h"

struct CREATE_NAME_CONTEXT;
struct NTFS_IO_CONTEXT;
struct SECURITY_SUBJECT_CONTEXT;

// Lives on the stack of the routine through which the thread entered, and stands as the thread's top-level IRP.
struct TOP_LEVEL_CONTEXT {
    bool IsTopLevel;  // nothing is held further up, so the request may be retried or posted
    bool NestedInNtfs;
    bool StackOverflowRead;  // this thread serves a read for another, which holds the file on its behalf
    uint32_t Signature;
    int64_t HotFixVbo;
    SCB* HotFixScb;
    void* PreviousTopLevel;
    IRP_CONTEXT* TopLevelIrpContext;  // null before the request has a context, and after it has given it away
};

constexpr uint32_t IRP_CONTEXT_FLAG_REPEATED_LOG_FULL = 0x1;
constexpr uint32_t IRP_CONTEXT_FLAG_WROTE_LOG = 0x2;
constexpr uint32_t IRP_CONTEXT_FLAG_WAIT = 0x4;
constexpr uint32_t IRP_CONTEXT_FLAG_WRITE_THROUGH = 0x8;
constexpr uint32_t IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED = 0x10;
constexpr uint32_t IRP_CONTEXT_FLAG_WRITE_RETRIED = 0x20;
constexpr uint32_t IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT = 0x40;
constexpr uint32_t IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT = 0x80;
constexpr uint32_t IRP_CONTEXT_FLAG_TOOK_MFT_RECORD_15 = 0x100;
constexpr uint32_t IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE = 0x200;
constexpr uint32_t IRP_CONTEXT_FLAG_IN_FSP = 0x400;     // runs in a worker thread
constexpr uint32_t IRP_CONTEXT_FLAG_OWN_RAISE = 0x800;  // the status in flight is already in ExceptionStatus
constexpr uint32_t IRP_CONTEXT_FLAG_TEARING_DOWN = 0x1000;
constexpr uint32_t IRP_CONTEXT_FLAG_VCB_EXCLUSIVE = 0x2000;
constexpr uint32_t IRP_CONTEXT_FLAG_SELF_REQUEST = 0x4000;  // a request sent from this one is top level itself
constexpr uint32_t IRP_CONTEXT_FLAG_KEEP_CONTEXT = 0x8000;  // completion resets the context instead of freeing it
constexpr uint32_t IRP_CONTEXT_FLAG_FROM_HOT_FIX = 0x10000;
constexpr uint32_t IRP_CONTEXT_FLAG_POST_ON_RETRY = 0x20000;
constexpr uint32_t IRP_CONTEXT_FLAG_WRITE_SEEN = 0x40000;
constexpr uint32_t IRP_CONTEXT_FLAG_FREE_CLUSTERS_CHANGED = 0x80000;
constexpr uint32_t IRP_CONTEXT_FLAG_VOLUME_OPEN = 0x100000;
constexpr uint32_t IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE = 0x200000;
constexpr uint32_t IRP_CONTEXT_FLAG_DELETING = 0x400000;  // may spend the clusters held back for deletions
constexpr uint32_t IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM = 0x40000000;
constexpr uint32_t IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE = 0x80000000;
constexpr uint32_t IRP_CONTEXT_FLAG_CLOSE_NO_ACCESS = 0x80000000;  // the same bit, while a close is queued

// A close that waits on one of the close lists.
struct QUEUED_CLOSE {
    SCB* Scb;
    CCB* Ccb;
    TYPE_OF_OPEN TypeOfOpen;
    void* NameBuffer;  // taken over from the file object, since the CCB may still describe it
};

// A bad cluster that waits to be replaced.
struct QUEUED_HOT_FIX {
    FILE_OBJECT* FileObject;  // referenced
    int64_t HotFixVbo;
    int64_t Lbo;
    uint32_t ByteCount;
    IRP* DelayedIrp;  // to be completed afterwards, or null
};

struct IRP_CONTEXT {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    uint32_t Flags;
    NTSTATUS ExceptionStatus;  // the first failure, that of a nested request included
    uint32_t TransactionId;    // 0 while no transaction is open
    VCB* Vcb;                  // null for a mount until it has made one, and once the volume is deleted
    IRP_CONTEXT* TopLevelIrpContext;

    union {
        NTFS_IO_CONTEXT* IoContext;                // read and write
        SECURITY_SUBJECT_CONTEXT* SubjectContext;  // set information
        CREATE_NAME_CONTEXT* CreateNameContext;    // create
    } RequestExtension;

    IRP* RequestIrp;  // null in a request that the driver makes for itself
    uint8_t MajorFunction;
    uint8_t MinorFunction;

    // Streams held until the request ends. While there is only one, the array is FirstSharedScb.
    uint16_t SharedScbCapacity;
    SCB** SharedScbArray;
    SCB* FirstSharedScb;

    LIST<FCB, LINK_AT<offsetof(FCB, ExclusiveFcbLinks)>> ExclusiveFcbQueue;
    LIST<DEALLOCATED_RECORDS, LINK_AT<offsetof(DEALLOCATED_RECORDS, RequestLinks)>> DeallocatedRecordsQueue;
    int64_t FreedClusters;  // since the last commit

    // Transactions committed that had changed something. A retry keeps the count: it cannot take them back.
    uint32_t CommittedTransactions;

    LIST<SCB_SNAPSHOT, LINK_AT<offsetof(SCB_SNAPSHOT, SnapshotLinks)>> SnapshotQueue;
    SCB_SNAPSHOT Snapshot;  // spares most requests an allocation

    LSN LastRestartAreaLsn;  // the volume's when the log was found full, else 0
    WORK_QUEUE_ITEM WorkItem;
    LIST_ENTRY QueueLinks;  // in a volume's overflow queue or a close list
    int64_t FreeClusterDelta;

    // Either the FCB whose paging resource is held exclusive, or the SCB whose end-of-file advance is owned.
    void* FcbWithPagingExclusive;
    DEVICE_OBJECT* FileObjectDevice;

    union {
        QUEUED_CLOSE QueuedClose;
        QUEUED_HOT_FIX HotFix;
    };
};

using IRP_CONTEXT_LIST = LIST<IRP_CONTEXT, LINK_AT<offsetof(IRP_CONTEXT, QueueLinks)>>;

inline bool NtfsCanWait(const IRP_CONTEXT* IrpContext) { return FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT); }
