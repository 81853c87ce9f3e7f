// IRP_MJ_SET_INFORMATION.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchSetInformation(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformSetInformation(IRP_CONTEXT* IrpContext, IRP* Irp);
