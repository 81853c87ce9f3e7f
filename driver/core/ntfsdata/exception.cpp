// Raising, filtering and processing a request's failure.
//
// The filter runs at the raise, while the request still holds everything, and leaves the status in ExceptionStatus.
// Processing runs after the stack has been unwound, and the files that the transaction changed are still held then.
#include "core/ntfsdata/exception.h"

#include "core/ntfsdata/context.h"
#include "core/strucsup/snapshot.h"
#include "core/workque.h"
#include "logging/restrsup/rollback.h"
#include "ondisk/bitmpsup/freedrecords.h"
#include "volume/fsctrl/compression.h"

namespace {

// The filter's two stops pass these as the first bug check parameter, so a dump shows which of the
// two was reached.
constexpr uintptr_t BUG_CHECK_NO_CONTEXT = 0x000701B9;
constexpr uintptr_t BUG_CHECK_UNEXPECTED_STATUS = 0x000701FC;

// Called from the filter, before anything is unwound, so the exception and context records still
// lead a debugger to the raising frame.
[[noreturn]] void StopOnException(uintptr_t Where, const EXCEPTION_POINTERS& Exception) {
    KeBugCheckEx(NTFS_FILE_SYSTEM, Where, reinterpret_cast<uintptr_t>(Exception.ExceptionRecord),
                 reinterpret_cast<uintptr_t>(Exception.ContextRecord),
                 reinterpret_cast<uintptr_t>(Exception.ExceptionRecord->ExceptionAddress));
}

// A paging read that met a lock conflict could not wait or found the log full, and the request must come again.
NTSTATUS UnderlyingStatus(const EXCEPTION_POINTERS& Exception) {
    // Both halves must hold. An in-page error caused by a lock conflict becomes STATUS_CANT_WAIT,
    // which NtfsIsRetryStatus accepts, while a lock conflict raised directly has another code and
    // keeps its own status.
    const bool Conflict = Exception.Code() == STATUS_IN_PAGE_ERROR && Exception.Cause() == STATUS_FILE_LOCK_CONFLICT;
    return Conflict ? STATUS_CANT_WAIT : Exception.Cause();
}

// Paging I/O is nobody's to be charged for, and its sender tries again after a lock conflict.
NTSTATUS StatusToRecord(const IRP_CONTEXT* IrpContext, NTSTATUS Status) {
    // A context may have no IRP, as the one that NtfsPostLogFullCheckpoint creates. A quota
    // failure is then recorded unchanged.
    const IRP* const Irp = IrpContext->RequestIrp;
    const bool PagingQuota = Status == STATUS_QUOTA_EXCEEDED && Irp != nullptr && FlagOn(Irp->Flags, IRP_PAGING_IO);
    return PagingQuota ? STATUS_FILE_LOCK_CONFLICT : Status;
}

// ---- Undoing a request

void ReturnMdlToCache(IRP_CONTEXT* IrpContext, IRP* Irp) {
    // Only an MDL write that still has its chain attached owes the cache manager anything.
    if (Irp == nullptr || IrpContext->MajorFunction != IRP_MJ_WRITE || !FlagOn(IrpContext->MinorFunction, IRP_MN_MDL) ||
        Irp->MdlAddress == nullptr) {
        return;
    }
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    // The chain is detached before the call, so that even if the call raises, later completion of
    // the IRP does not find it there.
    MDL* const Chain = std::exchange(Irp->MdlAddress, nullptr);

    // The request has failed already, and a second failure must not keep it from being rolled back.
    NtfsIgnoreFailure(
        IrpContext, [&] { CcMdlWriteComplete(IrpSp->FileObject, IrpSp->Parameters.Write.ByteOffset, Chain); },
        NtfsSuccessStatusFilter);
}

// Takes the plain way if no transaction is open, if the request left the free cluster count alone,
// or if the volume has no bitmap stream yet. Otherwise the bitmap is held exclusively while the
// count and the bits are put back.
void RollBack(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    if (IrpContext->TransactionId == 0 || !FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_FREE_CLUSTERS_CHANGED) ||
        Vcb->BitmapScb == nullptr) {
        return NtfsRollbackTransaction(IrpContext, Vcb);
    }

    // The count and the bits go back together, as far as any other allocation can see.
    const RESOURCE_HOLD Bitmap(Vcb->BitmapScb->Header.Resource, ResourceExclusive);
    // If the rollback raises, the count has been corrected but the bits may not have been, so the
    // count is marked for recounting. This guard is destroyed before the bitmap hold, so the flag
    // is set while the bitmap is still held.
    ScopeExit Recount([&] { SetFlag(Vcb->VcbState, VCB_STATE_RECOUNT_FREE_CLUSTERS); });
    // The delta is signed. If a request took 10 of 100 free clusters, the delta is -10, and 90 -
    // (-10) gives 100 again.
    Vcb->FreeClusters -= IrpContext->FreeClusterDelta;
    NtfsRollbackTransaction(IrpContext, Vcb);
    Recount.Dismiss();
}

// Lets no failure out, because its callers still have to dispose of the request or go on with it.
// If a step raises, the remaining ones are skipped and the handler below settles for a dirty
// volume and the larger of the sizes.
void UndoRequest(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    TryExcept(
        [&] {
            NtfsRestoreScbSnapshots(IrpContext, true);
            RollBack(IrpContext, Vcb);
            NtfsRestoreScbSnapshots(IrpContext, false);

            const FAST_MUTEX_HOLD Checkpoint(&Vcb->CheckpointMutex);
            SetFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ACTIVE);
        },
        NtfsSuccessStatusFilter,
        [&](NTSTATUS) {
            // The success filter records and clears nothing, so a raise of our own during the
            // undoing leaves its flag set, and the handler has to clear it.
            NtfsMarkVolumeCorrupt(IrpContext);
            NtfsKeepLargerSnapshotSizes(IrpContext);
            ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE);
        });
    // Done after a failed undo as well, so that nothing later takes the transaction for an open
    // one.
    IrpContext->TransactionId = 0;
}

// ---- Disposing of it

void CountException(VCB* Vcb, NTSTATUS Status) {
    if (Vcb->Statistics == nullptr) return;  // a mount that failed before it had any
    NTFS_STATISTICS& Statistics = NtfsProcessorStatistics(Vcb)->Ntfs;
    // Only a full log has a counter of its own. STATUS_CANT_WAIT, though also a retry, counts
    // among the others.
    ++(Status == STATUS_LOG_FILE_FULL ? Statistics.LogFileFullExceptions : Statistics.OtherExceptions);
}

// The record is cleared first, because NtfsRaiseStatus would otherwise raise the old failure in
// place of any new one during the next attempt.
NTSTATUS PostForRetry(IRP_CONTEXT* IrpContext, IRP* Irp) {
    IrpContext->ExceptionStatus = STATUS_SUCCESS;
    return TryExcept([&] { return NtfsPostRequest(IrpContext, Irp); }, NtfsSuccessStatusFilter,
                     [&](NTSTATUS) {
                         // This is whatever the failed posting recorded, or STATUS_SUCCESS if it
                         // raised without recording. Neither that nor a retry status may be
                         // returned: a retry status would tell the caller that the IRP and the
                         // context still exist. So STATUS_CANT_WAIT becomes
                         // STATUS_UNEXPECTED_IO_ERROR here, while STATUS_INSUFFICIENT_RESOURCES is
                         // passed on.
                         const NTSTATUS Status = IrpContext->ExceptionStatus;
                         const bool Telling = Status != STATUS_SUCCESS && !NtfsIsRetryStatus(Status);
                         return NtfsFinishRequest(IrpContext, Irp, Telling ? Status : STATUS_UNEXPECTED_IO_ERROR);
                     });
}

// The flag must be set before the completion, because the context is used again right after it and
// by the caller's next attempt. No IRP is passed, so the IRP stays uncompleted, and the retry
// status returned tells the caller to try again.
NTSTATUS KeepForRetry(IRP_CONTEXT* IrpContext, NTSTATUS Status) {
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_KEEP_CONTEXT);
    NtfsCompleteRequest(&IrpContext, nullptr, Status);
    IrpContext->ExceptionStatus = STATUS_SUCCESS;
    return Status;
}

}  // namespace

void NtfsRaiseStatus(IRP_CONTEXT* IrpContext, NTSTATUS Status, const FILE_REFERENCE* FileReference, FCB* Fcb) {
    if (Status == STATUS_DISK_CORRUPT_ERROR || Status == STATUS_FILE_CORRUPT_ERROR || Status == STATUS_EA_CORRUPT_ERROR)
        NtfsMarkVolumeCorrupt(IrpContext, Status, FileReference, Fcb);

    // Set only after the volume has been marked, since NtfsIgnoreFailure clears this flag when the
    // marking fails.
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE);
    // The first failure wins. If STATUS_CANT_WAIT is recorded and STATUS_DISK_FULL comes later,
    // STATUS_CANT_WAIT is raised again. The code raised is the recorded one, and by that the
    // filter recognizes the raise.
    if (NT_SUCCESS(IrpContext->ExceptionStatus)) IrpContext->ExceptionStatus = StatusToRecord(IrpContext, Status);
    ExRaiseStatus(IrpContext->ExceptionStatus);
}

// Unlike NtfsRaiseStatus, this replaces an earlier record and does not set the flag for an own
// raise. The filter then judges the normalized code, which it can accept.
void NtfsNormalizeAndRaiseStatus(IRP_CONTEXT* IrpContext, NTSTATUS Status, NTSTATUS Generic) {
    IrpContext->ExceptionStatus = Status;
    ExRaiseStatus(FsRtlNormalizeNtstatus(Status, Generic));
}

void NtfsRaiseIfRollbackNeeded(IRP_CONTEXT* IrpContext, NTSTATUS Status) {
    if (Status == STATUS_PENDING) return;
    const IRP_CONTEXT* const TopLevel = IrpContext->TopLevelIrpContext;
    // Checked even if Status is a success, because a nested request may have failed and left its
    // status with the top-level one.
    if (!NT_SUCCESS(TopLevel->ExceptionStatus)) NtfsRaiseStatus(IrpContext, TopLevel->ExceptionStatus);
    // Without a transaction there is nothing to roll back, and the caller may complete the request
    // with the failure.
    if (!NT_SUCCESS(Status) && TopLevel->TransactionId != 0) NtfsRaiseStatus(IrpContext, Status);
}

FILTER_VERDICT NtfsExceptionFilter(IRP_CONTEXT* IrpContext, const EXCEPTION_POINTERS& Exception) {
    NTSTATUS Status = UnderlyingStatus(Exception);
    if (IrpContext == nullptr) {
        if (!FsRtlIsNtstatusExpected(Status)) StopOnException(BUG_CHECK_NO_CONTEXT, Exception);
        return EXCEPTION_EXECUTE_HANDLER;
    }

    // Undoing a request has to wait, but its caller still must not be kept for a second attempt.
    if (!NtfsCanWait(IrpContext)) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_POST_ON_RETRY | IRP_CONTEXT_FLAG_WAIT);

    // A nested request has asked for a retry, and whatever is raised now only follows from that.
    IRP_CONTEXT* const TopLevel = IrpContext->TopLevelIrpContext;
    // For example, a nested request left STATUS_LOG_FILE_FULL here and the outer code then raised
    // something else: the full log stays the recorded reason, and the request is retried.
    if (TopLevel == IrpContext && NtfsIsRetryStatus(IrpContext->ExceptionStatus)) Status = IrpContext->ExceptionStatus;

    // The flag alone may be left over from a raise that an inner handler absorbed.
    const bool OwnRaise =
        FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE) && Exception.Code() == IrpContext->ExceptionStatus;
    // An own raise has been recorded by NtfsRaiseStatus and is not judged again. If an absorbed
    // STATUS_DISK_FULL left the flag behind and an access violation follows, the codes differ, and
    // the violation is judged for itself.
    if (!OwnRaise) {
        if (!FsRtlIsNtstatusExpected(Status)) StopOnException(BUG_CHECK_UNEXPECTED_STATUS, Exception);
        IrpContext->ExceptionStatus = StatusToRecord(IrpContext, Status);
    }
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE);

    // Noted on the outermost context, since NtfsProcessException finishes a nested one instead of
    // retrying it.
    if (Status == STATUS_LOG_FILE_FULL && IrpContext->Vcb != nullptr)
        TopLevel->LastRestartAreaLsn = IrpContext->Vcb->LastRestartAreaLsn;
    return EXCEPTION_EXECUTE_HANDLER;
}

FILTER_VERDICT NtfsSuccessStatusFilter(const EXCEPTION_POINTERS&) { return EXCEPTION_EXECUTE_HANDLER; }

FILTER_VERDICT NtfsExpectedStatusFilter(IRP_CONTEXT* IrpContext, const EXCEPTION_POINTERS& Exception) {
    // An unexpected status is left to the outer filters, and the record stays as it is for them.
    if (!FsRtlIsNtstatusExpected(Exception.Code())) return EXCEPTION_CONTINUE_SEARCH;
    NtfsClearException(IrpContext);
    return EXCEPTION_EXECUTE_HANDLER;
}

void NtfsPostLogFullCheckpoint(VCB* Vcb) {
    // Read without the mutex, as a shortcut only. The test under the mutex below decides.
    if (FlagOn(Vcb->CheckpointFlags, VCB_LOG_FULL_CHECKPOINT_POSTED)) return;
    TryStatus(
        [&] {
            IRP_CONTEXT* Checkpoint = NtfsCreateIrpContext(nullptr, true);
            Checkpoint->Vcb = Vcb;
            Checkpoint->LastRestartAreaLsn = Vcb->LastRestartAreaLsn;

            ExAcquireFastMutex(&Vcb->CheckpointMutex);
            // Two threads can both get past the first test. The one that finds the flag set here
            // frees its context, so only the other posts a checkpoint.
            const bool AlreadyPosted = FlagOn(Vcb->CheckpointFlags, VCB_LOG_FULL_CHECKPOINT_POSTED);
            SetFlag(Vcb->CheckpointFlags, VCB_LOG_FULL_CHECKPOINT_POSTED);
            ExReleaseFastMutex(&Vcb->CheckpointMutex);

            if (AlreadyPosted) return NtfsCleanupIrpContext(&Checkpoint);
            NtfsPostRequest(Checkpoint, nullptr);
        },
        NtfsSuccessStatusFilter);
}

void NtfsUndoAndContinue(IRP_CONTEXT* IrpContext) {
    NtfsClearException(IrpContext);
    UndoRequest(IrpContext, IrpContext->Vcb);
    // Cleared again because a raise during the undoing may have recorded a failure of its own.
    NtfsClearException(IrpContext);

    if (!IrpContext->DeallocatedRecordsQueue.IsEmpty()) NtfsFreeDeallocatedRecordLists(IrpContext);
    // The rollback has already applied the delta. Were -10 left here, the next rollback would add
    // the same 10 clusters a second time.
    IrpContext->FreedClusters = 0;
    IrpContext->FreeClusterDelta = 0;
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_FREE_CLUSTERS_CHANGED | IRP_CONTEXT_FLAG_WROTE_LOG);
    // From here on, a later undo goes back to this point.
    NtfsRefreshScbSnapshots(IrpContext);
}

NTSTATUS NtfsProcessException(IRP_CONTEXT* IrpContext, IRP* Irp, NTSTATUS ExceptionCode) {
    if (IrpContext == nullptr) return NtfsFinishRequest(nullptr, Irp, ExceptionCode);

    // Read once at the start, because posting or keeping the request resets the record.
    const NTSTATUS Status = IrpContext->ExceptionStatus;
    VCB* const Vcb = IrpContext->Vcb;
    ReturnMdlToCache(IrpContext, Irp);
    if (Vcb != nullptr) {
        CountException(Vcb, Status);
        UndoRequest(IrpContext, Vcb);
    }

    IRP_CONTEXT* const TopLevel = IrpContext->TopLevelIrpContext;
    // An outer failure recorded earlier is kept. A lock conflict is no retry status to
    // NtfsIsRetryStatus, so it is turned into one: a paging write over quota is recorded as
    // STATUS_FILE_LOCK_CONFLICT and reaches the outer request as STATUS_CANT_WAIT.
    if (TopLevel != IrpContext && !NT_SUCCESS(Status) && NT_SUCCESS(TopLevel->ExceptionStatus))
        TopLevel->ExceptionStatus = Status == STATUS_FILE_LOCK_CONFLICT ? STATUS_CANT_WAIT : Status;

    // Left out only when this same request will be attempted again. A nested request that asks for
    // a retry is finished below and so counts as ended.
    if (Irp != nullptr && !(NtfsIsRetryStatus(Status) && NtfsIsTopLevelRequest(IrpContext)))
        NtfsEndCompressionChange(Irp);
    if (Irp == nullptr || !NtfsIsRetryStatus(Status)) return NtfsFinishRequest(IrpContext, Irp, Status);

    if (!NtfsIsTopLevelRequest(IrpContext)) {
        // With an outer context, the status has been handed up above. Without one, nobody else
        // would make room in the log, so a worker is asked to.
        if (Status == STATUS_LOG_FILE_FULL && TopLevel == IrpContext && Vcb != nullptr) NtfsPostLogFullCheckpoint(Vcb);
        return NtfsFinishRequest(IrpContext, Irp, STATUS_FILE_LOCK_CONFLICT);
    }
    // The filter set this flag for a request that could not wait, whose caller must not be held
    // for a second attempt.
    return FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_POST_ON_RETRY) ? PostForRetry(IrpContext, Irp)
                                                                     : KeepForRetry(IrpContext, Status);
}
