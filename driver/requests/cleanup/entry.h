// IRP_MJ_CLEANUP.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchCleanup(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformCleanup(IRP_CONTEXT* IrpContext, IRP* Irp);
