// IRP_MJ_QUERY_SECURITY and IRP_MJ_SET_SECURITY.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchQuerySecurity(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformQuerySecurity(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsDispatchSetSecurity(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformSetSecurity(IRP_CONTEXT* IrpContext, IRP* Irp);
