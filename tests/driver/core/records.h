// The driver's records behind a handle, and requests whose common routine a test supplies.
#pragma once

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/verfysup/verify.h"
#include "support/fixture.h"

namespace orvane {

// Valid for as long as the handle is open.
struct Records : DECODED_OPEN {
    explicit Records(const File& Opened) {
        Check(ObReferenceObjectByHandle(Opened.Handle(), 0, KernelMode, &FileObject), u"handle");
        static_cast<DECODED_OPEN&>(*this) = NtfsFastDecodeFileObject(FileObject);
        ObDereferenceObject(FileObject);
    }

    FILE_OBJECT* FileObject;
};

using Routine = std::function<NTSTATUS(IRP_CONTEXT*, IRP*, const REQUEST_ATTEMPT&)>;

struct Outcome {
    NTSTATUS Returned;
    NTSTATUS Completed;
};

// Sends a request of a kind that the driver does not serve, and runs Perform for it in the request frame.
inline Outcome RunInFrame(const Records& On, const Routine& Perform,
                          const REQUEST_RULES& Rules = {.Wait = WaitAlways}) {
    constexpr uint8_t UnservedFunction = 1;
    static std::pair<const Routine*, const REQUEST_RULES*> Next;
    Next = {&Perform, &Rules};
    NtfsData.DriverObject->MajorFunction[UnservedFunction] = [](DEVICE_OBJECT*, IRP* Irp) {
        return NtfsRunRequest(Irp, *Next.first, *Next.second);
    };

    DEVICE_OBJECT* const Device = IoGetRelatedDeviceObject(On.FileObject);
    IRP* const Irp = IoAllocateIrp(Device->StackSize);
    IoGetNextIrpStackLocation(Irp)->MajorFunction = UnservedFunction;
    IoGetNextIrpStackLocation(Irp)->FileObject = On.FileObject;
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    IoSetCompletionRoutine(Irp, NtfsVerifyReadCompletionRoutine, &Done, true, true, true);

    const NTSTATUS Returned = IoCallDriver(Device, Irp);
    KeWaitForSingleObject(&Done);
    const Outcome Result{Returned, Irp->IoStatus.Status};
    IoFreeIrp(Irp);
    return Result;
}

// Runs Body(IRP_CONTEXT*) as a request that succeeds unless it raises.
inline NTSTATUS RunAsRequest(const Records& On, const std::function<void(IRP_CONTEXT*)>& Body) {
    const auto Perform = [&](IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_ATTEMPT&) {
        Body(IrpContext);
        return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
    };
    return RunInFrame(On, Perform).Completed;
}

}  // namespace orvane
