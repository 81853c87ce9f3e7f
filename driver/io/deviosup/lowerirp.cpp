// Sending IRPs to the disk. Every IRP of a pass is built before the first is sent, so the counts are final before any
// completion runs. Completion routines run at raised IRQL in any thread, and nothing is raised out of them.
#include "io/deviosup/lowerirp.h"

#include "core/frame.h"
#include "core/verfysup/verify.h"
#include "core/workque.h"

namespace {

// The IRPs of one master can fail side by side. Only failures come here, so one lock serves them all.
KSPIN_LOCK MasterStatusLock;

// Merges the flags kept in the I/O context with the request's own write-through.
// NtfsSetUpIoContext zeroes that context, so flags meant for the disk have to be stored after it
// and before the IRPs are built.
uint8_t LowerFlags(const IRP_CONTEXT* IrpContext) {
    const bool WriteThrough = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH);
    return IrpContext->RequestExtension.IoContext->LowerIrpFlags | (WriteThrough ? SL_WRITE_THROUGH : 0);
}

// Has a worker run the request again, synchronously and so with recovery. On success the I/O context goes with it.
bool PostForRecovery(IRP* MasterIrp, NTFS_IO_CONTEXT* IoContext) {
    IRP_CONTEXT* IrpContext = nullptr;
    const auto Post = [&] {
        IrpContext = NtfsCreateIrpContext(MasterIrp, /*Wait=*/true);
        IrpContext->RequestExtension.IoContext = IoContext;
        // With this flag set, NtfsSetUpIoContext reuses the context in the rerun instead of
        // switching to one on the worker's stack.
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT);
        NtfsPostRequest(IrpContext, MasterIrp);
    };
    if (NT_SUCCESS(TryStatus(Post, HandleEverything))) return true;

    // Gives back just the new request context. The I/O context stays with the caller, which still
    // reads it and then frees it.
    if (IrpContext != nullptr) ExFreeToLookasideList(&NtfsIrpContextLookasideList, IrpContext);
    return false;
}

// Returns false if the master has been posted and must not complete yet.
bool FinishAsynchronousTransfer(IRP* MasterIrp, NTFS_IO_CONTEXT* IoContext) {
    // Completion may run in a thread that never acquired the resource, so the release names the
    // owner recorded at setup. It comes before any posting, since a posted request takes the I/O
    // context over.
    if (IoContext->AsyncState.Resource != nullptr)
        ExReleaseResourceForThreadLite(IoContext->AsyncState.Resource, IoContext->AsyncState.ResourceOwner);

    const NTSTATUS Status = MasterIrp->IoStatus.Status;
    // A recovery status counts as success but is posted as well. Paging I/O, or a request that
    // cannot be posted, completes with the status it already has.
    if (NtfsNeedsRecovery(Status) && !IoContext->PagingIo && PostForRecovery(MasterIrp, IoContext)) return false;

    MasterIrp->IoStatus.Information = NT_SUCCESS(Status) ? IoContext->AsyncState.ByteCount : 0;
    if (!IoContext->PagingIo) {
        const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(MasterIrp);
        SetFlag(IrpSp->FileObject->Flags,
                IrpSp->MajorFunction == IRP_MJ_READ ? FO_FILE_FAST_IO_READ : FO_FILE_MODIFIED);
    }
    ExFreeToLookasideList(&NtfsIoContextLookasideList, IoContext);
    return true;
}

NTSTATUS NtfsSingleSyncCompletionRoutine(DEVICE_OBJECT*, IRP*, void* Context) {
    // Wakes NtfsWaitForSyncIo. The status returned below stops completion there, so the IRP stays
    // with the waiting request, which may send it again.
    KeSetEvent(&static_cast<NTFS_IO_CONTEXT*>(Context)->DoneEvent);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NtfsSingleAsyncCompletionRoutine(DEVICE_OBJECT*, IRP* Irp, void* Context) {
    const bool Complete = FinishAsynchronousTransfer(Irp, static_cast<NTFS_IO_CONTEXT*>(Context));
    return Complete ? STATUS_SUCCESS : STATUS_MORE_PROCESSING_REQUIRED;
}

// Only the last IRP goes on to be counted off the master. If the others did too, one of them could still be on its way
// when a posted master is already in use again.
NTSTATUS NtfsMultiAsyncCompletionRoutine(DEVICE_OBJECT*, IRP* Irp, void* Context) {
    auto* IoContext = static_cast<NTFS_IO_CONTEXT*>(Context);
    // Read before the count drops: after that, another IRP's completion may finish the transfer
    // and free the context.
    IRP* const MasterIrp = IoContext->MasterIrp;
    NtfsReportToMaster(MasterIrp, Irp);

    // With three runs, the first two completions count down to 2 and 1 and free their own IRPs.
    // The third reaches 0 and finishes the transfer; its success status lets the I/O manager take
    // the master's IrpCount from 1 to 0 and complete the master. If the master was posted instead,
    // the third IRP is freed here too and the master stays open.
    if (IoContext->PendingIrps.InterlockedDecrement() == 0 && FinishAsynchronousTransfer(MasterIrp, IoContext))
        return STATUS_SUCCESS;
    NtfsFreeAssociatedIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

void NtfsSetUpIoContext(IRP_CONTEXT* IrpContext, NTFS_IO_CONTEXT* OnStack, bool PagingIo) {
    NTFS_IO_CONTEXT*& IoContext = IrpContext->RequestExtension.IoContext;
    if (!FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT)) {
        IoContext = OnStack;
        if (!NtfsCanWait(IrpContext)) {
            IoContext = static_cast<NTFS_IO_CONTEXT*>(ExAllocateFromLookasideList(&NtfsIoContextLookasideList));
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT);
        }
    }

    // A reused context still holds the state of its earlier run, resource and flags included, so
    // everything is cleared before the fields below are filled in.
    RtlZeroMemory(IoContext, sizeof(*IoContext));
    IoContext->FromLookaside = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT);
    IoContext->PagingIo = PagingIo;
    IoContext->AsyncState.ResourceOwner = ExGetCurrentResourceThread();
    KeInitializeEvent(&IoContext->DoneEvent, NotificationEvent, false);
}

void NtfsDetachIoContext(IRP_CONTEXT* IrpContext) {
    // Nothing is freed, as completion may already have done that. Pointer and flag go together,
    // because a set flag would make NtfsSetUpIoContext reuse the pointer.
    IrpContext->RequestExtension.IoContext = nullptr;
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT);
}

void NtfsIssueAssociatedIrps(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, IRP* MasterIrp,
                             uint32_t MultipleIrpCount, IO_RUN* IoRuns) {
    NTFS_IO_CONTEXT* IoContext = IrpContext->RequestExtension.IoContext;
    const bool Wait = NtfsCanWait(IrpContext);
    const uint8_t Major = IrpContext->MajorFunction;
    // A context on the stack would be gone by the time an asynchronous completion used it.
    ASSERT(Wait || IoContext->FromLookaside);

    for (uint32_t Index = 0; Index < MultipleIrpCount; ++Index) {
        IO_RUN& Run = IoRuns[Index];
        IRP* Irp = Run.SavedIrp = NtfsBuildAssociatedIrp(MasterIrp, DeviceObject, Run.BufferOffset, Run.ByteCount);
        if (Irp == nullptr) {
            while (Index != 0) NtfsFreeAssociatedIrp(IoRuns[--Index].SavedIrp);
            NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
        }
        // The IRP's own location describes the piece by stream offset; the next one, which the
        // disk driver sees, by disk offset.
        NtfsDescribeTransfer(IoGetCurrentIrpStackLocation(Irp), Major, 0, Run.StartingVbo, Run.ByteCount);
        NtfsDescribeTransfer(IoGetNextIrpStackLocation(Irp), Major, LowerFlags(IrpContext), Run.StartingLbo,
                             Run.ByteCount);
        IoSetCompletionRoutine(Irp, Wait ? NtfsMultiSyncCompletionRoutine : NtfsMultiAsyncCompletionRoutine, IoContext,
                               true, true, true);
    }

    IoContext->MasterIrp = MasterIrp;
    IoContext->PendingIrps = static_cast<int32_t>(MultipleIrpCount);
    MasterIrp->AssociatedIrp.IrpCount = 1;  // the last IRP of an asynchronous transfer; no other is counted off
    // Marked before sending, because the master may be completed before IoCallDriver returns.
    if (!Wait) IoMarkIrpPending(MasterIrp);

    // Uses just the parameters and the run array: without waiting, the I/O context and the master
    // may be gone once the last IRP is sent.
    for (uint32_t Index = 0; Index < MultipleIrpCount; ++Index) IoCallDriver(DeviceObject, IoRuns[Index].SavedIrp);
}

void NtfsIssueSingleIrp(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, int64_t Lbo, uint32_t ByteCount,
                        IRP* Irp) {
    NTFS_IO_CONTEXT* IoContext = IrpContext->RequestExtension.IoContext;
    const bool Wait = NtfsCanWait(IrpContext);
    ASSERT(Wait || IoContext->FromLookaside);

    // Fills in the disk driver's location only, so the request's own parameters survive. The IRP's
    // MDL is used unchanged, which is why a run starting further into the buffer needs an
    // associated IRP.
    NtfsDescribeTransfer(IoGetNextIrpStackLocation(Irp), IrpContext->MajorFunction, LowerFlags(IrpContext), Lbo,
                         ByteCount);
    IoSetCompletionRoutine(Irp, Wait ? NtfsSingleSyncCompletionRoutine : NtfsSingleAsyncCompletionRoutine, IoContext,
                           true, true, true);
    if (!Wait) IoMarkIrpPending(Irp);
    IoCallDriver(DeviceObject, Irp);
}

void NtfsWaitForSyncIo(IRP_CONTEXT* IrpContext) {
    KEVENT* Done = &IrpContext->RequestExtension.IoContext->DoneEvent;
    KeWaitForSingleObject(Done);
    // A notification event stays signalled, so without this the wait of the next pass would return
    // before its transfer was done.
    KeClearEvent(Done);
}

bool NtfsReverifyVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    if (!NtfsVerifySameVolume(IrpContext, Vcb)) {
        ClearFlag(Vcb->VcbState, VCB_STATE_VOLUME_MOUNTED);
        return false;
    }
    // While this flag stays set on the device, the disk can go on answering
    // STATUS_VERIFY_REQUIRED, and a caller that resends would loop.
    ClearFlag(Vcb->Vpb->RealDevice->Flags, DO_VERIFY_VOLUME);
    return true;
}

IRP* NtfsBuildAssociatedIrp(IRP* MasterIrp, const DEVICE_OBJECT* DeviceObject, uint32_t BufferOffset,
                            uint32_t ByteCount) {
    // The extra stack location is for this driver's own description of the piece; the rest are for
    // the disk's drivers.
    IRP* Irp = IoMakeAssociatedIrp(MasterIrp, static_cast<int8_t>(DeviceObject->StackSize + 1));
    if (Irp == nullptr) return nullptr;

    // The address only tells the MDL routines which part of the master's buffer is meant. The
    // partial MDL shares the master's locked pages, so the master's buffer must be locked first
    // and stay so until the piece is done.
    void* Piece = Add2Ptr(MmGetMdlVirtualAddress(MasterIrp->MdlAddress), BufferOffset);
    if (IoAllocateMdl(Piece, ByteCount, /*Secondary=*/false, Irp) == nullptr) {
        IoFreeIrp(Irp);
        return nullptr;
    }
    IoBuildPartialMdl(MasterIrp->MdlAddress, Irp->MdlAddress, Piece, ByteCount);
    // Steps onto the extra location, so that "current" is this driver's and "next" is the disk's.
    IoSetNextIrpStackLocation(Irp);
    return Irp;
}

void NtfsFreeAssociatedIrp(IRP* Irp) {
    IoFreeMdl(std::exchange(Irp->MdlAddress, nullptr));
    IoFreeIrp(Irp);
}

void NtfsDescribeTransfer(IO_STACK_LOCATION* IrpSp, uint8_t MajorFunction, uint8_t Flags, int64_t ByteOffset,
                          uint32_t ByteCount) {
    *IrpSp = {.MajorFunction = MajorFunction, .Flags = Flags};
    // Serves writes too, as the read and write parameters have the same layout.
    IrpSp->Parameters.Read = {.Length = ByteCount, .ByteOffset = ByteOffset};
}

void NtfsReportToMaster(IRP* MasterIrp, const IRP* Irp) {
    const IO_STATUS_BLOCK Outcome = Irp->IoStatus;
    if (!NtfsNeedsRecovery(Outcome.Status)) return;

    const SPIN_LOCK_HOLD Hold(&MasterStatusLock);
    // A failure replaces whatever is there, so of two failures the later one stays. If one IRP
    // reports STATUS_FT_WRITE_RECOVERY and another a device error, the master ends with the device
    // error in either order. The sender must have set the master's status to success beforehand.
    if (!NT_SUCCESS(Outcome.Status)) {
        MasterIrp->IoStatus = Outcome;
    } else if (NT_SUCCESS(MasterIrp->IoStatus.Status)) {
        MasterIrp->IoStatus.Status = Outcome.Status;
    }
}

NTSTATUS NtfsMultiSyncCompletionRoutine(DEVICE_OBJECT*, IRP* Irp, void* Context) {
    auto* IoContext = static_cast<NTFS_IO_CONTEXT*>(Context);
    NtfsReportToMaster(IoContext->MasterIrp, Irp);
    NtfsFreeAssociatedIrp(Irp);
    // The count drops after the report and the free, so the woken request finds the outcome
    // complete. A routine that is not the last must not touch the context afterwards, as it may be
    // on the stack of a request that has moved on.
    if (IoContext->PendingIrps.InterlockedDecrement() == 0) KeSetEvent(&IoContext->DoneEvent);
    // The IRP is already freed, so the I/O manager must not go on with it. The master is therefore
    // not counted down and remains with the waiting request.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
