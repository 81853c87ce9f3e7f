// Keeping IRPs on a queue where they can be cancelled.
//
// Whoever takes an IRP's cancel routine away owns the IRP. A cancel routine releases the cancel spin lock, takes the
// queue's lock, unlinks the IRP if it is still linked, and completes it. KeepIrp and ClaimIrp need the queue's lock.
#pragma once

#include "platform/io.h"

inline FILE_OBJECT* FileObjectOf(const IRP* Irp) { return IoGetCurrentIrpStackLocation(Irp)->FileObject; }
inline bool IsQueued(const IRP* Irp) { return Irp->Tail.Overlay.ListEntry.IsLinked(); }

// False when the IRP was cancelled already: it is then still the caller's.
inline bool MakeCancellable(IRP* Irp, DRIVER_CANCEL* Cancel) {
    IoSetCancelRoutine(Irp, Cancel);
    return !Irp->Cancel || IoSetCancelRoutine(Irp, nullptr) == nullptr;
}

// For a caller that holds no lock.
inline NTSTATUS CompleteIrp(IRP* Irp, NTSTATUS Status) {
    Irp->IoStatus = {Status, 0};
    IoCompleteRequest(Irp);
    return Status;
}

// IRPs whose outcome is settled. They are completed when the batch goes out of scope, so declare it before taking
// the lock: completion runs other people's code, and may close a file.
class COMPLETION_BATCH : NOT_COPYABLE {
public:
    COMPLETION_BATCH() { Irps.Initialize(); }
    ~COMPLETION_BATCH() {
        while (IRP* Irp = Irps.RemoveHead()) IoCompleteRequest(Irp);
    }

    NTSTATUS Add(IRP* Irp, NTSTATUS Status, uintptr_t Information = 0) {
        Irp->IoStatus = {Status, Information};
        Irps.InsertTail(Irp);
        return Status;
    }

private:
    IRP_LIST Irps;
};

// Queues the IRP and marks it pending, leaving Context for the cancel routine. False when it was cancelled already.
inline bool KeepIrp(IRP_LIST& Queue, IRP* Irp, DRIVER_CANCEL* Cancel, void* Context) {
    Irp->Tail.Overlay.DriverContext[0] = Context;
    if (!MakeCancellable(Irp, Cancel)) return false;
    IoMarkIrpPending(Irp);
    Queue.InsertTail(Irp);
    return true;
}

// Takes the IRP off its queue. False when its cancel routine has started, and will complete it.
inline bool ClaimIrp(IRP* Irp) {
    IRP_LIST::Remove(Irp);
    return IoSetCancelRoutine(Irp, nullptr) != nullptr;
}

// Opens a cancel routine: gives the context that KeepIrp was given.
template <class T>
T* BeginCancel(IRP* Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    return static_cast<T*>(Irp->Tail.Overlay.DriverContext[0]);
}
