// Mounting a volume. Every failure is raised, and takes down all that the mount has built: at most a dismounted VCB
// stays behind, until its last file object closes or a later mount reaps it. A failure that must leave the disk
// untouched is raised directly, since NtfsRaiseStatus would mark the volume dirty.
#include "volume/mount/mount.h"

#include <bit>

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/vcb.h"
#include "core/switches.h"
#include "core/verfysup/dirty.h"
#include "core/verfysup/dismount.h"
#include "io/cachesup/streams.h"
#include "lfs/lfs.h"
#include "logging/logsup/checkpoint.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "logging/restrsup/restart.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/bitmpsup/clusters.h"
#include "ondisk/bitmpsup/mftreserve.h"
#include "ondisk/layout/attrdef.h"
#include "volume/mount/boot.h"
#include "volume/mount/mft.h"
#include "volume/mount/systemfiles.h"
#include "volume/pool.h"

namespace {

// Mounts a volume in stages, each of which relies on what the one before has established: the boot
// sector gives the geometry, the geometry gives the first MFT records, and these give the version
// and the log. Restart then replays the log, and what is opened afterwards is read from the
// repaired metadata. MOUNT travels through the stages and notes what would have to be undone.
// EndMount runs after success and failure alike, and either releases the files or dismounts the
// volume. The global resource is held around this, apart from a gap while a stale volume is
// deleted.
constexpr int64_t MIN_PARTITION_SECTORS = 17;

// Older volumes of the same major version are upgraded to this one. Those of the later one are used as they are.
constexpr uint8_t OWN_MAJOR_VERSION = 1;
constexpr uint8_t OWN_MINOR_VERSION = 2;
constexpr uint8_t LATER_MAJOR_VERSION = 3;

// The members with initializers record how far the mount has come. The cleanup goes by them, so
// each has to be set before the step that it covers can raise.
struct MOUNT {
    IRP_CONTEXT* IrpContext;
    VPB* Vpb;
    DEVICE_OBJECT* TargetDevice;

    VCB* Vcb = nullptr;  // held exclusive
    SCB* BootScb = nullptr;
    bool UpgradeVersion = false;
    bool RestartAttributesOpen = false;
    // The log survives a failure unless FailRestart decides otherwise.
    LOG_ENDING LogAfterFailure = KeepLog;
};

// A VCB that still counts a file object is left alone, because the last close will take it down.
bool IsStale(const VCB* Vcb) {
    return !NtfsIsVolumeMounted(Vcb) && Vcb->CloseCount == 0 && FlagOn(Vcb->VcbState, VCB_STATE_DISMOUNTED) &&
           Vcb->LogFileObject != nullptr;
}

// Deletes one dismounted volume whose last reference went without the driver hearing of it.
void ReapStaleVolume(IRP_CONTEXT* IrpContext) {
    for (VCB* const Vcb : NtfsData.VcbQueue) {
        if (!IsStale(Vcb)) continue;
        NtfsAcquireExclusiveVcb(IrpContext, Vcb);
        // The flag is tested again under the VCB's resource, since IsStale looked at the VCB
        // without it.
        if (FlagOn(Vcb->VcbState, VCB_STATE_DELETE_IN_PROGRESS)) {
            NtfsReleaseVcb(IrpContext, Vcb);
            continue;
        }

        // The queue may change while the global resource is released, so the loop cannot go on
        // from here and one volume is the limit. A failure concerns the other volume and must not
        // end this mount. The resource is taken again because the caller's hold will release it.
        NtfsReleaseGlobal(IrpContext);
        NtfsIgnoreFailure(IrpContext, [&] { NtfsReleaseVcbAndTryDelete(IrpContext, Vcb, IRP_MJ_CLOSE); });
        NtfsAcquireExclusiveGlobal(IrpContext);
        return;
    }
}

void CreateVolumeDevice(MOUNT& Mount) {
    DEVICE_OBJECT* Device;
    // IoCreateDevice adds the size of a DEVICE_OBJECT itself, so the extension is only what
    // VOLUME_DEVICE_OBJECT has beyond that.
    const NTSTATUS Status = IoCreateDevice(NtfsData.DriverObject, sizeof(VOLUME_DEVICE_OBJECT) - sizeof(DEVICE_OBJECT),
                                           nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, /*Exclusive=*/false, &Device);
    if (!NT_SUCCESS(Status)) ExRaiseStatus(Status);

    // Requests are passed on to the target device, so its stricter alignment applies here too, and
    // they need one stack location more than it does: a target with 3 makes this 4.
    Device->AlignmentRequirement = Max(Device->AlignmentRequirement, Mount.TargetDevice->AlignmentRequirement);
    Device->StackSize = static_cast<int8_t>(Mount.TargetDevice->StackSize + 1);
    // The I/O manager clears this flag only for devices made during DriverEntry, and it refuses
    // opens while the flag is set.
    ClearFlag(Device->Flags, DO_DEVICE_INITIALIZING);

    VOLUME_DEVICE_OBJECT* const Volume = NtfsVolumeDevice(Device);
    Volume->OverflowQueue.Initialize();
    // From here on EndMount has a volume to take down.
    Mount.Vcb = Mount.IrpContext->Vcb = &Volume->Vcb;
    Mount.Vpb->DeviceObject = Device;

    // Even a VCB that could not be finished is in the queue, and is taken down like any other.
    const ScopeExit Hold([&] { ExAcquireResourceExclusiveLite(&Mount.Vcb->Resource, true); });
    // The resource is taken when the scope ends, whether this call returns or raises, because
    // EndMount releases it on both paths.
    NtfsInitializeVcb(Mount.IrpContext, Mount.Vcb, Mount.TargetDevice, Mount.Vpb);
}

void RecogniseVolume(MOUNT& Mount) {
    IRP_CONTEXT* const IrpContext = Mount.IrpContext;
    VCB* const Vcb = Mount.Vcb;

    DISK_GEOMETRY Geometry{};
    PARTITION_INFORMATION Partition{};
    const bool WriteProtected = NtfsQueryDiskParameters(IrpContext, Mount.TargetDevice, &Geometry, &Partition);
    // A sector size of zero has no bit set and is refused here as well, before anything is divided
    // into sectors.
    if (Geometry.BytesPerSector > PAGE_SIZE || !std::has_single_bit(Geometry.BytesPerSector))
        ExRaiseStatus(STATUS_BAD_DEVICE_TYPE);

    NtfsSetProvisionalGeometry(Vcb, Geometry.BytesPerSector, Partition.PartitionLength);
    if (Vcb->NumberSectors < MIN_PARTITION_SECTORS || Vcb->BytesPerSector < sizeof(PACKED_BOOT_SECTOR))
        ExRaiseStatus(STATUS_UNRECOGNIZED_VOLUME);
    NtfsVolumeDevice(Vcb)->DeviceObject.SectorSize = static_cast<uint16_t>(Vcb->BytesPerSector);

    PINNED Map;
    PACKED_BOOT_SECTOR* BootSector;
    // The stream goes straight into MOUNT, so that a raise in here still leaves it to be deleted.
    // The mapping ends with this function, before the stream is closed.
    NtfsReadBootSector(IrpContext, Vcb, &Mount.BootScb, &Map, &BootSector);
    if (!NtfsIsBootSectorNtfs(BootSector, Vcb)) ExRaiseStatus(STATUS_UNRECOGNIZED_VOLUME);
    // Tested only after the sector was recognised: a protected disk of another format has to end
    // as unrecognized, so that the I/O manager offers it to the next file system.
    if (WriteProtected) ExRaiseStatus(STATUS_MEDIA_WRITE_PROTECTED);
    NtfsSetVolumeGeometry(Vcb, BootSector);

    NtfsInitializeRestartTable(sizeof(OPEN_ATTRIBUTE_ENTRY), INITIAL_OPEN_ATTRIBUTE_ENTRIES, &Vcb->OpenAttributeTable);
    NtfsInitializeRestartTable(sizeof(TRANSACTION_ENTRY), INITIAL_TRANSACTION_ENTRIES, &Vcb->TransactionTable);
}

void EnableMftDefragIfSwitchedOn(VCB* Vcb) {
    // MftDefragState is changed under this mutex, as in TakeFirstCheckpoint.
    const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    if (NtfsMftDefragSwitch) SetFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ENABLED);
}

void CheckVersion(MOUNT& Mount, const VOLUME_INFORMATION& Volume) {
    if (Volume.MajorVersion != OWN_MAJOR_VERSION && Volume.MajorVersion != LATER_MAJOR_VERSION)
        ExRaiseStatus(STATUS_WRONG_VOLUME);
    // Version 1.1 is upgraded, while 1.2 and any 3.x are used as they are. For a volume to be
    // upgraded, MFT defragmentation has to wait until BringVolumeUp has written the new version.
    Mount.UpgradeVersion = Volume.MajorVersion == OWN_MAJOR_VERSION && Volume.MinorVersion < OWN_MINOR_VERSION;
    if (!Mount.UpgradeVersion) EnableMftDefragIfSwitchedOn(Mount.Vcb);
}

void OpenLog(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    // The log file's record is among the first four, so the provisional run of the MFT is enough
    // to open it.
    NtfsOpenSystemFile(IrpContext, &Vcb->LogFileScb, Vcb, LOG_FILE_NUMBER, 0, $DATA, /*Logged=*/true);
    Vcb->LogFileObject = Vcb->LogFileScb->FileObject;
    CcSetAdditionalCacheAttributes(Vcb->LogFileObject, /*DisableReadAhead=*/true, /*DisableWriteBehind=*/true);
    NtfsPreloadAllocation(IrpContext, Vcb->LogFileScb, 0, MAXLONGLONG);

    // Restart has to see the records as the disk has them.
    CcPurgeCacheSection(&Vcb->MftScb->NonpagedScb->SegmentObject);

    // Set before the log is started, and cleared by Restart once the replayed records have been
    // flushed.
    SetFlag(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
    NtfsStartLogFile(Vcb->LogFileScb, Vcb);
    // Keeps the write-ahead rule: before the cache manager writes a changed page of these files,
    // it has the log flushed up to that page's LSN. The log handle has to exist by now.
    for (const SCB* const Scb : {Vcb->MftScb, Vcb->Mft2Scb})
        CcSetLogHandleForFile(Scb->FileObject, Vcb->LogHandle, LfsFlushToLsn);
}

// Unless another attempt may succeed, the volume is in no known state, so the dirty bit goes to the disk now. The log
// is then given up, so that the volume can be mounted at all, but only once that bit tells of the loss.
[[noreturn]] void FailRestart(MOUNT& Mount) {
    IRP_CONTEXT* const IrpContext = Mount.IrpContext;
    VCB* const Vcb = Mount.Vcb;
    // Saved first, because the calls below clear or replace the status in the request.
    const NTSTATUS Status = IrpContext->ExceptionStatus;
    NtfsClearException(IrpContext);
    // LogAfterFailure stays KeepLog on this path, so the next attempt finds the log to replay.
    if (LfsIsTransientFailure(Status)) {
        NtfsAbandonRestart(Vcb);
        ExRaiseStatus(Status);
    }
    const NTSTATUS Marked =
        NtfsIgnoreFailure(IrpContext, [&] { NtfsCaptureVolumeTimes(IrpContext, Vcb, /*MarkDirty=*/true); });

    // Flushes the volume file's record alone. It is record 3, so with 1 KB records this is 1024
    // bytes at offset 3072.
    const int64_t Offset = int64_t{VOLUME_DASD_NUMBER} << Vcb->MftShift;
    const NTSTATUS Flushed =
        CcFlushCache(&Vcb->MftScb->NonpagedScb->SegmentObject, &Offset, Vcb->BytesPerFileRecordSegment);
    // If either step failed, the dirty bit may not be on the disk, and the log stays as the one
    // sign that work was lost.
    if (NT_SUCCESS(Marked) && NT_SUCCESS(Flushed)) Mount.LogAfterFailure = DiscardLog;
    // The attempts above may have left a status of their own, but the mount fails with the one
    // that stopped restart.
    NtfsClearException(IrpContext);
    ExRaiseStatus(Status);
}

// Returns whether there was anything to redo or undo.
bool Restart(MOUNT& Mount) {
    IRP_CONTEXT* const IrpContext = Mount.IrpContext;
    VCB* const Vcb = Mount.Vcb;

    // Set before restart begins, so that attributes opened by a restart that fails halfway are
    // closed as well.
    Mount.RestartAttributesOpen = true;
    // FailRestart does not return, so a value arrives here only from a restart that succeeded.
    const bool Replayed =
        TryExcept([&] { return NtfsRestartVolume(IrpContext, Vcb); },
                  [&](const EXCEPTION_POINTERS& Exception) { return NtfsExceptionFilter(IrpContext, Exception); },
                  [&](NTSTATUS) -> bool { FailRestart(Mount); });

    // The replayed records have to be on the disk before NtfsReloadMft replaces the mapping and
    // the cached pages.
    NtfsFlushMftAndMirror(IrpContext, Vcb);
    ClearFlag(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
    return Replayed;
}

void CloseBootStream(MOUNT& Mount) {
    // The exchange lets this run twice: BringVolumeUp closes the stream, and AbandonVolume calls
    // again after a later failure.
    if (SCB* const Scb = std::exchange(Mount.BootScb, nullptr)) NtfsDeleteInternalStreams(Scb, /*Truncate=*/false);
}

NTSTATUS CloseRestartAttributes(MOUNT& Mount) {
    // Cleared before the close, so that a close that fails is not repeated by AbandonVolume.
    if (!std::exchange(Mount.RestartAttributesOpen, false)) return STATUS_SUCCESS;
    return NtfsCloseRestartAttributes(Mount.IrpContext, Mount.Vcb);
}

void TakeFirstCheckpoint(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Replayed) {
    {
        const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
        ClearFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ACTIVE);
    }
    NtfsEndCheckpointing(Vcb);
    // After a replay the volume is flushed and the checkpoint is a clean one. If restart had
    // nothing to do, neither is asked for.
    NtfsCheckpointVolume(IrpContext, Vcb, /*OwnsCheckpoint=*/false, /*CleanCheckpoint=*/Replayed,
                         /*FlushVolume=*/Replayed, Vcb->LastRestartAreaLsn);
}

void PrepareAllocation(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    NtfsOpenSystemFile(IrpContext, &Vcb->BitmapScb, Vcb, BIT_MAP_FILE_NUMBER, 0, $DATA, /*Logged=*/true);
    NtfsOpenSystemFile(IrpContext, &Vcb->BadClusterScb, Vcb, BAD_CLUSTER_FILE_NUMBER, 0, $DATA, /*Logged=*/true);
    // Has the same file number as the MFT, and only the attribute type tells the two streams
    // apart. NtfsInitializeMftAllocation below relies on it.
    NtfsOpenSystemFile(IrpContext, &Vcb->MftBitmapScb, Vcb, MASTER_FILE_TABLE_NUMBER, 0, $BITMAP, /*Logged=*/true);

    NtfsInitializeClusterAllocation(IrpContext, Vcb);
    NtfsCaptureVolumeTimes(IrpContext, Vcb, /*MarkDirty=*/false);
    NtfsInitializeMftAllocation(IrpContext, Vcb);
}

void CaptureDeviceName(VCB* Vcb) {
    DEVICE_OBJECT* const Device = Vcb->Vpb->RealDevice;
    uint32_t Length = 0;
    // Asks for the length alone, so the mismatch is the expected answer. Success would mean that
    // there is no name to store, and since a success code cannot be raised, it becomes
    // STATUS_BAD_DEVICE_TYPE.
    NTSTATUS Status = ObQueryNameString(Device, nullptr, 0, &Length);
    if (Status != STATUS_INFO_LENGTH_MISMATCH) ExRaiseStatus(NT_SUCCESS(Status) ? STATUS_BAD_DEVICE_TYPE : Status);

    const POOL_BLOCK<OBJECT_NAME_INFORMATION> Answer(PagedPool, Length, VOLUME_CONTROL_TAG);
    Status = ObQueryNameString(Device, Answer.Get(), Length, &Length);
    if (!NT_SUCCESS(Status)) ExRaiseStatus(Status);

    const UNICODE_STRING& Name = Answer->Name;
    ASSERT(Name.Length != 0);
    // Both lengths count bytes, and the copy has no terminator. It is needed because the name in
    // Answer is freed with it at the end of the function.
    Vcb->DeviceName = {Name.Length, Name.Length,
                       FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Name.Length, VOLUME_CONTROL_TAG)};
    RtlCopyMemory(Vcb->DeviceName.Buffer, Name.Buffer, Name.Length);
}

void BringVolumeUp(MOUNT& Mount) {
    IRP_CONTEXT* const IrpContext = Mount.IrpContext;
    VCB* const Vcb = Mount.Vcb;

    RecogniseVolume(Mount);
    NtfsOpenProvisionalMft(IrpContext, Vcb);
    NtfsOpenVolumeFile(IrpContext, Vcb);
    CheckVersion(Mount, NtfsCheckFirstMftRecords(IrpContext, Vcb));

    OpenLog(IrpContext, Vcb);
    const bool Replayed = Restart(Mount);
    // Replay may have changed the MFT's own record, so the sizes and runs used so far no longer
    // count.
    NtfsReloadMft(IrpContext, Vcb);
    CloseBootStream(Mount);
    // The close reports a status instead of raising, and from here a failure has to be raised to
    // reach the cleanup.
    if (const NTSTATUS Status = CloseRestartAttributes(Mount); !NT_SUCCESS(Status)) NtfsRaiseStatus(IrpContext, Status);
    TakeFirstCheckpoint(IrpContext, Vcb, Replayed);

    NtfsOpenRootDirectory(IrpContext, Vcb);
    Vcb->AttributeDefinitions = NtfsAttributeDefinitions;
    NtfsLoadUpcaseTable(IrpContext, Vcb);
    PrepareAllocation(IrpContext, Vcb);

    // Also sets or clears VCB_STATE_VOLUME_DIRTY, which the test for balanced reads below depends
    // on.
    NtfsReadVolumeLabel(IrpContext, Mount.Vpb, Vcb);
    CaptureDeviceName(Vcb);

    // The members of a dirty volume's mirror may differ.
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VOLUME_DIRTY)) FsRtlBalanceReads(Mount.TargetDevice);

    if (Mount.UpgradeVersion) {
        // Written only after the files have been opened, so a mount that fails earlier leaves the
        // old version in place.
        NtfsSetVolumeVersion(IrpContext, Vcb, OWN_MAJOR_VERSION, OWN_MINOR_VERSION);
        EnableMftDefragIfSwitchedOn(Vcb);
    }
    NtfsSetMftHoleGeometry(Vcb);
    NtfsScanMftBitmap(IrpContext, Vcb);

    // A failure that was noted in the request without a raise has to surface before the commit.
    NtfsRaiseIfRollbackNeeded(IrpContext, STATUS_SUCCESS);
    NtfsCommitCurrentTransaction(IrpContext);
}

void ReleaseSystemFiles(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    // The bitmap is the one file that is not on the request's queue.
    if (Vcb->BitmapScb != nullptr && ExIsResourceAcquiredExclusiveLite(Vcb->BitmapScb->Header.Resource))
        NtfsReleaseScb(IrpContext, Vcb->BitmapScb);
    NtfsReleaseRequestResources(IrpContext);

    // Once the table has been read into memory, its stream has no further use. The slots are
    // emptied, so the dismount does not meet them again.
    for (const auto Slot : {&VCB::AttributeDefTableScb, &VCB::UpcaseTableScb}) {
        if (SCB* const Scb = std::exchange(Vcb->*Slot, nullptr)) NtfsDeleteInternalStreams(Scb, /*Truncate=*/true);
    }
}

// A mount is never run again, for its VPB may be gone and it has no log in which to make room.
NTSTATUS FinalFailure(NTSTATUS Status) {
    if (Status == STATUS_LOG_FILE_FULL) return STATUS_DISK_CORRUPT_ERROR;
    return Status == STATUS_CANT_WAIT ? STATUS_FILE_LOCK_CONFLICT : Status;
}

void AbandonVolume(MOUNT& Mount) {
    IRP_CONTEXT* const IrpContext = Mount.IrpContext;
    // Kept aside, because each step below may overwrite the status in the request.
    const NTSTATUS Status = FinalFailure(IrpContext->ExceptionStatus);

    // What a failure has interrupted must not be committed.
    IrpContext->TransactionId = 0;
    NtfsClearException(IrpContext);
    NtfsIgnoreFailure(IrpContext, [&] { CloseRestartAttributes(Mount); });
    CloseBootStream(Mount);
    ReleaseSystemFiles(IrpContext, Mount.Vcb);

    // Runs after the files have been released. Its own failure is ignored, as the caller is to
    // learn why the mount failed.
    NtfsIgnoreFailure(IrpContext,
                      [&] { NtfsDismountVcb(IrpContext, Mount.Vcb, /*DetachVpb=*/true, Mount.LogAfterFailure); });
    // The cleanup may itself have begun a transaction or acquired resources, so both are dropped
    // once more.
    IrpContext->TransactionId = 0;
    NtfsReleaseRequestResources(IrpContext);
    // EndMount may delete the VCB next, and the request must not keep pointing to it.
    IrpContext->Vcb = nullptr;
    IrpContext->ExceptionStatus = Status;
}

void EndMount(MOUNT& Mount, bool Failed) {
    // The device could not be created, so there is nothing to release.
    if (Mount.Vcb == nullptr) return;
    Failed ? AbandonVolume(Mount) : ReleaseSystemFiles(Mount.IrpContext, Mount.Vcb);
    // Gives back the resource taken in CreateVolumeDevice. A mounted volume stays, held by its
    // open streams.
    NtfsReleaseVcbAndTryDelete(Mount.IrpContext, Mount.Vcb, IRP_MJ_FILE_SYSTEM_CONTROL);
}

}  // namespace

NTSTATUS NtfsMountVolume(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const auto& Parameters = IoGetCurrentIrpStackLocation(Irp)->Parameters.MountVolume;
    MOUNT Mount{IrpContext, Parameters.Vpb, Parameters.DeviceObject};
    DEVICE_OBJECT* const RealDevice = Mount.Vpb->RealDevice;

    if (NtfsRefuseEveryMount || FlagOn(RealDevice->Characteristics, FILE_FLOPPY_DISKETTE)) {
        Irp->IoStatus.Information = 0;
        return NtfsFinishRequest(IrpContext, Irp, STATUS_UNRECOGNIZED_VOLUME);
    }
    // While this flag is set, the disk driver answers reads with a demand for verification, and
    // the mount could not read the boot sector.
    ClearFlag(RealDevice->Flags, DO_VERIFY_VOLUME);

    {
        // The block ends before the request is completed, so the global resource is free by then.
        const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceExclusive);
        ReapStaleVolume(IrpContext);
        TryFinally(
            [&] {
                CreateVolumeDevice(Mount);
                BringVolumeUp(Mount);
            },
            [&](bool Abnormal) { EndMount(Mount, Abnormal); });
    }
    return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
}
