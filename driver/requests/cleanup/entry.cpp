// Cleanup ends all that belongs to a handle, and does what was left for the last one.
//
// It is sent once and cannot be sent again. So whatever fails, the handle's oplock, locks, watch, cache map, share
// access and counts are given up; and what must not happen twice comes after the last step that can ask for a retry.
#include "requests/cleanup/entry.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/teardown.h"
#include "core/verfysup/dismount.h"
#include "core/workque.h"
#include "io/flush.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/secursup/descriptors.h"
#include "requests/cleanup/delete.h"
#include "requests/cleanup/writeback.h"

namespace {

constexpr uintptr_t BUG_CHECK_TYPE_OF_OPEN = 0x000706A2;

// A descriptor larger than this stays with an idle file only if at least so many share it.
constexpr uint32_t LARGEST_IDLE_DESCRIPTOR = 512;
constexpr uint32_t WIDELY_SHARED_COUNT = 5;

bool IsNonCached(const FILE_OBJECT* FileObject) { return FlagOn(FileObject->Flags, FO_NO_INTERMEDIATE_BUFFERING); }

// ---- Files and streams

// With the handle marked first, a request that comes too late for this sees the mark.
void DropOplockAndLocks(const CLEANUP_REQUEST& Cleanup) {
    SetFlag(Cleanup.FileObject->Flags, FO_CLEANUP_COMPLETE);
    if (!NtfsIsDataScb(Cleanup.Scb)) return;

    SCB_DATA& Data = Cleanup.Scb->ScbType.Data;
    FsRtlCheckOplock(&Data.Oplock, Cleanup.Irp, Cleanup.IrpContext, nullptr, nullptr);
    if (FILE_LOCK* const FileLock = Data.FileLock.Acquire())
        FsRtlFastUnlockAll(FileLock, Cleanup.FileObject, IoGetRequestorProcess(Cleanup.Irp));
    NtfsUpdateFastIoState(Cleanup.Scb);
}

// The handles that remain would otherwise have to flush the cache around each of their transfers.
void PurgeIfOnlyNonCachedRemain(CLEANUP_REQUEST& Cleanup) {
    SCB* const Scb = Cleanup.Scb;
    SECTION_OBJECT_POINTERS* const Section = &Scb->NonpagedScb->SegmentObject;
    if (IsNonCached(Cleanup.FileObject) || Scb->NonCachedCleanupCount == 0 ||
        Scb->CleanupCount != Scb->NonCachedCleanupCount + 1 || Scb->CompressionUnit != 0 ||
        Section->DataSectionObject == nullptr || Section->ImageSectionObject != nullptr ||
        !MmCanFileBeTruncated(Section, nullptr)) {
        return;
    }

    NtfsReleaseCleanupParent(Cleanup);

    // A failure is not the cleanup's: the pages stay dirty for the lazy writer.
    const NTSTATUS Status = Cleanup.Status;
    NtfsRunCleanupStep(Cleanup, [&] { NtfsFlushAndPurgeStream(Cleanup.IrpContext, Scb); });
    Cleanup.Status = Status;
}

void CleanupFile(CLEANUP_REQUEST& Cleanup) {
    SCB* const Scb = Cleanup.Scb;
    if (!NtfsIsVolumeMounted(Cleanup.Vcb)) return DropOplockAndLocks(Cleanup);

    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED | SCB_STATE_ATTRIBUTE_DELETED))
        NtfsRunCleanupStep(Cleanup, [&] { NtfsLoadScbFromAttribute(Cleanup.IrpContext, Scb); });
    if (FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsUpdateScbFromFileObject(Cleanup.FileObject, Scb, true);
    DropOplockAndLocks(Cleanup);

    NtfsDeleteMarkedLinkOrFile(Cleanup);
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) return;

    if (Scb->CleanupCount == 1 && Cleanup.Fcb->LinkCount != 0) {
        FlagOn(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE) ? NtfsDeleteMarkedStream(Cleanup)
                                                         : NtfsSettleStreamSizes(Cleanup);
    }
    PurgeIfOnlyNonCachedRemain(Cleanup);
}

// ---- Directories

void CleanupDirectory(CLEANUP_REQUEST& Cleanup) {
    VCB* const Vcb = Cleanup.Vcb;
    NtfsUpdateScbFromFileObject(Cleanup.FileObject, Cleanup.Scb, true);
    SetFlag(Cleanup.FileObject->Flags, FO_CLEANUP_COMPLETE);

    if (FlagOn(Cleanup.Ccb->Flags, CCB_FLAG_DIR_NOTIFY)) {
        FsRtlNotifyCleanup(Vcb->NotifySync, &Vcb->DirNotifyList, Cleanup.Ccb);
        ClearFlag(Cleanup.Ccb->Flags, CCB_FLAG_DIR_NOTIFY);
        Vcb->NotifyCount.InterlockedDecrement();
    }

    if (NtfsIsVolumeMounted(Vcb) && NodeType(Cleanup.Scb) == NTFS_NTC_SCB_INDEX) {
        NtfsDeleteMarkedLinkOrFile(Cleanup);
    } else {
        Cleanup.MayDelayClose = false;
    }
}

// ---- The volume

// What was written through the handle went past the cache, which is therefore stale.
void PurgeRewrittenVolume(const CLEANUP_REQUEST& Cleanup) {
    IRP_CONTEXT* const IrpContext = Cleanup.IrpContext;
    VCB* const Vcb = Cleanup.Vcb;

    NtfsReleaseFcb(IrpContext, Cleanup.Fcb);
    TryFinally(
        [&] {
            NtfsFlushVolumeStreams(IrpContext, Vcb, /*FlushCache=*/false, /*PurgeFromCache=*/true,
                                   /*ReleaseFcbs=*/true, /*MarkStreamsForDismount=*/false);
        },
        [&](bool) { NtfsAcquireExclusiveFcb(IrpContext, Cleanup.Fcb, nullptr, /*NoDeleteCheck=*/true); });

    if (Vcb->CleanupCount == 1 && Vcb->CloseCount - Vcb->SystemFileCloseCount == 1)
        NtfsDismountVcb(IrpContext, Vcb, true);
}

void CleanupVolume(CLEANUP_REQUEST& Cleanup) {
    constexpr uintptr_t DISMOUNT_AT_CLEANUP = 1;
    VCB* const Vcb = Cleanup.Vcb;
    SetFlag(Cleanup.FileObject->Flags, FO_CLEANUP_COMPLETE);

    const auto Holder = reinterpret_cast<uintptr_t>(Vcb->VolumeLockFileObject);
    if (!FlagOn(Vcb->VcbState, VCB_STATE_LOCKED) ||
        (Holder & ~DISMOUNT_AT_CLEANUP) != reinterpret_cast<uintptr_t>(Cleanup.FileObject)) {
        return;
    }

    NtfsRunCleanupStep(Cleanup, [&] {
        if (FlagOn(Holder, DISMOUNT_AT_CLEANUP)) {
            NtfsDismountVcb(Cleanup.IrpContext, Vcb, true);
        } else if (FlagOn(Cleanup.FileObject->Flags, FO_FILE_MODIFIED) && NtfsIsVolumeMounted(Vcb)) {
            PurgeRewrittenVolume(Cleanup);
        }
    });
    ClearFlag(Vcb->VcbState, VCB_STATE_LOCKED | VCB_STATE_LOCKED_BY_FSCTL);
    Vcb->VolumeLockFileObject = {};
}

// ---- Every kind of handle

// The link is read only now, since a rename can give the handle another.
void AcquireFile(CLEANUP_REQUEST& Cleanup) {
    SetFlag(Cleanup.IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);
    NtfsAcquireFcbWithPaging(Cleanup.IrpContext, Cleanup.Fcb, /*DontWait=*/false, /*NoDeleteCheck=*/true);
    SetFlag(Cleanup.Ccb->Flags, CCB_FLAG_CLEANUP_DONE);

    LCB* const Lcb = Cleanup.Ccb->Lcb;
    if (Lcb == nullptr) return;
    if (FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED)) {
        Cleanup.MayDelayClose = false;
    } else {
        Cleanup.LinkToUpdate = Lcb;
        Cleanup.ParentScb = Lcb->Scb;
    }
}

void DropLargeDescriptor(FCB* Fcb) {
    const SHARED_SECURITY* const Security = Fcb->SharedSecurity;
    if (Fcb->CleanupCount != 1 || Security == nullptr || Security->DescriptorLength <= LARGEST_IDLE_DESCRIPTOR) return;

    const FAST_MUTEX_HOLD Sharing(&Fcb->Vcb->VcbMutex);
    if (Fcb->SecurityShareCount < WIDELY_SHARED_COUNT) NtfsDropFcbSecurity(Fcb);
}

void DoDeferredWork(CLEANUP_REQUEST& Cleanup) {
    if (NtfsIsVolumeMounted(Cleanup.Vcb)) NtfsMarkForDeleteOnClose(Cleanup);
    DropLargeDescriptor(Cleanup.Fcb);

    switch (Cleanup.TypeOfOpen) {
        case UserFileOpen:
            CleanupFile(Cleanup);
            break;
        case UserDirectoryOpen:
            CleanupDirectory(Cleanup);
            break;
        case UserVolumeOpen:
            CleanupVolume(Cleanup);
            break;
        default:
            KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_TYPE_OF_OPEN, Cleanup.TypeOfOpen, 0, 0);
    }
    NtfsPublishFileChanges(Cleanup);
    NtfsReleaseCleanupParent(Cleanup);
}

// A file is often opened again soon, and a close that is put off keeps its records until then.
void DecideDelayedClose(const CLEANUP_REQUEST& Cleanup) {
    if (Cleanup.TypeOfOpen == UserVolumeOpen) return;
    if (Cleanup.TypeOfOpen == UserFileOpen && !NtfsIsVolumeMounted(Cleanup.Vcb)) return;

    SCB* const Scb = Cleanup.Scb;
    const FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    const bool Delay = Cleanup.MayDelayClose && !FlagOn(Scb->ScbState, SCB_STATE_DELAY_CLOSE) &&
                       NtfsData.DelayedCloseCount <= MaxDelayedCloseCount && Cleanup.Fcb->CloseCount == 1;
    AssignFlag(Scb->ScbState, SCB_STATE_DELAY_CLOSE, Delay);
}

void UninitializeCacheMap(const CLEANUP_REQUEST& Cleanup) {
    const bool Gone = Cleanup.TypeOfOpen == UserFileOpen &&
                      (!NtfsIsVolumeMounted(Cleanup.Vcb) || FlagOn(Cleanup.Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED));
    if (Gone || Cleanup.Truncated) {
        const int64_t TruncateSize = Gone ? 0 : int64_t{Cleanup.Scb->Header.FileSize};
        CcUninitializeCacheMap(Cleanup.FileObject, &TruncateSize);
    } else if (Cleanup.FileObject->PrivateCacheMap != nullptr) {
        CcUninitializeCacheMap(Cleanup.FileObject);
    }
}

// Nothing here raises.
void GiveUpHandle(const CLEANUP_REQUEST& Cleanup) {
    CCB* const Ccb = Cleanup.Ccb;
    DecideDelayedClose(Cleanup);
    UninitializeCacheMap(Cleanup);
    NtfsDecrementCleanupCounts(Cleanup.Scb, Ccb->Lcb, IsNonCached(Cleanup.FileObject));
    IoRemoveShareAccess(Cleanup.FileObject, &Cleanup.Scb->ShareAccess);

    if (FlagOn(Ccb->Flags, CCB_FLAG_DELETE_ACCESS_COUNTED)) --Cleanup.Fcb->DeleteAccessCount;
    if (FlagOn(Ccb->Flags, CCB_FLAG_DENY_DELETE_COUNTED)) --Cleanup.Fcb->DenyDeleteCount;
    ClearFlag(Ccb->Flags, CCB_FLAG_DELETE_ACCESS_COUNTED | CCB_FLAG_DENY_DELETE_COUNTED | CCB_FLAG_DELETE_ON_CLOSE);
}

// After a checkpoint that failed the log will not get any emptier, and this attempt is the last.
NTSTATUS RunCleanup(IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_ATTEMPT& Attempt) {
    FILE_OBJECT* const FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    if (Open.Ccb == nullptr) {
        ASSERT(Open.TypeOfOpen != StreamFileOpen);
        SetFlag(FileObject->Flags, FO_CLEANUP_COMPLETE);
        return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
    }
    if (!NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);

    const bool MayRetry = NtfsIsTopLevelRequest(IrpContext) && Attempt.CheckpointStatus == STATUS_SUCCESS;
    CLEANUP_REQUEST Cleanup{Open, IrpContext, Irp, FileObject, MayRetry, Attempt.CheckpointStatus};
    if (Open.TypeOfOpen == UserVolumeOpen) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
    {
        const bool Exclusive = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
        const RESOURCE_HOLD Volume(&Open.Vcb->Resource, Exclusive ? ResourceExclusive : ResourceShared);

        // A raise leaves the file on the request's queue, with the snapshots that the rollback needs.
        AcquireFile(Cleanup);
        DoDeferredWork(Cleanup);
        GiveUpHandle(Cleanup);
        NtfsReleaseFcb(IrpContext, Open.Fcb);
        NtfsReleaseRequestResources(IrpContext);
    }
    return NtfsFinishRequest(IrpContext, Irp, Cleanup.Status);
}

}  // namespace

NTSTATUS NtfsDispatchCleanup(DEVICE_OBJECT* DeviceObject, IRP* Irp) {
    PAGED_CODE();
    if (NtfsIsFileSystemDevice(DeviceObject)) return NtfsCompleteFileSystemDeviceRequest(Irp);
    return NtfsRunRequest(Irp, RunCleanup, {.MustRun = true});
}

NTSTATUS NtfsPerformCleanup(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return RunCleanup(IrpContext, Irp, {});
}
