// The flush request. Data goes first, then the sizes and directory entries are logged and committed, then the log is
// forced, and only then is the disk asked to empty its own cache: a success means that all of it survives a crash.
#include "io/flush.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "io/flush/stream.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/attrsup/sizes.h"
#include "requests/notify.h"

namespace {

constexpr uint32_t BUG_CHECK_FLUSH_TYPE_OF_OPEN = 0x000701E3;

// A system hive is read at boot, before any log can be replayed, so its metadata has to be in place as well.
NTSTATUS FlushHiveMetadata(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb) {
    NTSTATUS Status = NtfsFlushFileRecords(IrpContext, Fcb);
    if (!NT_SUCCESS(Status) || ParentScb == nullptr) return Status;

    Status = NtfsFlushStreamCache(IrpContext, ParentScb);
    if (!NT_SUCCESS(Status)) return FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR);
    return NtfsFlushFileRecords(IrpContext, ParentScb->Fcb);
}

// The files that this acquires are released when the request ends.
NTSTATUS FlushFile(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, const DECODED_OPEN& Open) {
    const auto [TypeOfOpen, Vcb, Fcb, Scb, Ccb] = Open;
    if (Fcb->PagingIoResource != nullptr) NtfsAcquireExclusivePagingIo(IrpContext, Fcb);
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    NtfsFlushStreamAndSizes(IrpContext, Scb);

    NtfsUpdateScbFromFileObject(FileObject, Scb, /*UpdateTimes=*/true);
    if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) NtfsWriteStandardInformation(IrpContext, Fcb);

    const bool SystemHive = FlagOn(Ccb->Flags, CCB_FLAG_SYSTEM_HIVE);
    LCB* Lcb = Ccb->Lcb;
    SCB* ParentScb = SystemHive && Lcb != nullptr ? Lcb->Scb : nullptr;
    if (ParentScb != nullptr) NtfsAcquireExclusiveScb(IrpContext, ParentScb);

    if (FlagOn(Fcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS)) {
        NtfsFindAndAcquireLinkParent(IrpContext, Fcb, &Lcb, &ParentScb, /*AcquireShared=*/false);
        NtfsUpdateNameEntriesInParent(IrpContext, Fcb, Lcb, ParentScb);
        NtfsPropagateLinkInfoFlags(Fcb, Lcb);
    }

    // Restart would roll back whatever has no commit record in the forced log.
    NtfsCommitRequest(IrpContext);
    if (SystemHive) {
        if (const NTSTATUS Status = FlushHiveMetadata(IrpContext, Fcb, ParentScb); !NT_SUCCESS(Status)) return Status;
    }
    NtfsFlushLogFile(Vcb);

    const uint32_t Filter = NtfsNotifyFilterFromInfoFlags(Fcb->InfoFlags);
    if (FlagOn(Fcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS) && Filter != 0)
        NtfsReportHandleChange(IrpContext, Vcb, Ccb, Filter, FILE_ACTION_MODIFIED);
    ClearFlag(Fcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS | FCB_INFO_UPDATE_SECURITY);
    return STATUS_SUCCESS;
}

NTSTATUS FlushOpen(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, const DECODED_OPEN& Open) {
    VCB* const Vcb = Open.Vcb;
    switch (Open.TypeOfOpen) {
        case UserFileOpen: {
            const RESOURCE_HOLD Volume(&Vcb->Resource, ResourceShared);
            if (!NtfsIsVolumeMounted(Vcb)) return STATUS_VOLUME_DISMOUNTED;  // while this request waited
            const NTSTATUS Status = FlushFile(IrpContext, FileObject, Open);
            NtfsReleaseRequestResources(IrpContext);
            return Status;
        }
        case UserDirectoryOpen:
            if (Open.Scb != Vcb->RootIndexScb) return STATUS_SUCCESS;
            [[fallthrough]];
        case UserVolumeOpen: {
            const RESOURCE_HOLD Volume(&Vcb->Resource, ResourceExclusive);
            if (!NtfsIsVolumeMounted(Vcb)) return STATUS_SUCCESS;  // locked and dismounted: nothing is cached
            const NTSTATUS Status =
                NtfsFlushVolumeStreams(IrpContext, Vcb, /*FlushCache=*/true, /*PurgeFromCache=*/false,
                                       /*ReleaseFcbs=*/true, /*MarkStreamsForDismount=*/false);
            NtfsFlushLogFile(Vcb);
            return Status;
        }
        case StreamFileOpen:
            return STATUS_SUCCESS;
        case UnopenedFileObject:
            break;
    }
    KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_FLUSH_TYPE_OF_OPEN, Open.TypeOfOpen, 0, 0);
}

// A disk without a flush command has no cache to lose.
NTSTATUS NtfsFlushCompletionRoutine(DEVICE_OBJECT*, IRP* Irp, void*) {
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (Irp->IoStatus.Status == STATUS_INVALID_DEVICE_REQUEST) Irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsDispatchFlushBuffers(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformFlushBuffers);
}

NTSTATUS NtfsPerformFlushBuffers(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    FILE_OBJECT* const FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, FileObject);
    if (!NtfsCanWait(IrpContext)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);

    const NTSTATUS Status = FlushOpen(IrpContext, FileObject, Open);
    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    if (NtfsIsRetryStatus(Status)) NtfsRaiseStatus(IrpContext, Status);
    if (!NT_SUCCESS(Status)) return NtfsFinishRequest(IrpContext, Irp, Status);

    NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, NtfsFlushCompletionRoutine, nullptr, true, true, true);
    const NTSTATUS DiskStatus = IoCallDriver(Open.Vcb->TargetDeviceObject, Irp);
    return DiskStatus == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : DiskStatus;
}
