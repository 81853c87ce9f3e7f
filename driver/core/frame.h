// The frame in which every request runs: a critical region, a top-level context, an IRP_CONTEXT, exception
// processing, and a loop that repeats the request while it could not wait or found the log full.
//
//     NTSTATUS NtfsDispatchQueryEa(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformQueryEa); }
//
// A common routine either raises, with the context and the IRP untouched, or disposes of both.
#pragma once

#include <type_traits>

#include "core/ntfsdata/context.h"
#include "core/ntfsdata/exception.h"
#include "core/records.h"

enum WAIT_RULE { WaitIfSynchronous, WaitAlways, WaitNever };

// Given a request's failure, returns the status with which it ends. It runs before the request is undone.
using STATUS_MAPPING = NTSTATUS(IRP* Irp, NTSTATUS Status);

// How an entry routine differs from the others.
struct REQUEST_RULES {
    TOP_LEVEL_MODE TopLevel = JoinTopLevel;
    WAIT_RULE Wait = WaitIfSynchronous;
    STATUS_MAPPING* MapStatus = nullptr;
    bool MustRun = false;  // neither a lack of pool for the context nor a failed checkpoint ends the request
};

// For a common routine that needs to know how often it has run.
struct REQUEST_ATTEMPT {
    bool First = true;
    uint32_t LogFullRetries = 0;                 // this attempt included
    NTSTATUS CheckpointStatus = STATUS_SUCCESS;  // with MustRun, how the checkpoint before this attempt failed
};

// What the loss of the file means to a request: a read is at the end of the file, and a write or a new end of file
// has nothing left to do. Any other status, and any other request, is left alone.
NTSTATUS NtfsMapFileDeleted(IRP* Irp, NTSTATUS Status);

// Applies MapStatus, which may be null, and goes on to NtfsProcessException.
NTSTATUS NtfsMapAndProcessException(IRP_CONTEXT* IrpContext, IRP* Irp, NTSTATUS ExceptionCode,
                                    STATUS_MAPPING* MapStatus);

// Runs Body(), which returns a status and disposes of the context, once under exception processing. For requests
// that the driver makes itself, and others that have no loop. IrpContext may be null until Body sets it.
template <class BODY>
NTSTATUS NtfsRunOnce(IRP_CONTEXT* const& IrpContext, IRP* Irp, BODY&& Body, STATUS_MAPPING* MapStatus = nullptr) {
    return TryExcept(
        Body, [&](const EXCEPTION_POINTERS& Exception) { return NtfsExceptionFilter(IrpContext, Exception); },
        [&](NTSTATUS Code) { return NtfsMapAndProcessException(IrpContext, Irp, Code, MapStatus); });
}

using REQUEST_ROUTINE = NTSTATUS(void* Closure, IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_ATTEMPT& Attempt);

// The frame itself. IrpContext is null for a new request, or the context of one that is being resumed.
NTSTATUS NtfsRunFrame(IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_RULES& Rules, REQUEST_ROUTINE* Routine,
                      void* Closure);

// Perform takes (IRP_CONTEXT*, IRP*) or (IRP_CONTEXT*, IRP*, const REQUEST_ATTEMPT&) and returns the status.
// A status that it returns is final: only a raised one is retried.
template <class PERFORM>
NTSTATUS NtfsResumeRequest(IRP_CONTEXT* IrpContext, IRP* Irp, PERFORM Perform, const REQUEST_RULES& Rules = {}) {
    const auto Call = [](void* Closure, IRP_CONTEXT* Context, IRP* Request,
                         [[maybe_unused]] const REQUEST_ATTEMPT& Attempt) -> NTSTATUS {
        if constexpr (std::is_invocable_v<PERFORM&, IRP_CONTEXT*, IRP*>) {
            return (*static_cast<PERFORM*>(Closure))(Context, Request);
        } else {
            return (*static_cast<PERFORM*>(Closure))(Context, Request, Attempt);
        }
    };
    return NtfsRunFrame(IrpContext, Irp, Rules, Call, &Perform);
}

template <class PERFORM>
NTSTATUS NtfsRunRequest(IRP* Irp, PERFORM Perform, const REQUEST_RULES& Rules = {}) {
    return NtfsResumeRequest(nullptr, Irp, Perform, Rules);
}
