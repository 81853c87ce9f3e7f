// Requests: allocating, building, sending, completing and cancelling them, and their MDLs.
#include "io/irp.h"

#include <mutex>

#include "io/objects.h"

namespace {

// Takes requests from allocation to their end. A builder fills the next stack location and
// attaches buffers, IoCallDriver steps down one location and calls the driver, and
// IoCompleteRequest climbs back through the completion routines. What remains then is to count
// down a master IRP, run the IRP's Finish function, or report the result and free everything.
// IopCallAndWait joins sending and waiting for callers that need the outcome. A single cancel lock
// covers the moment when a cancel routine is taken out of an IRP to be run.
constexpr uint32_t IRP_TAG = PoolTag("Irp ");
constexpr uint32_t MDL_TAG = PoolTag("Mdl ");

KSPIN_LOCK CancelLock;

IRP* AllocateIrp(int8_t StackSize, POOL_TYPE Pool) {
    const size_t Size = sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION);
    auto* Irp = static_cast<IRP*>(ExAllocatePoolWithTag(Pool, Size, IRP_TAG));
    if (Irp == nullptr) return nullptr;
    RtlZeroMemory(Irp, Size);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = static_cast<uint16_t>(Size);
    Irp->StackCount = StackSize;
    // Locations follow the IRP in memory and are used from the last one down. With a StackSize of
    // 2 this starts at 3, one past the end, and the first send moves it to 2.
    Irp->CurrentLocation = static_cast<int8_t>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = Add2Ptr<IO_STACK_LOCATION>(Irp, static_cast<int64_t>(Size));
    Irp->Tail.Overlay.Thread = KeGetCurrentThread();
    Irp->RequestorProcess = IoThreadToProcess(Irp->Tail.Overlay.Thread);
    return Irp;
}

// The MDL belongs to the IRP afterwards, and IopDiscardIrp unlocks and frees it. Operation says
// what the device does to the memory, so a read request locks it for writing.
NTSTATUS AttachLockedMdl(IRP* Irp, void* Buffer, uint32_t Length, LOCK_OPERATION Operation) {
    if (!MmIsRangeAccessible(Buffer, Length)) return STATUS_ACCESS_VIOLATION;
    if (IoAllocateMdl(Buffer, Length, false, Irp) == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    MmProbeAndLockPages(Irp->MdlAddress, Irp->RequestorMode, Operation);
    return STATUS_SUCCESS;
}

// Cancellation is an additional ground: a cancelled IRP that completes with an error runs the
// routine if either the error or the cancel flag was given.
bool WantsCompletionRoutine(const IRP* Irp, uint8_t Control) {
    return FlagOn(Control, NT_SUCCESS(Irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR) ||
           (Irp->Cancel && FlagOn(Control, SL_INVOKE_ON_CANCEL));
}

// False when a completion routine has taken the IRP over.
bool RunCompletionRoutines(IRP* Irp) {
    while (Irp->CurrentLocation <= Irp->StackCount) {
        // A driver's routine is stored in the location of the driver below it, so the stack moves
        // up to the routine's owner before the routine is called.
        IO_STACK_LOCATION* Finished = Irp->Tail.Overlay.CurrentStackLocation++;
        // With two locations and completion at 1, the first pass reaches 2, where a driver stands.
        // The second reaches 3, past the stack, so that routine is the sender's and gets a null
        // device.
        const bool DriverAbove = ++Irp->CurrentLocation <= Irp->StackCount;
        const uint8_t Control = std::exchange(Finished->Control, 0);
        Irp->PendingReturned = FlagOn(Control, SL_PENDING_RETURNED);
        if (WantsCompletionRoutine(Irp, Control)) {
            DEVICE_OBJECT* Device = DriverAbove ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            // The routine may have freed or resent the IRP when it gives this answer, so nothing
            // may touch the IRP afterwards.
            if (Finished->CompletionRoutine(Device, Irp, Finished->Context) == STATUS_MORE_PROCESSING_REQUIRED)
                return false;
        } else if (Irp->PendingReturned && DriverAbove) {
            // Passes the pending mark up on behalf of a driver whose routine did not run. A
            // routine that does run must pass it on itself.
            IoMarkIrpPending(Irp);
        }
    }
    return true;
}

// Releases the cancel lock.
bool RunCancelRoutine(IRP* Irp, DRIVER_CANCEL* Routine, KIRQL Previous) {
    if (Routine == nullptr) {
        IoReleaseCancelSpinLock(Previous);
        return false;
    }
    // The routine is entered with the cancel lock still held and has to release it, restoring this
    // IRQL.
    Irp->CancelIrql = Previous;
    Routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return true;
}

// Paging I/O must go on when pool runs short, since it is how memory is freed.
IRP* BuildPagingIrp(uint8_t MajorFunction, FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset) {
    IRP* Irp = IopAllocateFileIrp(FileObject, MajorFunction, NonPagedPoolMustSucceed);
    Irp->Flags = IRP_PAGING_IO | IRP_NOCACHE;
    Irp->MdlAddress = Mdl;
    Irp->UserBuffer = MmGetMdlVirtualAddress(Mdl);
    Irp->Finish = [](IRP* Finished) {
        // The MDL is the caller's. Left in place, it would be unlocked and freed along with the
        // IRP.
        Finished->MdlAddress = nullptr;
        IopReportAndFree(Finished);
    };
    IoGetNextIrpStackLocation(Irp)->Parameters.Read = {MmGetMdlByteCount(Mdl), 0, Offset};
    return Irp;
}

IO_STATUS_BLOCK PageSynchronously(uint8_t MajorFunction, FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset) {
    IRP* Irp = BuildPagingIrp(MajorFunction, FileObject, Mdl, Offset);
    // For paging I/O, IoIsOperationSynchronous looks at this flag alone and ignores the file
    // object.
    SetFlag(Irp->Flags, IRP_SYNCHRONOUS_PAGING_IO);
    return IopCallAndWait(IoGetRelatedDeviceObject(FileObject), Irp);
}

NTSTATUS SendSetInformation(IRP* Irp, FILE_INFORMATION_CLASS Class, uint32_t Length, void* Information) {
    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    Next->Parameters.SetFile.Length = Length;
    Next->Parameters.SetFile.FileInformationClass = Class;
    // This is the sender's own memory. Without IRP_DEALLOCATE_BUFFER the IRP does not free it, and
    // the wait below keeps it in use no longer than this call.
    Irp->AssociatedIrp.SystemBuffer = Information;
    return IopCallAndWait(IoGetRelatedDeviceObject(Next->FileObject), Irp).Status;
}

}  // namespace

IRP* IoAllocateIrp(int8_t StackSize) { return AllocateIrp(StackSize, NonPagedPool); }

// Callers that ask for NonPagedPoolMustSucceed use the result without a check; the others must
// handle null.
IRP* IopAllocateFileIrp(FILE_OBJECT* FileObject, uint8_t MajorFunction, POOL_TYPE Pool) {
    IRP* Irp = AllocateIrp(IoGetRelatedDeviceObject(FileObject)->StackSize, Pool);
    if (Irp == nullptr) return nullptr;
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    IoGetNextIrpStackLocation(Irp)->MajorFunction = MajorFunction;
    IoGetNextIrpStackLocation(Irp)->FileObject = FileObject;
    return Irp;
}

// The master's IrpCount must be set before the parts are sent, since the part that brings it to
// zero completes the master.
IRP* IoMakeAssociatedIrp(IRP* Master, int8_t StackSize) {
    IRP* Irp = IoAllocateIrp(StackSize);
    if (Irp == nullptr) return nullptr;
    Irp->Flags = IRP_ASSOCIATED_IRP;
    Irp->AssociatedIrp.MasterIrp = Master;
    Irp->Tail.Overlay.Thread = Master->Tail.Overlay.Thread;
    return Irp;
}

// Frees the IRP alone. One that owns MDLs or buffers must go through IopDiscardIrp.
void IoFreeIrp(IRP* Irp) {
    Irp->Type = 0;
    ExFreePool(Irp);
}

void IopDiscardIrp(IRP* Irp) {
    IoReleaseMdlChain(Irp->MdlAddress);
    if (FlagOn(Irp->Flags, IRP_DEALLOCATE_BUFFER)) ExFreePool(Irp->AssociatedIrp.SystemBuffer);
    ExFreePool(Irp->Tail.Overlay.AuxiliaryBuffer);
    IoFreeIrp(Irp);
}

MDL* IoAllocateMdl(void* Address, uint32_t Length, bool Secondary, IRP* Irp) {
    auto* Mdl = static_cast<MDL*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), MDL_TAG));
    if (Mdl == nullptr) return nullptr;
    MmInitializeMdl(Mdl, Address, Length);
    if (Irp != nullptr) {
        // A secondary MDL goes to the end of the chain; otherwise the new one is stored at the
        // head in place of whatever was there.
        MDL** Link = &Irp->MdlAddress;
        while (Secondary && *Link != nullptr) Link = &(*Link)->Next;
        *Link = Mdl;
    }
    return Mdl;
}

void IoBuildPartialMdl(const MDL* Source, MDL* Target, void* Address, uint32_t Length) {
    const uint32_t Offset = PtrOffset(Source->Address, Address);
    // Compares by subtraction, so a large Length cannot overflow the sum. A Length of 0 stands for
    // the rest of the source: 0x200 into 0x1000 bytes leaves 0xE00.
    ASSERT(Offset <= Source->ByteCount && Length <= Source->ByteCount - Offset);
    *Target = {Target->Next, Address, Length != 0 ? Length : Source->ByteCount - Offset, MDL_PARTIAL};
}

void IoFreeMdl(MDL* Mdl) {
    ASSERT(!FlagOn(Mdl->MdlFlags, MDL_PAGES_LOCKED));
    ExFreePool(Mdl);
}

void IoReleaseMdlChain(MDL* Mdl) {
    while (Mdl != nullptr) {
        if (FlagOn(Mdl->MdlFlags, MDL_PAGES_LOCKED)) MmUnlockPages(Mdl);
        // The next link is read before the MDL that holds it is freed.
        IoFreeMdl(std::exchange(Mdl, Mdl->Next));
    }
}

NTSTATUS IopAttachSystemBuffer(IRP* Irp, const void* Input, uint32_t InputLength, void* Output, uint32_t OutputLength) {
    if (!MmIsRangeAccessible(Input, InputLength) || !MmIsRangeAccessible(Output, OutputLength))
        return STATUS_ACCESS_VIOLATION;
    // One buffer serves both directions, so the larger length counts. An input of 10 and an output
    // of 20 allocate 24 bytes, of which 10 are copied and 14 zeroed, so old pool contents cannot
    // reach the caller.
    const uint32_t Length = Max(InputLength, OutputLength);
    if (Length == 0) return STATUS_SUCCESS;

    // Rounded up, so that a record whose last field fits can be addressed whole.
    const size_t Size = AlignUp(size_t{Length}, sizeof(int64_t));
    void* Buffer = ExAllocatePoolWithTag(NonPagedPool, Size, IO_BUFFER_TAG);
    if (Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(Buffer, Input, InputLength);
    RtlZeroMemory(Add2Ptr(Buffer, InputLength), Size - InputLength);

    Irp->AssociatedIrp.SystemBuffer = Buffer;
    Irp->UserBuffer = Output;
    Irp->UserBufferLength = OutputLength;
    // These flags steer the end of the request: IopReportAndFree copies the output back for
    // IRP_BUFFERED_IO, and IopDiscardIrp frees the buffer for IRP_DEALLOCATE_BUFFER.
    SetFlag(Irp->Flags, IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputLength != 0 ? IRP_INPUT_OPERATION : 0));
    return STATUS_SUCCESS;
}

// After a failure the caller must discard the IRP rather than just free it, since the input buffer
// may already be attached.
NTSTATUS IopAttachControlBuffers(IRP* Irp, uint32_t Code, const void* Input, uint32_t InputLength, void* Output,
                                 uint32_t OutputLength) {
    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    void* Raw = ControlMethod(Code) == METHOD_NEITHER ? const_cast<void*>(Input) : nullptr;
    if (Next->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) {
        Next->Parameters.FileSystemControl = {OutputLength, InputLength, Code, Raw};
    } else {
        Next->Parameters.DeviceIoControl = {OutputLength, InputLength, Code, Raw};
    }

    if (ControlMethod(Code) == METHOD_BUFFERED)
        return IopAttachSystemBuffer(Irp, Input, InputLength, Output, OutputLength);
    if (ControlMethod(Code) == METHOD_NEITHER) {
        Irp->UserBuffer = Output;
        return STATUS_SUCCESS;
    }
    // In the direct methods only the input is buffered. The output length is passed as 0 so that
    // nothing is copied back at completion, as the device uses the caller's memory through the
    // MDL.
    const NTSTATUS Status = IopAttachSystemBuffer(Irp, Input, InputLength, nullptr, 0);
    if (!NT_SUCCESS(Status) || OutputLength == 0) return Status;
    return AttachLockedMdl(Irp, Output, OutputLength,
                           ControlMethod(Code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
}

IRP* IoBuildAsynchronousFsdRequest(uint8_t MajorFunction, DEVICE_OBJECT* Device, void* Buffer, uint32_t Length,
                                   int64_t Offset, IO_STATUS_BLOCK* IoStatus) {
    IRP* Irp = IoAllocateIrp(Device->StackSize);
    if (Irp == nullptr) return nullptr;
    Irp->UserIosb = IoStatus;
    IoGetNextIrpStackLocation(Irp)->MajorFunction = MajorFunction;
    // Other functions get no buffer here; Buffer, Length and Offset are ignored.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return Irp;

    IoGetNextIrpStackLocation(Irp)->Parameters.Read = {Length, 0, Offset};
    Irp->UserBuffer = Buffer;
    if (NT_SUCCESS(AttachLockedMdl(Irp, Buffer, Length, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess)))
        return Irp;
    IoFreeIrp(Irp);
    return nullptr;
}

// Does not wait. The caller sends the IRP and waits on Event, and both Event and IoStatus must
// last until completion.
IRP* IoBuildSynchronousFsdRequest(uint8_t MajorFunction, DEVICE_OBJECT* Device, void* Buffer, uint32_t Length,
                                  int64_t Offset, KEVENT* Event, IO_STATUS_BLOCK* IoStatus) {
    IRP* Irp = IoBuildAsynchronousFsdRequest(MajorFunction, Device, Buffer, Length, Offset, IoStatus);
    if (Irp != nullptr) Irp->UserEvent = Event;
    return Irp;
}

IRP* IoBuildDeviceIoControlRequest(uint32_t Code, DEVICE_OBJECT* Device, const void* Input, uint32_t InputLength,
                                   void* Output, uint32_t OutputLength, KEVENT* Event, IO_STATUS_BLOCK* IoStatus) {
    IRP* Irp = IoBuildSynchronousFsdRequest(IRP_MJ_DEVICE_CONTROL, Device, nullptr, 0, 0, Event, IoStatus);
    if (Irp == nullptr || NT_SUCCESS(IopAttachControlBuffers(Irp, Code, Input, InputLength, Output, OutputLength)))
        return Irp;
    IopDiscardIrp(Irp);
    return nullptr;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* Irp) {
    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    *Next = *IoGetCurrentIrpStackLocation(Irp);
    // The copied location still names the routine of the driver above, which would otherwise run
    // twice.
    IoSetCompletionRoutine(Irp, nullptr, nullptr, false, false, false);
}

void IoSetCompletionRoutine(IRP* Irp, IO_COMPLETION_ROUTINE* Routine, void* Context, bool OnSuccess, bool OnError,
                            bool OnCancel) {
    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    Next->CompletionRoutine = Routine;
    Next->Context = Context;
    // Replaces all the flags of the next location, so the routine must be set after the location
    // is copied and before the IRP is sent.
    Next->Control = (OnSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (OnError ? SL_INVOKE_ON_ERROR : 0) |
                    (OnCancel ? SL_INVOKE_ON_CANCEL : 0);
}

bool IoIsOperationSynchronous(const IRP* Irp) {
    // Paging I/O is judged by its own flag, before the file object is considered. For the rest, a
    // request without a file object counts as synchronous.
    if (FlagOn(Irp->Flags, IRP_PAGING_IO)) return FlagOn(Irp->Flags, IRP_SYNCHRONOUS_PAGING_IO);
    const FILE_OBJECT* FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return FlagOn(Irp->Flags, IRP_SYNCHRONOUS_API) || FileObject == nullptr ||
           FlagOn(FileObject->Flags, FO_SYNCHRONOUS_IO);
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* Device, IRP* Irp) {
    // At 1 the lowest location is already in use, and another step down would land in the IRP
    // itself.
    if (Irp->CurrentLocation <= 1) KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<uintptr_t>(Irp), 0, 0, 0);
    IoSetNextIrpStackLocation(Irp);
    IO_STACK_LOCATION* Current = IoGetCurrentIrpStackLocation(Irp);
    Current->DeviceObject = Device;
    // The driver may complete and free the IRP during this call, so only the returned status can
    // be relied on afterwards.
    return Device->DriverObject->MajorFunction[Current->MajorFunction](Device, Irp);
}

void IoCompleteRequest(IRP* Irp, int8_t) {
    // One past the stack is allowed, so an IRP that was never sent, such as a master split into
    // parts, can be completed.
    if (Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount + 1)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<uintptr_t>(Irp), 0, 0, 0);
    ASSERT(Irp->IoStatus.Status != STATUS_PENDING && Irp->CancelRoutine == nullptr);
    if (!RunCompletionRoutines(Irp)) return;

    if (FlagOn(Irp->Flags, IRP_ASSOCIATED_IRP)) {
        // Read before the part is discarded, since the link to the master lies inside it.
        IRP* Master = Irp->AssociatedIrp.MasterIrp;
        IopDiscardIrp(Irp);
        if (Master->AssociatedIrp.IrpCount.InterlockedDecrement() == 0) IoCompleteRequest(Master);
    } else if (Irp->Finish != nullptr) {
        // Comes before the error case below, so a sender in IopCallAndWait is woken even when the
        // request fails at once.
        Irp->Finish(Irp);
    } else if (NT_ERROR(Irp->IoStatus.Status) && !Irp->PendingReturned) {
        IopDiscardIrp(Irp);  // the sender has the status already, and does not wait
    } else {
        IopReportAndFree(Irp);
    }
}

void IopReportAndFree(IRP* Irp) {
    const IO_STATUS_BLOCK Outcome = Irp->IoStatus;
    // Warnings are not errors here, so a status such as STATUS_BUFFER_OVERFLOW still delivers the
    // data that fitted.
    if (FlagOn(Irp->Flags, IRP_BUFFERED_IO) && Irp->UserBufferLength != 0 && !NT_ERROR(Outcome.Status)) {
        ASSERT(Outcome.Information <= Irp->UserBufferLength);
        RtlCopyMemory(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer,
                      Min(Outcome.Information, Irp->UserBufferLength));
    }
    if (Irp->UserIosb != nullptr) *Irp->UserIosb = Outcome;
    KEVENT* Event = Irp->UserEvent;
    IopDiscardIrp(Irp);
    // Signalled last, from a saved pointer: the IRP is gone by now, and the waiter may leave the
    // stack frame that holds the event and the status block as soon as it wakes.
    if (Event != nullptr) KeSetEvent(Event);
}

IO_STATUS_BLOCK IopCallAndWait(DEVICE_OBJECT* Device, IRP* Irp) {
    IO_STATUS_BLOCK Outcome{};
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    Irp->UserIosb = &Outcome;
    Irp->UserEvent = &Done;
    if (Irp->Finish == nullptr) Irp->Finish = IopReportAndFree;
    IoCallDriver(Device, Irp);
    // Waits whatever IoCallDriver returned, since Done and Outcome live on this stack. If the
    // request has already completed, the event is set and the wait ends at once.
    KeWaitForSingleObject(&Done);
    return Outcome;
}

IO_STATUS_BLOCK IoPageRead(FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset) {
    return PageSynchronously(IRP_MJ_READ, FileObject, Mdl, Offset);
}

IO_STATUS_BLOCK IoSynchronousPageWrite(FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset) {
    return PageSynchronously(IRP_MJ_WRITE, FileObject, Mdl, Offset);
}

// Returns no status; even an immediate failure is reported through IoStatus and Event. These and
// the MDL must stay valid until then.
void IoAsynchronousPagingIo(uint8_t MajorFunction, FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset, KEVENT* Event,
                            IO_STATUS_BLOCK* IoStatus) {
    IRP* Irp = BuildPagingIrp(MajorFunction, FileObject, Mdl, Offset);
    Irp->UserEvent = Event;
    Irp->UserIosb = IoStatus;
    IoCallDriver(IoGetRelatedDeviceObject(FileObject), Irp);
}

NTSTATUS IoSetInformation(FILE_OBJECT* FileObject, FILE_INFORMATION_CLASS Class, uint32_t Length, void* Information) {
    IRP* Irp = IopAllocateFileIrp(FileObject, IRP_MJ_SET_INFORMATION);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->Flags = IRP_SYNCHRONOUS_API;
    return SendSetInformation(Irp, Class, Length, Information);
}

NTSTATUS IopQueryInformation(FILE_OBJECT* FileObject, FILE_INFORMATION_CLASS Class, uint32_t Length,
                             void* Information) {
    IRP* Irp = IopAllocateFileIrp(FileObject, IRP_MJ_QUERY_INFORMATION);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->Flags = IRP_SYNCHRONOUS_API;
    Irp->AssociatedIrp.SystemBuffer = Information;
    IoGetNextIrpStackLocation(Irp)->Parameters.QueryFile = {Length, Class};
    return IopCallAndWait(IoGetRelatedDeviceObject(FileObject), Irp).Status;
}

NTSTATUS IoAdvanceValidDataLength(FILE_OBJECT* FileObject, int64_t ValidDataLength) {
    IRP* Irp = IopAllocateFileIrp(FileObject, IRP_MJ_SET_INFORMATION, NonPagedPoolMustSucceed);
    Irp->Flags = IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO;
    IoGetNextIrpStackLocation(Irp)->Parameters.SetFile.AdvanceOnly = true;
    // Can live on the stack because SendSetInformation waits for the request to finish.
    FILE_END_OF_FILE_INFORMATION Information{ValidDataLength};
    return SendSetInformation(Irp, FileEndOfFileInformation, sizeof(Information), &Information);
}

KIRQL IoAcquireCancelSpinLock() { return KeAcquireSpinLock(&CancelLock); }
void IoReleaseCancelSpinLock(KIRQL Previous) { KeReleaseSpinLock(&CancelLock, Previous); }

bool IoCancelIrp(IRP* Irp) {
    const KIRQL Previous = IoAcquireCancelSpinLock();
    Irp->Cancel = true;
    // Taking the routine out under the lock leaves it to one canceller. False means that there was
    // none to run, and the IRP will complete in its own time with Cancel set.
    return RunCancelRoutine(Irp, IoSetCancelRoutine(Irp, nullptr), Previous);
}

// A listed IRP cannot be freed while the list is locked, nor complete once its cancel routine is ours.
void IopCancelRequestsOf(FILE_OBJECT* FileObject) {
    FILE_BODY* File = BodyOf(FileObject);
    // Handles one IRP per pass, because running its routine releases the cancel lock and the list
    // may change. The next pass starts from the front and skips those already handled, whose
    // routine is now null.
    for (IRP* Irp = nullptr;;) {
        const KIRQL Previous = IoAcquireCancelSpinLock();
        DRIVER_CANCEL* Routine = nullptr;
        {
            const std::lock_guard Hold(File->RequestLock);
            for (Irp = File->Requests.First(); Irp != nullptr; Irp = File->Requests.Next(Irp)) {
                Irp->Cancel = true;
                if (Routine = IoSetCancelRoutine(Irp, nullptr); Routine != nullptr) break;
            }
        }
        // When no routine is left, this only releases the cancel lock, and the loop ends.
        if (!RunCancelRoutine(Irp, Routine, Previous)) return;
    }
}
