// IRP_MJ_DEVICE_CONTROL, and the controls that the driver sends itself.
#pragma once

#include "core/ntfsdata/exception.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchDeviceControl(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformDeviceControl(IRP_CONTEXT* IrpContext, IRP* Irp);

// Sends a device control and waits for its status.
NTSTATUS NtfsDeviceIoControl(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, uint32_t IoControlCode,
                             void* InputBuffer, uint32_t InputBufferLength, void* OutputBuffer,
                             uint32_t OutputBufferLength);

// Sends the request that Build(KEVENT*, IO_STATUS_BLOCK*) makes and waits for its status. Raises when there is none.
template <class BUILD>
NTSTATUS NtfsCallDiskAndWait(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, BUILD Build) {
    KEVENT Event;
    KeInitializeEvent(&Event, NotificationEvent, false);
    IO_STATUS_BLOCK IoStatus{};
    IRP* const Irp = Build(&Event, &IoStatus);
    if (Irp == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    const NTSTATUS Status = IoCallDriver(DeviceObject, Irp);
    if (Status != STATUS_PENDING) return Status;
    KeWaitForSingleObject(&Event);
    return IoStatus.Status;
}
