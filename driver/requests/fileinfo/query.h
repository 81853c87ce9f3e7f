// IRP_MJ_QUERY_INFORMATION.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchQueryInformation(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformQueryInformation(IRP_CONTEXT* IrpContext, IRP* Irp);
