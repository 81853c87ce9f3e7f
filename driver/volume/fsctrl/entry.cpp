// File system controls: from the minor function and the control code to a handler. Oplock requests and the mark of a
// system hive, which need no more than their stream, are served here.
#include "volume/fsctrl/entry.h"

#include "core/workque.h"
#include "volume/fsctrl/compression.h"
#include "volume/fsctrl/movefile.h"
#include "volume/fsctrl/request.h"
#include "volume/fsctrl/retrieval.h"
#include "volume/fsctrl/rewrite.h"
#include "volume/fsctrl/volumequery.h"
#include "volume/fsctrl/volumestate.h"
#include "volume/mount/mount.h"

namespace {

// Routes each control request to the handler that ends it. NtfsDispatchFileSystemControl gives the
// IRP to NtfsRunRequest, which calls PerformInCallersThread for an attempt; that queues a mount,
// resets the rewrite cursor where a handler keeps one, and passes everything else to
// NtfsPerformFileSystemControl. User requests go on to NtfsUserFsRequest, which picks by control
// code. On each path the IRP has to be completed or handed on exactly once, so a new case must
// return what its handler or NtfsFinishRequest returns.
uint32_t ControlCode(const IRP* Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.FsControlCode;
}

// What stands in the way of a grant: byte-range locks for a shared oplock, other handles for an exclusive one.
uint32_t OplockOpenCount(const SCB* Scb, uint32_t Code) {
    // The oplock package refuses an exclusive kind when the count is above 1, the caller's own
    // handle being the 1. For level 2 a nonzero value means refusal, so one lock and fifty locks
    // both give 1, and a stream without a FILE_LOCK gives 0.
    if (Code != FSCTL_REQUEST_OPLOCK_LEVEL_2) return Scb->CleanupCount;
    const FILE_LOCK* const FileLock = Scb->ScbType.Data.FileLock.Acquire();
    return FileLock != nullptr && FsRtlAreThereCurrentFileLocks(FileLock) ? 1 : 0;
}

NTSTATUS NtfsOplockRequest(IRP_CONTEXT* IrpContext, IRP* Irp, bool Grant) {
    const CONTROL_REQUEST Request(IrpContext, Irp);
    if (Request.TypeOfOpen != UserFileOpen) return Request.Finish(STATUS_INVALID_PARAMETER);
    // Makes the hold below block for the stream rather than raise STATUS_CANT_WAIT.
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    SCB* const Scb = Request.Scb;
    NTSTATUS Status;
    {
        // A grant takes its count and is decided under one exclusive hold. Acknowledgements and
        // break notifications pass 0 and can share the stream.
        const STREAM_HOLD Stream(IrpContext, Scb, Grant ? ResourceExclusive : ResourceShared);
        // From here on the IRP belongs to the oplock package, which completes it or keeps it
        // pending, so nothing below may touch it.
        Status = FsRtlOplockFsctrl(&Scb->ScbType.Data.Oplock, Irp, Grant ? OplockOpenCount(Scb, ControlCode(Irp)) : 0);
        NtfsUpdateFastIoState(Scb);
    }
    // The null stands for the IRP that was given away: only the context is finished here. Status
    // may be STATUS_PENDING and has to reach the caller unchanged.
    NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
    return Status;
}

NTSTATUS NtfsMarkAsSystemHive(IRP_CONTEXT* IrpContext, IRP* Irp) {
    // Serve completes the IRP after the lambda has returned, by which time the stream hold is
    // already released.
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserFileOpen, [&](const CONTROL_REQUEST& Request) {
        if (Irp->RequestorMode != KernelMode) return STATUS_INVALID_PARAMETER;
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        const STREAM_HOLD Stream(IrpContext, Request.Scb, ResourceExclusive);
        SetFlag(Request.Ccb->Flags, CCB_FLAG_SYSTEM_HIVE);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NtfsUserFsRequest(IRP_CONTEXT* IrpContext, IRP* Irp) {
    switch (ControlCode(Irp)) {
        case FSCTL_REQUEST_OPLOCK_LEVEL_1:
        case FSCTL_REQUEST_OPLOCK_LEVEL_2:
        case FSCTL_REQUEST_BATCH_OPLOCK:
        case FSCTL_REQUEST_FILTER_OPLOCK:
            return NtfsOplockRequest(IrpContext, Irp, /*Grant=*/true);
        case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
        case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
        case FSCTL_OPLOCK_BREAK_NOTIFY:
        case FSCTL_OPLOCK_BREAK_ACK_NO_2:
            return NtfsOplockRequest(IrpContext, Irp, /*Grant=*/false);

        case FSCTL_LOCK_VOLUME:
            return NtfsLockVolume(IrpContext, Irp);
        case FSCTL_UNLOCK_VOLUME:
            return NtfsUnlockVolume(IrpContext, Irp);
        case FSCTL_DISMOUNT_VOLUME:
            return NtfsDismountVolume(IrpContext, Irp);
        case FSCTL_MARK_VOLUME_DIRTY:
            return NtfsDirtyVolumeRequest(IrpContext, Irp);
        case FSCTL_IS_PATHNAME_VALID:
            // Succeeds for whatever name was passed; the input is not looked at.
            return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);

        case FSCTL_QUERY_RETRIEVAL_POINTERS:
            return NtfsQueryRetrievalPointers(IrpContext, Irp);
        case FSCTL_GET_RETRIEVAL_POINTERS:
            return NtfsGetRetrievalPointers(IrpContext, Irp);
        case FSCTL_FILESYSTEM_GET_STATISTICS:
            return NtfsGetStatistics(IrpContext, Irp);
        case FSCTL_GET_NTFS_VOLUME_DATA:
            return NtfsGetVolumeData(IrpContext, Irp);
        case FSCTL_GET_NTFS_FILE_RECORD:
            return NtfsGetMftRecord(IrpContext, Irp);
        case FSCTL_GET_VOLUME_BITMAP:
            return NtfsGetVolumeBitmap(IrpContext, Irp);
        case FSCTL_IS_VOLUME_DIRTY:
            return NtfsQueryVolumeDirty(IrpContext, Irp);
        case FSCTL_ALLOW_EXTENDED_DASD_IO:
            return NtfsAllowExtendedDasdIo(IrpContext, Irp);

        case FSCTL_MARK_AS_SYSTEM_HIVE:
            return NtfsMarkAsSystemHive(IrpContext, Irp);
        case FSCTL_GET_COMPRESSION:
            return NtfsGetCompression(IrpContext, Irp);
        case FSCTL_READ_COMPRESSION:
        case FSCTL_WRITE_COMPRESSION:
            return NtfsRejectCompressedTransfer(IrpContext, Irp);
        case FSCTL_SET_COMPRESSION:
            // Unlike a move, this may be posted when it cannot wait. The cursor was reset before
            // this point, so the posted request finds it ready.
            return NtfsCanWait(IrpContext) ? NtfsSetCompression(IrpContext, Irp) : NtfsPostRequest(IrpContext, Irp);
        case FSCTL_MOVE_FILE:
            // Never posted, because the handle in its input means something only in the caller's process.
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
            return NtfsMoveFile(IrpContext, Irp);

        default:
            return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    }
}

bool KeepsCursor(const IRP_CONTEXT* IrpContext, const IRP* Irp) {
    // The minor function is tested first, because the stack location holds a control code only for
    // a user request.
    return IrpContext->MinorFunction == IRP_MN_USER_FS_REQUEST &&
           (ControlCode(Irp) == FSCTL_SET_COMPRESSION || ControlCode(Irp) == FSCTL_MOVE_FILE);
}

NTSTATUS PerformInCallersThread(IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_ATTEMPT& Attempt) {
    // A mount is queued before its handler is reached, so NtfsMountVolume does not run on this
    // path.
    if (IrpContext->MinorFunction == IRP_MN_MOUNT_VOLUME) return NtfsPostRequest(IrpContext, Irp);
    // Later attempts must keep the cursor. A move that has done two units has also advanced the
    // IRP's copy of its input, and a reset would have that remainder checked and rounded as if it
    // were a new request.
    if (Attempt.First && KeepsCursor(IrpContext, Irp)) NtfsSetRewriteCursor(Irp, REWRITE_NOT_STARTED);
    return NtfsPerformFileSystemControl(IrpContext, Irp);
}

}  // namespace

NTSTATUS NtfsDispatchFileSystemControl(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    const bool HasFileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject != nullptr;
    // Without a file object there is no open to say whether the caller is synchronous, so such a
    // request may always wait.
    return NtfsRunRequest(Irp, PerformInCallersThread, {.Wait = HasFileObject ? WaitIfSynchronous : WaitAlways});
}

NTSTATUS NtfsPerformFileSystemControl(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
        case IRP_MN_USER_FS_REQUEST:
            return NtfsUserFsRequest(IrpContext, Irp);
        case IRP_MN_MOUNT_VOLUME:
            return NtfsMountVolume(IrpContext, Irp);
        default:
            return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
