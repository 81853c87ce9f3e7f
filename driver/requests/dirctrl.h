// IRP_MJ_DIRECTORY_CONTROL.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchDirectoryControl(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformDirectoryControl(IRP_CONTEXT* IrpContext, IRP* Irp);
