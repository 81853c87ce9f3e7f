// The life of a request's two contexts, and its completion.
#pragma once

#include "core/records.h"

// Returns the context in force: NewContext if it was installed, else the one of this driver that the thread has.
// ForceTopLevel always installs, with SetTopLevel as IsTopLevel. Prefer TOP_LEVEL_SCOPE.
TOP_LEVEL_CONTEXT* NtfsInitializeTopLevelContext(TOP_LEVEL_CONTEXT* NewContext, bool ForceTopLevel, bool SetTopLevel);
void NtfsRestoreTopLevelContext(TOP_LEVEL_CONTEXT* Installed);

// The thread's context, or null when its top-level value is anything else.
TOP_LEVEL_CONTEXT* NtfsGetTopLevelContext();

// Whether nothing is held further up the thread, so that the request may be retried or posted.
bool NtfsIsTopLevelRequest(const IRP_CONTEXT* IrpContext);

enum TOP_LEVEL_MODE {
    JoinTopLevel,   // most entry routines: part of the request that the thread is in, if any
    ForceTopLevel,  // read, directory control and posted requests: always on their own
    ForceNested,    // the driver's work items: on their own, but never retried or posted
};

// Keeps a top-level context in force for a scope. It must live on the stack.
class TOP_LEVEL_SCOPE : NOT_COPYABLE {
public:
    explicit TOP_LEVEL_SCOPE(TOP_LEVEL_MODE Mode)
        : InForce(NtfsInitializeTopLevelContext(&Own, Mode != JoinTopLevel, Mode == ForceTopLevel)) {}
    ~TOP_LEVEL_SCOPE() {
        if (Installed()) NtfsRestoreTopLevelContext(&Own);
    }

    TOP_LEVEL_CONTEXT* operator->() const { return InForce; }
    bool Installed() const { return InForce == &Own; }

    // Makes a request the thread's first, or ties it to the one that is.
    void Link(IRP_CONTEXT* IrpContext) const {
        if (InForce->TopLevelIrpContext == nullptr) InForce->TopLevelIrpContext = IrpContext;
        IrpContext->TopLevelIrpContext = InForce->TopLevelIrpContext;
    }

private:
    TOP_LEVEL_CONTEXT Own;
    TOP_LEVEL_CONTEXT* InForce;
};

// Makes a context its own top level, and the thread forget it. For one that passes to another thread.
void NtfsDetachFromThread(IRP_CONTEXT* IrpContext);

// Irp may be null; Vcb is then the caller's to set. The new context is its own top level until it is linked.
// Raises when pool runs out, and STATUS_INVALID_DEVICE_REQUEST for a file object on the file system's own device.
// MustSucceed is for a request that cannot be sent again, and falls back on the system's reserve of pool.
IRP_CONTEXT* NtfsCreateIrpContext(IRP* Irp, bool Wait, bool MustSucceed = false);

// Prepares a context in the caller's own storage. It must have IRP_CONTEXT_FLAG_KEEP_CONTEXT to be completed.
void NtfsInitializeIrpContext(IRP_CONTEXT* IrpContext, bool Wait);

// Gives up the files, streams and end-of-file advance that the request holds. It must have no transaction.
void NtfsReleaseRequestResources(IRP_CONTEXT* IrpContext);

// Gives up all that the request holds, then frees the context and clears the pointer. With
// IRP_CONTEXT_FLAG_KEEP_CONTEXT it is reset for another attempt instead, and loses that flag.
void NtfsCleanupIrpContext(IRP_CONTEXT** IrpContext);

// Commits the request's transaction, whatever Status is; cleans the context up; completes the IRP. Either address,
// or the pointer at it, may be null, and each pointer is cleared when it is used up. Only the commit can raise, and
// then both are still the caller's.
void NtfsCompleteRequest(IRP_CONTEXT** IrpContext, IRP** Irp, NTSTATUS Status);

// The same for `return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);`.
inline NTSTATUS NtfsFinishRequest(IRP_CONTEXT* IrpContext, IRP* Irp, NTSTATUS Status) {
    NtfsCompleteRequest(&IrpContext, &Irp, Status);
    return Status;
}

// Answers a create, cleanup or close of the file system's own device.
NTSTATUS NtfsCompleteFileSystemDeviceRequest(IRP* Irp);
