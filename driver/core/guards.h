// Scope guards for the driver's own locks. The general ones are the platform's: CRITICAL_REGION, SPIN_LOCK_HOLD,
// FAST_MUTEX_HOLD, RESOURCE_HOLD, POOL_BLOCK and ScopeExit.
#pragma once

#include <exception>

#include "core/records.h"

// Holds a volume's FcbTableMutex. It may be let go and taken again; `&Table.Held` is what NtfsDeleteFcb asks for.
class FCB_TABLE_HOLD : NOT_COPYABLE {
public:
    explicit FCB_TABLE_HOLD(VCB* Vcb) : Mutex(&Vcb->FcbTableMutex) { Acquire(); }
    ~FCB_TABLE_HOLD() {
        if (Held) Release();
    }

    void Acquire() {
        ExAcquireFastMutexUnsafe(Mutex);
        Held = true;
    }
    void Release() {
        Held = false;
        ExReleaseFastMutexUnsafe(Mutex);
    }

    bool Held = false;

private:
    FAST_MUTEX* Mutex;
};

// Lets a request wait for the length of a scope, whatever it may do otherwise.
class WAIT_ALLOWED : NOT_COPYABLE {
public:
    explicit WAIT_ALLOWED(IRP_CONTEXT* IrpContext) : IrpContext(IrpContext), CouldWait(NtfsCanWait(IrpContext)) {
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    }
    ~WAIT_ALLOWED() {
        if (CouldWait) return;

        // Exception processing counts on the flag, and posts a request whose caller must not be kept waiting.
        if (std::uncaught_exceptions() > Unwinding) {
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_POST_ON_RETRY);
        } else {
            ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        }
    }

private:
    IRP_CONTEXT* IrpContext;
    bool CouldWait;
    int Unwinding = std::uncaught_exceptions();
};
