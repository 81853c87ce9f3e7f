// What the driver keeps for all volumes. It is built at start-up and never torn down.
#pragma once

#include "core/records/request.h"
#include "core/records/volume.h"
#include "platform/cache.h"
#include "platform/executive.h"
#include "platform/kernel.h"

constexpr uint8_t NTFS_FLAGS_SMALL_SYSTEM = 0x01;
constexpr uint8_t NTFS_FLAGS_MEDIUM_SYSTEM = 0x02;
constexpr uint8_t NTFS_FLAGS_LARGE_SYSTEM = 0x04;
constexpr uint8_t NTFS_FLAGS_CREATE_8DOT3_NAMES = 0x10;
constexpr uint8_t NTFS_FLAGS_ALLOW_EXTENDED_CHAR = 0x20;
constexpr uint8_t NTFS_FLAGS_DISABLE_LAST_ACCESS = 0x40;

constexpr uint8_t FCB_TABLE_NODE_CACHE_SIZE = 8;

// Never freed. Entries in use come first in their list.
struct READ_AHEAD_THREAD {
    LIST_ENTRY Links;
    KTHREAD* Thread;  // null when the entry is free
};

struct NTFS_DATA {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* FileSystemDeviceObject;

    LIST<VCB, LINK_AT<offsetof(VCB, VcbLinks)>> VcbQueue;  // under Resource
    ERESOURCE Resource;

    // The close lists, under GlobalSpinLock.
    IRP_CONTEXT_LIST AsyncCloseList;
    bool CloseWorkerActive;
    bool DelayedCloseOverLimit;
    RELAXED<uint32_t> AsyncCloseCount;
    KPROCESS* DriverProcess;
    RELAXED<uint32_t> DelayedCloseCount;
    IRP_CONTEXT_LIST DelayedCloseList;
    WORK_QUEUE_ITEM CloseWorkItem;

    KSPIN_LOCK GlobalSpinLock;

    // Two stacks of spare blocks, under GlobalSpinLock.
    uint8_t FcbTableNodeCacheCount;
    void* FcbTableNodeCache[FCB_TABLE_NODE_CACHE_SIZE];
    RELAXED<uint32_t> EresourceCacheCount;
    uint32_t EresourceCacheCapacity;
    uint32_t EresourceCacheMisses;
    ERESOURCE** EresourceCache;

    CACHE_MANAGER_CALLBACKS CacheManagerCallbacks;

    KDPC CheckpointDpc;
    KTIMER CheckpointTimer;
    WORK_QUEUE_ITEM CheckpointWorkItem;
    RELAXED<uint32_t> CheckpointTimerIdle;  // 1 while the timer is not armed

    uint8_t Flags;
    LIST<READ_AHEAD_THREAD, LINK_AT<offsetof(READ_AHEAD_THREAD, Links)>> ReadAheadThreads;  // under GlobalSpinLock

    // The first volume's upcase table, which later ones share if theirs is the same. Set under Resource.
    char16_t* SharedUpcaseTable;
    uint32_t SharedUpcaseTableSize;  // in characters

    void* DefaultDescriptor;
    uint32_t DefaultDescriptorLength;
};

extern NTFS_DATA NtfsData;

// A last-access time reaches the disk by itself only when it has moved by more than this: an hour.
constexpr int64_t NtfsLastAccessUpdateInterval = 36'000'000'000;

// The name of a directory's index, and the name of a stream that has none.
inline constexpr char16_t NtfsFileNameIndexText[] = u"$I30";
inline constexpr UNICODE_STRING NtfsFileNameIndex = CountedString(NtfsFileNameIndexText);
inline constexpr UNICODE_STRING NtfsEmptyString{};

extern uint32_t MaxDelayedCloseCount;
extern uint32_t MinDelayedCloseCount;

// Allocating from any of these raises when pool runs out.
extern LOOKASIDE_LIST NtfsFileLockLookasideList;
extern LOOKASIDE_LIST NtfsIoContextLookasideList;
extern LOOKASIDE_LIST NtfsIrpContextLookasideList;
extern LOOKASIDE_LIST NtfsKeventLookasideList;
extern LOOKASIDE_LIST NtfsScbNonpagedLookasideList;
extern LOOKASIDE_LIST NtfsScbSnapshotLookasideList;
extern LOOKASIDE_LIST NtfsCcbIndexLookasideList;
extern LOOKASIDE_LIST NtfsCcbDataLookasideList;
extern LOOKASIDE_LIST NtfsDeallocatedRecordsLookasideList;
extern LOOKASIDE_LIST NtfsBitmapPageLookasideList;  // of BYTES_PER_BITMAP_PAGE
extern LOOKASIDE_LIST NtfsFcbDataLookasideList;
extern LOOKASIDE_LIST NtfsFcbIndexLookasideList;
extern LOOKASIDE_LIST NtfsIndexContextLookasideList;
extern LOOKASIDE_LIST NtfsLcbLookasideList;
extern LOOKASIDE_LIST NtfsRecordsToDeleteLookasideList;
extern LOOKASIDE_LIST NtfsScbDataLookasideList;

inline bool NtfsIsFileSystemDevice(const DEVICE_OBJECT* DeviceObject) {
    return DeviceObject == NtfsData.FileSystemDeviceObject;
}

inline bool NtfsHasQueuedCloses() { return NtfsData.AsyncCloseCount != 0 || NtfsData.DelayedCloseCount != 0; }
