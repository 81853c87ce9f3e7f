// Locking, unlocking and dismounting. All hold the global resource and then the volume, so that no open, mount or timer
// checkpoint comes between the last flush and the end of the log.
#include "volume/fsctrl/volumestate.h"

#include "core/verfysup/dismount.h"
#include "io/flush.h"
#include "volume/fsctrl/request.h"

namespace {

struct VOLUME_ALONE {
    explicit VOLUME_ALONE(VCB* Vcb)
        : Global(&NtfsData.Resource, ResourceExclusive), Volume(&Vcb->Resource, ResourceExclusive) {}

    RESOURCE_HOLD Global;
    RESOURCE_HOLD Volume;
};

void RequireWait(IRP_CONTEXT* IrpContext) {
    if (!NtfsCanWait(IrpContext)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
}

NTSTATUS FlushAndPurge(IRP_CONTEXT* IrpContext, VCB* Vcb, bool MarkStreamsForDismount) {
    return NtfsFlushVolumeStreams(IrpContext, Vcb, /*FlushCache=*/true, /*PurgeFromCache=*/true, /*ReleaseFcbs=*/true,
                                  MarkStreamsForDismount);
}

// Returns the failure of a write, raised or not, which does not stop a dismount. A full log is still retried.
NTSTATUS FlushForDismount(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    const NTSTATUS Status = TryExcept([&] { return FlushAndPurge(IrpContext, Vcb, /*MarkStreamsForDismount=*/true); },
                                      [&](const EXCEPTION_POINTERS& Exception) {
                                          NtfsExceptionFilter(IrpContext, Exception);
                                          return HandleIf(!NtfsIsRetryStatus(IrpContext->ExceptionStatus));
                                      },
                                      [&](NTSTATUS) {
                                          const NTSTATUS Failure = IrpContext->ExceptionStatus;
                                          NtfsUndoAndContinue(IrpContext);
                                          NtfsReleaseRequestResources(IrpContext);
                                          return Failure;
                                      });

    // Pages that are written, but still mapped by somebody, are no loss.
    return Status == STATUS_UNABLE_TO_DELETE_SECTION ? STATUS_SUCCESS : Status;
}

uint32_t UserFileObjects(const VCB* Vcb) { return Vcb->CloseCount - Vcb->SystemFileCloseCount; }

NTSTATUS Lock(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    VCB* const Vcb = Request.Vcb;
    RequireWait(IrpContext);
    const VOLUME_ALONE Alone(Vcb);

    if (!NtfsIsVolumeMounted(Vcb) || Vcb->CleanupCount > 1 || FlagOn(Vcb->VcbState, VCB_STATE_LOCKED_BY_FSCTL))
        return STATUS_ACCESS_DENIED;

    // The handle's own exclusive open may have flushed and locked the volume already.
    if (!FlagOn(Vcb->VcbState, VCB_STATE_LOCKED)) {
        if (!NT_SUCCESS(FlushAndPurge(IrpContext, Vcb, /*MarkStreamsForDismount=*/false)) || UserFileObjects(Vcb) > 1)
            return STATUS_ACCESS_DENIED;
        NtfsDismountVcb(IrpContext, Vcb, /*DetachVpb=*/false);

        // The low bit tells cleanup which kind of lock it ends.
        Vcb->VolumeLockFileObject = Add2Ptr<FILE_OBJECT>(IoGetCurrentIrpStackLocation(Request.Irp)->FileObject, 1);
    }
    SetFlag(Vcb->VcbState, VCB_STATE_LOCKED | VCB_STATE_LOCKED_BY_FSCTL);
    return STATUS_SUCCESS;
}

NTSTATUS Unlock(const CONTROL_REQUEST& Request) {
    VCB* const Vcb = Request.Vcb;
    RequireWait(Request.IrpContext);
    const VOLUME_ALONE Alone(Vcb);
    if (!FlagOn(Vcb->VcbState, VCB_STATE_LOCKED_BY_FSCTL)) return STATUS_NOT_LOCKED;

    NtfsDismountVcb(Request.IrpContext, Vcb, /*DetachVpb=*/true);
    ClearFlag(Vcb->VcbState, VCB_STATE_LOCKED | VCB_STATE_LOCKED_BY_FSCTL);
    Vcb->VolumeLockFileObject = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS Dismount(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    VCB* const Vcb = Request.Vcb;
    RequireWait(IrpContext);
    const VOLUME_ALONE Alone(Vcb);

    if (FlagOn(Vcb->VcbState, VCB_STATE_LOCKED)) {
        if (Vcb->ReadOnlyCloseCount == UserFileObjects(Vcb) - 1) return STATUS_SUCCESS;
    } else if (!NtfsIsVolumeMounted(Vcb)) {
        return STATUS_VOLUME_DISMOUNTED;  // through another handle, while this request waited
    } else if (FlagOn(Vcb->VcbState, VCB_STATE_HAS_PAGING_FILE)) {
        return STATUS_ACCESS_DENIED;
    }

    // With the log stopped, no checkpoint runs on the volume any more.
    const NTSTATUS Status = FlushForDismount(IrpContext, Vcb);
    NtfsDismountVcb(IrpContext, Vcb, /*DetachVpb=*/true, NT_SUCCESS(Status) ? KeepLogIfNeeded : KeepLog);
    NtfsRaiseIfRollbackNeeded(IrpContext, STATUS_SUCCESS);
    SetFlag(Vcb->Vpb->RealDevice->Flags, DO_VERIFY_VOLUME);
    return Status;
}

NTSTATUS MarkDirty(const CONTROL_REQUEST& Request) {
    const VOLUME_HOLD Volume(Request.IrpContext, Request.Vcb, ResourceShared);
    if (!NtfsIsVolumeMounted(Request.Vcb)) return STATUS_VOLUME_DISMOUNTED;
    NtfsMarkVolumeCorrupt(Request.IrpContext);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsLockVolume(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, Lock);
}

NTSTATUS NtfsUnlockVolume(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, Unlock);
}

NTSTATUS NtfsDismountVolume(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, Dismount);
}

NTSTATUS NtfsDirtyVolumeRequest(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, MarkDirty);
}
