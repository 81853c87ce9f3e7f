// Raising a failure, and what becomes of the request afterwards.
#pragma once

#include "core/records.h"
#include "platform/raise.h"

// Raises the request's first failure, which is Status unless one is recorded already. A corruption status also marks
// the volume dirty and reports the file that the last two arguments name; for that no stream's mutex may be held.
[[noreturn]] void NtfsRaiseStatus(IRP_CONTEXT* IrpContext, NTSTATUS Status,
                                  const FILE_REFERENCE* FileReference = nullptr, FCB* Fcb = nullptr);

// For damage found in a file's own structures. Fcb may be null.
[[noreturn]] inline void NtfsRaiseCorruptFile(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Fcb);
}

// NtfsRaiseStatus as an operand: `Acquired || NtfsRaiseStatusInExpression(IrpContext, STATUS_CANT_WAIT)`.
[[noreturn]] inline bool NtfsRaiseStatusInExpression(IRP_CONTEXT* IrpContext, NTSTATUS Status) {
    NtfsRaiseStatus(IrpContext, Status);
}

// Records a status that came from below and raises it, or Generic if no handler would accept it.
[[noreturn]] void NtfsNormalizeAndRaiseStatus(IRP_CONTEXT* IrpContext, NTSTATUS Status,
                                              NTSTATUS Generic = STATUS_UNEXPECTED_IO_ERROR);

// For the end of a common routine, since completion would commit. Unless Status is STATUS_PENDING, raises a failure
// that the top-level request has recorded, or Status if that is a failure and a transaction is open.
void NtfsRaiseIfRollbackNeeded(IRP_CONTEXT* IrpContext, NTSTATUS Status);

// Makes the request forget a failure that it has absorbed.
inline void NtfsClearException(IRP_CONTEXT* IrpContext) {
    IrpContext->ExceptionStatus = STATUS_SUCCESS;
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE);
}

// The filter of a whole request. It records the status, lets the request wait, and stops the system on a status
// that is not expected. IrpContext may be null.
FILTER_VERDICT NtfsExceptionFilter(IRP_CONTEXT* IrpContext, const EXCEPTION_POINTERS& Exception);

// Accepts everything.
FILTER_VERDICT NtfsSuccessStatusFilter(const EXCEPTION_POINTERS& Exception);

// Accepts an expected status, and makes the request forget it.
FILTER_VERDICT NtfsExpectedStatusFilter(IRP_CONTEXT* IrpContext, const EXCEPTION_POINTERS& Exception);

// Runs Body() under that filter. Returns the status that it absorbed, or STATUS_SUCCESS.
template <class BODY>
NTSTATUS NtfsTryExpected(IRP_CONTEXT* IrpContext, BODY&& Body) {
    return TryStatus(
        Body, [=](const EXCEPTION_POINTERS& Exception) { return NtfsExpectedStatusFilter(IrpContext, Exception); });
}

// Runs Body(), and if Filter accepts what it raises, leaves the request's record of failures as it was before.
template <class BODY, class FILTER = decltype(&HandleExpected)>
NTSTATUS NtfsIgnoreFailure(IRP_CONTEXT* IrpContext, BODY&& Body, FILTER Filter = HandleExpected) {
    const NTSTATUS Own = IrpContext->ExceptionStatus;
    const NTSTATUS TopLevel = IrpContext->TopLevelIrpContext->ExceptionStatus;
    const NTSTATUS Status = TryStatus(Body, Filter);
    if (Status != STATUS_SUCCESS) {
        ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWN_RAISE);
        IrpContext->ExceptionStatus = Own;
        IrpContext->TopLevelIrpContext->ExceptionStatus = TopLevel;
    }
    return Status;
}

// The handler that goes with NtfsExceptionFilter: undoes the request, then completes it, posts it or keeps it for
// another attempt. The status comes from ExceptionStatus; ExceptionCode counts only without a context. Never raises.
// The context and the IRP are gone afterwards, unless there was an IRP and NtfsIsRetryStatus holds for the result.
NTSTATUS NtfsProcessException(IRP_CONTEXT* IrpContext, IRP* Irp, NTSTATUS ExceptionCode);

// Undoes what the request has done since it last committed and forgets the failure, so that it can go on with other
// work. It keeps its files. Never raises.
void NtfsUndoAndContinue(IRP_CONTEXT* IrpContext);

// Has a worker make room in the log, for the lazy writer, the timer and their like, which cannot do so where they are
// and have no outer request to do it for them. Never raises.
void NtfsPostLogFullCheckpoint(VCB* Vcb);

constexpr bool NtfsIsRetryStatus(NTSTATUS Status) {
    return Status == STATUS_CANT_WAIT || Status == STATUS_LOG_FILE_FULL;
}

// Tells the user of the request's thread which file is damaged. Does nothing for a request without an IRP.
void NtfsRaiseInformationalHardError(IRP_CONTEXT* IrpContext, NTSTATUS Status, const FILE_REFERENCE* FileReference,
                                     FCB* Fcb);

// Marks the request's volume dirty and, unless Status is 0, reports the file. Does not raise.
void NtfsMarkVolumeCorrupt(IRP_CONTEXT* IrpContext, NTSTATUS Status = STATUS_SUCCESS,
                           const FILE_REFERENCE* FileReference = nullptr, FCB* Fcb = nullptr);
