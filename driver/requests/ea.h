// IRP_MJ_QUERY_EA and IRP_MJ_SET_EA.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchQueryEa(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformQueryEa(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsDispatchSetEa(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformSetEa(IRP_CONTEXT* IrpContext, IRP* Irp);
