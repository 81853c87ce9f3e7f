// The VCB, one for each mounted volume, and the device object that holds it. Geometry is fixed once the mount is done.
#pragma once

#include <array>

#include "core/forward.h"
#include "core/records/request.h"
#include "logging/tables.h"
#include "ondisk/bitmpsup/context.h"
#include "platform/executive.h"
#include "platform/fsrtl.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/rtl.h"

struct ATTRIBUTE_DEFINITION;

constexpr uint32_t VCB_STATE_VOLUME_MOUNTED = 0x1;
constexpr uint32_t VCB_STATE_LOCKED = 0x2;
constexpr uint32_t VCB_STATE_REMOVABLE_MEDIA = 0x4;
constexpr uint32_t VCB_STATE_VOLUME_DIRTY = 0x8;  // the dirty bit on the disk is known to be set
constexpr uint32_t VCB_STATE_RESTART_IN_PROGRESS = 0x10;
constexpr uint32_t VCB_STATE_SHUTDOWN = 0x20;
constexpr uint32_t VCB_STATE_NO_SECONDARY_AVAILABLE = 0x40;
constexpr uint32_t VCB_STATE_RECOUNT_FREE_CLUSTERS = 0x80;
constexpr uint32_t VCB_STATE_FLUSHED_FOR_DISMOUNT = 0x200;
constexpr uint32_t VCB_STATE_DETACHED_VPB = 0x400;  // the VPB is the VCB's to free
constexpr uint32_t VCB_STATE_DISMOUNTED = 0x800;    // waits to be deleted
constexpr uint32_t VCB_STATE_VALID_LOG_HANDLE = 0x1000;
constexpr uint32_t VCB_STATE_DELETE_IN_PROGRESS = 0x2000;
constexpr uint32_t VCB_STATE_MFT_ZONE_REDUCED = 0x4000;
constexpr uint32_t VCB_STATE_LOCKED_BY_FSCTL = 0x10000;
constexpr uint32_t VCB_STATE_HAS_PAGING_FILE = 0x20000;
constexpr uint32_t VCB_STATE_DIRTY_MARK_OWED = 0x40000;  // the dirty bit is due, and could not be set

// MftReserveFlags
constexpr uint32_t VCB_MFT_RESERVE_HELD = 0x1;
constexpr uint32_t VCB_MFT_EXTENSION_IN_RECORD_15 = 0x2;

// MftDefragState
constexpr uint32_t VCB_MFT_DEFRAG_ENABLED = 0x1;
constexpr uint32_t VCB_MFT_DEFRAG_ACTIVE = 0x2;
constexpr uint32_t VCB_MFT_DEFRAG_OVER_THRESHOLD = 0x4;
constexpr uint32_t VCB_MFT_DEFRAG_QUEUED = 0x8;
constexpr uint32_t VCB_MFT_DEFRAG_MAPPING_FULL = 0x10;

// CheckpointFlags
constexpr uint32_t VCB_LOG_FULL_CHECKPOINT_POSTED = 0x1;
constexpr uint32_t VCB_CHECKPOINT_IN_PROGRESS = 0x2;
constexpr uint32_t VCB_LAST_CHECKPOINT_CLEAN = 0x4;

// One processor's counters. Callers are handed the array of them as it stands.
struct VOLUME_STATISTICS {
    FILESYSTEM_STATISTICS Common;
    NTFS_STATISTICS Ntfs;
};
static_assert(offsetof(VOLUME_STATISTICS, Ntfs) == 52 && sizeof(VOLUME_STATISTICS) == 252);

struct VCB {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    DEVICE_OBJECT* TargetDeviceObject;
    LIST_ENTRY VcbLinks;  // under NtfsData.Resource

    // The system streams. They change under Resource, held exclusive.
    SCB* MftScb;
    SCB* Mft2Scb;
    SCB* LogFileScb;
    SCB* VolumeDasdScb;
    SCB* RootIndexScb;
    SCB* BitmapScb;
    SCB* AttributeDefTableScb;
    SCB* UpcaseTableScb;
    SCB* BadClusterScb;
    SCB* SpareSystemScb;
    SCB* MftBitmapScb;
    FILE_OBJECT* LogFileObject;

    RELAXED<uint32_t> MftReserveFlags;  // under CheckpointMutex
    RELAXED<uint32_t> MftDefragState;   // under CheckpointMutex
    RELAXED<uint32_t> VcbState;
    VOLUME_STATISTICS* Statistics;  // one for each processor

    RELAXED<uint32_t> CleanupCount;  // handles
    RELAXED<uint32_t> CloseCount;    // file objects, of which the next two are parts
    RELAXED<uint32_t> ReadOnlyCloseCount;
    RELAXED<uint32_t> SystemFileCloseCount;

    int64_t TotalClusters;
    RELAXED<int64_t> FreeClusters;
    RELAXED<int64_t> DeallocatedClusters;  // freed, but not to be reused before a checkpoint
    RELAXED<int64_t> TotalReserved;        // for compressed writes; under VcbMutex

    // Under the bitmap file's resource.
    LARGE_MCB FreeRunCache;
    uint32_t FreeRunCacheMaximum;
    uint32_t FreeRunCacheTrimTarget;
    LCN ClusterAllocationHint;

    LCB* RootLcb;
    VPB* Vpb;

    uint32_t NonresidentThreshold;
    uint32_t DefaultBlocksPerIndexBuffer;
    uint32_t DefaultBytesPerIndexBuffer;
    uint32_t BytesPerSector;
    uint32_t BytesPerCluster;
    uint32_t BytesPerFileRecordSegment;
    uint32_t ClustersPerFileRecordSegment;
    uint32_t FileRecordsPerCluster;
    LCN MftStartLcn;
    LCN Mft2StartLcn;
    int64_t NumberSectors;
    int64_t VolumeSerialNumber;

    // The times of the volume file, by which a removable medium is recognised.
    int64_t VolumeCreationTime;
    int64_t VolumeLastModificationTime;
    int64_t VolumeLastChangeTime;
    int64_t VolumeLastAccessTime;

    uint32_t ClusterMask;
    uint32_t InverseClusterMask;
    uint32_t ClusterShift;
    uint32_t MftShift;
    uint32_t MftToClusterShift;
    uint32_t ClustersPerPage;
    uint32_t MftRecordReserve;
    uint32_t MftMappingReserve;

    FAST_MUTEX FcbTableMutex;      // FcbTable and every FCB's ReferenceCount
    FAST_MUTEX VcbMutex;           // cluster counters, reservations and shared descriptors
    FAST_MUTEX CheckpointMutex;    // the checkpoint and MFT flags, and the MFT's record counts
    KEVENT CheckpointNotifyEvent;  // signalled while no checkpoint runs
    RELAXED<uint32_t> CheckpointFlags;

    uint16_t AttributeFlagsMask;
    uint32_t MftHoleGranularity;
    RELAXED<uint32_t> MftFreeRecords;
    RELAXED<uint32_t> MftHoleRecords;
    void* LogHandle;
    uint32_t MftHoleMask;
    uint32_t MftHoleInverseMask;
    uint32_t MftClustersPerHole;
    uint32_t MftHoleClusterMask;
    uint32_t MftHoleClusterInverseMask;

    RELAXED<LSN> LastRestartAreaLsn;
    RESTART_TABLE_HOLDER OpenAttributeTable;
    RELAXED<LSN> LastBaseLsn;
    RESTART_TABLE_HOLDER TransactionTable;
    RELAXED<LSN> LastCheckpointEndLsn;

    UNICODE_STRING DeviceName;
    char16_t* UpcaseTable;     // may be NtfsData.SharedUpcaseTable
    uint32_t UpcaseTableSize;  // in characters

    RTL_GENERIC_TABLE FcbTable;
    NOTIFY_LIST DirNotifyList;
    NOTIFY_SYNC* NotifySync;
    FILE_OBJECT* VolumeLockFileObject;

    // Under the bitmap file's resource. The two lists change places at a checkpoint.
    RELAXED<LCN> MftZoneStart;
    RELAXED<LCN> MftZoneEnd;
    DEALLOCATED_CLUSTERS* PriorDeallocatedClusters;
    DEALLOCATED_CLUSTERS* ActiveDeallocatedClusters;
    DEALLOCATED_CLUSTERS DeallocatedClusterLists[2];

    RECORD_ALLOCATION_CONTEXT MftRecordAllocationContext;
    ERESOURCE Resource;
    const ATTRIBUTE_DEFINITION* AttributeDefinitions;
    uint32_t LogHeaderReservation;
    RELAXED<uint32_t> NotifyCount;
    TUNNEL Tunnel;
};

// The slots of the system files' streams, in the order in which the files are locked. Any may be empty.
inline constexpr std::array NtfsSystemScbSlots{
    &VCB::SpareSystemScb, &VCB::BadClusterScb, &VCB::UpcaseTableScb, &VCB::AttributeDefTableScb,
    &VCB::BitmapScb,      &VCB::RootIndexScb,  &VCB::VolumeDasdScb,  &VCB::LogFileScb,
    &VCB::Mft2Scb,        &VCB::MftScb};

// Everything after DeviceObject is the device extension.
struct VOLUME_DEVICE_OBJECT {
    DEVICE_OBJECT DeviceObject;

    // Under OverflowQueueSpinLock.
    uint32_t PostedRequestCount;  // the workers that serve this volume now
    uint32_t OverflowQueueCount;
    IRP_CONTEXT_LIST OverflowQueue;  // posted requests that wait for one of them
    KSPIN_LOCK OverflowQueueSpinLock;

    VCB Vcb;
};

inline VOLUME_DEVICE_OBJECT* NtfsVolumeDevice(DEVICE_OBJECT* DeviceObject) {
    return reinterpret_cast<VOLUME_DEVICE_OBJECT*>(DeviceObject);
}

inline VOLUME_DEVICE_OBJECT* NtfsVolumeDevice(VCB* Vcb) {
    return reinterpret_cast<VOLUME_DEVICE_OBJECT*>(reinterpret_cast<uint8_t*>(Vcb) -
                                                   offsetof(VOLUME_DEVICE_OBJECT, Vcb));
}

inline bool NtfsIsVolumeMounted(const VCB* Vcb) { return FlagOn(Vcb->VcbState, VCB_STATE_VOLUME_MOUNTED); }

inline VOLUME_STATISTICS* NtfsProcessorStatistics(const VCB* Vcb) {
    return &Vcb->Statistics[KeGetCurrentProcessorNumber()];
}

// Conversions between bytes and clusters. ClustersFromBytes and ClusterAlign round up.

inline int64_t BytesFromClusters(const VCB* Vcb, int64_t Clusters) { return Clusters << Vcb->ClusterShift; }

inline int64_t ClustersFromBytesTruncate(const VCB* Vcb, int64_t Bytes) { return Bytes >> Vcb->ClusterShift; }

inline uint32_t ClusterOffset(const VCB* Vcb, int64_t Bytes) { return static_cast<uint32_t>(Bytes) & Vcb->ClusterMask; }

inline int64_t ClustersFromBytes(const VCB* Vcb, int64_t Bytes) {
    return ClustersFromBytesTruncate(Vcb, Bytes) + (ClusterOffset(Vcb, Bytes) != 0 ? 1 : 0);
}

inline int64_t ClusterAlign(const VCB* Vcb, int64_t Bytes) {
    return BytesFromClusters(Vcb, ClustersFromBytes(Vcb, Bytes));
}
