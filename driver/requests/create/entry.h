// IRP_MJ_CREATE.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchCreate(DEVICE_OBJECT* DeviceObject, IRP* Irp);
bool NtfsDispatchFastIoQueryOpen(IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation,
                                 DEVICE_OBJECT* DeviceObject);

// NetworkInformation is null for an ordinary create.
NTSTATUS NtfsPerformCreate(IRP_CONTEXT* IrpContext, IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation);
NTSTATUS NtfsPerformVolumeOpen(IRP_CONTEXT* IrpContext, IRP* Irp);
