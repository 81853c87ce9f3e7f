// The frame of a system call. A request that its caller waits for lives on the caller's reference to the file
// object; one that may be left pending takes a reference of its own.
#include "syscalls/call.h"

#include <mutex>

namespace {

constinit thread_local KPROCESSOR_MODE CallerMode = UserMode;

FILE_BODY* Unlist(IRP* Irp) {
    FILE_BODY* File = BodyOf(Irp->Tail.Overlay.OriginalFileObject);
    const std::lock_guard Hold(File->RequestLock);
    File->Requests.Remove(Irp);
    return File;
}

void FinishAwaited(IRP* Irp) {
    Unlist(Irp);
    IopReportAndFree(Irp);
}

// The reference goes before the event is set, so that whoever then closes the handle sends the close itself.
void FinishUnawaited(IRP* Irp) {
    IopDereferenceDeferred(Unlist(Irp));
    IopReportAndFree(Irp);
}

}  // namespace

KPROCESSOR_MODE IopCallerMode() { return CallerMode; }

KERNEL_CALLER::KERNEL_CALLER() : Previous(std::exchange(CallerMode, KernelMode)) {}
KERNEL_CALLER::~KERNEL_CALLER() { CallerMode = Previous; }

CALL::CALL(HANDLE Value, ACCESS_MASK Access, IO_REPLY Reply) : Reply(Reply) {
    if (Reply.Event != nullptr) KeClearEvent(Reply.Event);
    Require(IopReferenceHandle(Value, &Handle), STATUS_INVALID_HANDLE);
    if (Failed()) return;
    if (IsSynchronous()) ExAcquireFastMutexUnsafe(&File()->SynchronousLock);
    Require(Mode == KernelMode || !FlagOn(Access, ~Handle.GrantedAccess), STATUS_ACCESS_DENIED);
}

CALL::~CALL() {
    if (Irp != nullptr) IopDiscardIrp(Irp);
    if (File() == nullptr) return;
    if (IsSynchronous()) ExReleaseFastMutexUnsafe(&File()->SynchronousLock);
    ObDereferenceObject(File());
}

const FAST_IO_DISPATCH& CALL::FastIo() const {
    static constexpr FAST_IO_DISPATCH None{};
    const FAST_IO_DISPATCH* Table = File()->Target->DriverObject->FastIoDispatch;
    // An open of a device itself belongs to no volume, and a file system's fast routines assume one.
    return Table != nullptr && File()->Vpb != nullptr ? *Table : None;
}

IO_STACK_LOCATION* CALL::Begin(uint8_t MajorFunction, uint8_t MinorFunction) {
    if (Failed()) return nullptr;
    Irp = IopAllocateFileIrp(File(), MajorFunction);
    Require(Irp != nullptr, STATUS_INSUFFICIENT_RESOURCES);
    if (Failed()) return nullptr;
    Irp->RequestorMode = Mode;
    IoGetNextIrpStackLocation(Irp)->MinorFunction = MinorFunction;
    return IoGetNextIrpStackLocation(Irp);
}

NTSTATUS CALL::Send() {
    if (Failed()) return Answer({Status, 0});
    IRP* Request = std::exchange(Irp, nullptr);
    {
        const std::lock_guard Hold(File()->RequestLock);
        File()->Requests.InsertTail(Request);
    }
    if (Reply.Event == nullptr || IsSynchronous()) {
        SetFlag(Request->Flags, IRP_SYNCHRONOUS_API);
        Request->Finish = FinishAwaited;
        return Answer(IopCallAndWait(File()->Target, Request));
    }
    ObReferenceObject(File());
    Request->UserIosb = Reply.IoStatus;
    Request->UserEvent = Reply.Event;
    Request->Finish = FinishUnawaited;
    return IoCallDriver(File()->Target, Request);
}

NTSTATUS CALL::Answer(IO_STATUS_BLOCK Outcome) {
    if (Reply.IoStatus != nullptr) *Reply.IoStatus = Outcome;
    if (Reply.Event != nullptr) KeSetEvent(Reply.Event);
    return Outcome.Status;
}
