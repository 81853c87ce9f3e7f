// The parent directory of a cleanup, and the failure of one of its steps. No transaction is open between steps.
#include "requests/cleanup/request.h"

#include "core/resrcsup/acquire.h"
#include "ondisk/attrsup/parent.h"

void NtfsAcquireCleanupParent(CLEANUP_REQUEST& Cleanup) {
    if (Cleanup.ParentHeld) return;
    NtfsFindAndAcquireLinkParent(Cleanup.IrpContext, Cleanup.Fcb, &Cleanup.LinkToUpdate, &Cleanup.ParentScb, false);
    Cleanup.ParentHeld = Cleanup.ParentScb != nullptr;
}

void NtfsReleaseCleanupParent(CLEANUP_REQUEST& Cleanup) {
    if (std::exchange(Cleanup.ParentHeld, false)) NtfsReleaseScb(Cleanup.IrpContext, Cleanup.ParentScb);
}

FILTER_VERDICT NtfsCleanupStepFilter(const CLEANUP_REQUEST& Cleanup, const EXCEPTION_POINTERS& Exception) {
    NtfsExceptionFilter(Cleanup.IrpContext, Exception);
    return HandleIf(!Cleanup.MayRetry || !NtfsIsRetryStatus(Cleanup.IrpContext->ExceptionStatus));
}

void NtfsUndoCleanupStep(CLEANUP_REQUEST& Cleanup) {
    const NTSTATUS Status = Cleanup.IrpContext->ExceptionStatus;
    NtfsUndoAndContinue(Cleanup.IrpContext);
    Cleanup.Status = NtfsIsRetryStatus(Status) ? STATUS_FILE_LOCK_CONFLICT : Status;
}
