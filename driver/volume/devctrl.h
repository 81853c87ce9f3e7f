// IRP_MJ_DEVICE_CONTROL, and the controls that the driver sends itself.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchDeviceControl(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformDeviceControl(IRP_CONTEXT* IrpContext, IRP* Irp);

// Sends a device control and waits for its status.
NTSTATUS NtfsDeviceIoControl(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, uint32_t IoControlCode,
                             void* InputBuffer, uint32_t InputBufferLength, void* OutputBuffer,
                             uint32_t OutputBufferLength);
