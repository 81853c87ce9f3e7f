// The loop that runs a request. It goes round only when exception processing has kept the context for that.
#include "core/frame.h"

#include "logging/logsup/checkpoint.h"

namespace {

bool MayWait(const IRP* Irp, WAIT_RULE Rule) {
    return Rule == WaitIfSynchronous ? IoIsOperationSynchronous(Irp) : Rule == WaitAlways;
}

// Returns a failure that trying again would not cure, and leaves the request ready to run all the same.
NTSTATUS TryToCheckpoint(IRP_CONTEXT* IrpContext) {
    const auto Filter = [&](const EXCEPTION_POINTERS& Exception) {
        NtfsExceptionFilter(IrpContext, Exception);
        return HandleIf(!NtfsIsRetryStatus(IrpContext->ExceptionStatus));
    };
    if (TryStatus([&] { NtfsCheckpointForLogFull(IrpContext); }, Filter) == STATUS_SUCCESS) return STATUS_SUCCESS;

    const NTSTATUS Status = IrpContext->ExceptionStatus;
    NtfsUndoAndContinue(IrpContext);
    NtfsReleaseRequestResources(IrpContext);
    return Status;
}

}  // namespace

NTSTATUS NtfsMapFileDeleted(IRP* Irp, NTSTATUS Status) {
    if (Status != STATUS_FILE_DELETED) return Status;

    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    switch (IrpSp->MajorFunction) {
        case IRP_MJ_READ:
            Irp->IoStatus.Information = 0;
            return STATUS_END_OF_FILE;
        case IRP_MJ_WRITE:
            return STATUS_SUCCESS;
        case IRP_MJ_SET_INFORMATION:
            return IrpSp->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation ? STATUS_SUCCESS : Status;
        default:
            return Status;
    }
}

NTSTATUS NtfsMapAndProcessException(IRP_CONTEXT* IrpContext, IRP* Irp, NTSTATUS ExceptionCode,
                                    STATUS_MAPPING* MapStatus) {
    if (MapStatus != nullptr && IrpContext != nullptr && Irp != nullptr)
        IrpContext->ExceptionStatus = MapStatus(Irp, IrpContext->ExceptionStatus);
    return NtfsProcessException(IrpContext, Irp, ExceptionCode);
}

NTSTATUS NtfsRunFrame(IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_RULES& Rules, REQUEST_ROUTINE* Routine,
                      void* Closure) {
    const CRITICAL_REGION Region;
    const TOP_LEVEL_SCOPE TopLevel(Rules.TopLevel);

    REQUEST_ATTEMPT Attempt;
    NTSTATUS Status = STATUS_SUCCESS;
    bool Returned = false;
    const auto Run = [&] {
        if (IrpContext == nullptr) IrpContext = NtfsCreateIrpContext(Irp, MayWait(Irp, Rules.Wait), Rules.MustRun);
        TopLevel.Link(IrpContext);

        if (Status == STATUS_LOG_FILE_FULL) {
            if (Rules.MustRun) {
                Attempt.CheckpointStatus = TryToCheckpoint(IrpContext);
            } else {
                NtfsCheckpointForLogFull(IrpContext);
            }
            if (++Attempt.LogFullRetries >= 2) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_REPEATED_LOG_FULL);
        }
        const NTSTATUS Result = Routine(Closure, IrpContext, Irp, Attempt);
        Returned = true;
        return Result;
    };

    for (;; Attempt.First = false) {
        Status = NtfsRunOnce(IrpContext, Irp, Run, Rules.MapStatus);
        if (Returned || Irp == nullptr || !NtfsIsRetryStatus(Status)) return Status;
    }
}
