// The beginning and the end of every create. The steps in between only ever go forward: whatever they have reached is
// in the CREATE_REQUEST, and is either handed to the file object or undone here.
#include "requests/create/entry.h"

#include "core/filobsup/fastinfo.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/workque.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "requests/close.h"
#include "requests/create/allocation.h"
#include "requests/create/existing.h"
#include "requests/create/handle.h"
#include "requests/create/newfile.h"
#include "requests/create/overwrite.h"
#include "requests/create/volume.h"
#include "requests/create/walk.h"
#include "requests/notify.h"

namespace {

// With less than this left, the create goes to a worker's fresh stack.
constexpr uint32_t CREATE_STACK_NEEDED = 0x1200;

void VerifyMedium(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    const FILE_OBJECT* const Related = Create.FileObject->RelatedFileObject;
    if (Related != nullptr) Create.FileObject->Vpb = Related->Vpb;
    if (NtfsVerifyVolumeForCreate(IrpContext, Create)) return;

    // An absolute name can be tried on the new medium.
    if (Related != nullptr) NtfsRaiseStatus(IrpContext, STATUS_WRONG_VOLUME);
    Create.Irp->IoStatus.Information = IO_REMOUNT;
    NtfsRaiseStatus(IrpContext, STATUS_REPARSE);
}

NTSTATUS OpenByFileId(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.OriginalName.Length != sizeof(FILE_REFERENCE)) return STATUS_INVALID_PARAMETER;

    Create.OpenById = true;
    Create.FileObject->FileName = {};
    return NtfsOpenFcbById(IrpContext, Create, false, ReadUnaligned<FILE_REFERENCE>(Create.OriginalName.Buffer));
}

NTSTATUS Open(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (const NTSTATUS Status = NtfsCheckVolumeOpenable(IrpContext, Create); !NT_SUCCESS(Status)) return Status;
    if (Create.HasOption(FILE_DIRECTORY_FILE) && Create.HasOption(FILE_NON_DIRECTORY_FILE))
        return STATUS_INVALID_PARAMETER;

    if (Create.Overwrites() || Create.HasOption(FILE_NO_INTERMEDIATE_BUFFERING))
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);

    // A close that waits would keep the file's ordinary FCB in the way.
    if (Create.PagingFile && NtfsHasQueuedCloses()) NtfsProcessQueuedCloses(Create.Vcb);

    VerifyMedium(IrpContext, Create);
    if (IoGetRemainingStackSize() < CREATE_STACK_NEEDED) NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_POST_ON_RETRY);

    return Create.HasOption(FILE_OPEN_BY_FILE_ID) ? OpenByFileId(IrpContext, Create)
                                                  : NtfsOpenByPath(IrpContext, Create);
}

// Commits while a failure can still be undone: the I/O manager sends no cleanup or close for a create that failed.
NTSTATUS OpenAndCommit(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    const NTSTATUS Status = Open(IrpContext, Create);
    if (Status == STATUS_PENDING) return Status;

    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    if (!NT_SUCCESS(Status)) return Status;
    if (IrpContext->TransactionId != 0) NtfsCommitRequest(IrpContext);
    Create.Overwritten.reset();
    return NtfsReserveFilterOplock(Create);
}

void Abandon(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED);
    NtfsUndoFailedOpen(IrpContext, Create);
    NtfsRestoreCreateRequest(Create);
    NtfsUndoFailedOverwrite(Create);
    if (Create.FileCreated) NtfsDiscardNewFile(IrpContext, Create);
    NtfsTeardownCreate(IrpContext, Create);
}

void HandNameToFileObject(const CREATE_REQUEST& Create) {
    if (Create.HasOption(FILE_OPEN_BY_FILE_ID)) {
        Create.FileObject->FileName = Create.OriginalName;
    } else {
        ExFreePool(Create.OriginalName.Buffer);
    }
}

void FinishHandle(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    CCB* const Ccb = Create.Ccb;
    NtfsForgetDirectory(Create);
    HandNameToFileObject(Create);
    if (Create.PagingFile) NtfsDeleteInternalStreams(Create.Scb, true);

    if (Create.IgnoreCase) SetFlag(Ccb->Flags, CCB_FLAG_IGNORE_CASE);
    if (Create.CheckTraverse) SetFlag(Ccb->Flags, CCB_FLAG_TRAVERSE_CHECK);
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED)) {
        NtfsMarkUnfinishedAllocation(Create);
    } else {
        NtfsApplyDeleteOnClose(Create);
    }
    if (!Create.IsWholeFile() && !Create.OpenById) NtfsReportStreamChanges(IrpContext, Create.Scb, Ccb);
}

void FinishQuery(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    NtfsRestoreCreateRequest(Create);
    NtfsFillNetworkOpenInfo(Create.Scb, Create.NetworkInformation);
    Create.Irp->IoStatus.Information = sizeof(FILE_NETWORK_OPEN_INFORMATION);

    // An open tends to follow, so the records are kept for a while by a delayed close.
    if (Create.Scb->CleanupCount == 0 && Create.Fcb->FcbDelayedCloseCount == 0 &&
        !NtfsPostScbClose(IrpContext, Create.Scb, true)) {
        NtfsTeardownCreate(IrpContext, Create);
    }
    NtfsForgetDirectory(Create);
}

void Finish(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool Succeeded) {
    IrpContext->RequestExtension.CreateNameContext = nullptr;

    // The one file that the end of the request does not release.
    const SCB* const Bitmap = Create.Fcb != nullptr ? Create.Vcb->BitmapScb : nullptr;
    FCB* const HeldBitmap = Bitmap != nullptr && Bitmap->Fcb == Create.Fcb ? Create.Fcb : nullptr;
    ScopeExit ReleaseBitmap([&] {
        if (HeldBitmap != nullptr) NtfsReleaseFcb(IrpContext, HeldBitmap);
    });

    if (!Succeeded) {
        Abandon(IrpContext, Create);
    } else if (Create.NetworkInformation != nullptr) {
        FinishQuery(IrpContext, Create);
    } else {
        FinishHandle(IrpContext, Create);
    }
}

// Releases the volume, which the caller has acquired.
NTSTATUS RunCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    NTSTATUS Status = STATUS_SUCCESS;
    TryFinally([&] { Status = OpenAndCommit(IrpContext, Create); },
               [&](bool Abnormal) {
                   TryFinally(
                       [&] {
                           if (Status != STATUS_PENDING) Finish(IrpContext, Create, !Abnormal && NT_SUCCESS(Status));
                       },
                       [&](bool) { NtfsReleaseVolumeAfterCreate(IrpContext, Create); });
               });
    return Status;
}

}  // namespace

NTSTATUS NtfsDispatchCreate(DEVICE_OBJECT* DeviceObject, IRP* Irp) {
    PAGED_CODE();
    if (NtfsIsFileSystemDevice(DeviceObject)) return NtfsCompleteFileSystemDeviceRequest(Irp);

    return NtfsRunRequest(Irp, [](IRP_CONTEXT* IrpContext, IRP* Request) {
        return FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VOLUME_OPEN)
                   ? NtfsPerformVolumeOpen(IrpContext, Request)
                   : NtfsPerformCreate(IrpContext, Request, nullptr);
    });
}

bool NtfsDispatchFastIoQueryOpen(IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation, DEVICE_OBJECT*) {
    PAGED_CODE();
    CRITICAL_REGION Region;
    TOP_LEVEL_SCOPE TopLevel(JoinTopLevel);
    IRP_CONTEXT* IrpContext = nullptr;

    const NTSTATUS Status = TryExcept(
        [&] {
            IrpContext = NtfsCreateIrpContext(Irp, true);
            TopLevel.Link(IrpContext);
            return NtfsPerformCreate(IrpContext, Irp, NetworkInformation);
        },
        [&](const EXCEPTION_POINTERS& Exception) { return NtfsExceptionFilter(IrpContext, Exception); },
        [&](NTSTATUS Code) {
            const bool VolumeOpen = IrpContext != nullptr && FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VOLUME_OPEN);
            const NTSTATUS Result = NtfsProcessException(IrpContext, nullptr, Code);
            return VolumeOpen ? STATUS_INVALID_PARAMETER : Result;
        });

    const bool Answered = !NtfsIsRetryStatus(Status);
    Irp->IoStatus.Status = Answered ? Status : STATUS_FILE_LOCK_CONFLICT;
    return Answered;
}

NTSTATUS NtfsPerformCreate(IRP_CONTEXT* IrpContext, IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation) {
    PAGED_CODE();
    if (!NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);

    CREATE_REQUEST Create(Irp, NetworkInformation);
    if (Create.PagingFile) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
    if (NtfsData.AsyncCloseCount > MinDelayedCloseCount) NtfsProcessOneQueuedClose();

    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE)) {
        NtfsAcquireExclusiveVcb(IrpContext, Create.Vcb);
    } else {
        NtfsAcquireSharedVcb(IrpContext, Create.Vcb);
    }
    IrpContext->RequestExtension.CreateNameContext = &Create;

    NTSTATUS Status = RunCreate(IrpContext, Create);
    if (Status == STATUS_PENDING) return Status;

    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED))
        Status = NtfsSetCreateAllocationSize(IrpContext, Create);
    if (Status == STATUS_SUCCESS && Create.OplockBreakInProgress) Status = STATUS_OPLOCK_BREAK_IN_PROGRESS;
    return NtfsFinishRequest(IrpContext, NetworkInformation == nullptr ? Irp : nullptr, Status);
}
