// IRP_MJ_CREATE, and the query that opens a file only to read its attributes.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchCreate(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Neither completes nor posts the IRP, but leaves the outcome in it. False asks for an ordinary open instead.
bool NtfsDispatchFastIoQueryOpen(IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation,
                                 DEVICE_OBJECT* DeviceObject);

// NetworkInformation is null for an ordinary create. One that turns out to be of the volume raises STATUS_CANT_WAIT
// with IRP_CONTEXT_FLAG_VOLUME_OPEN set, and is from then on to be given to NtfsPerformVolumeOpen.
NTSTATUS NtfsPerformCreate(IRP_CONTEXT* IrpContext, IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation);
NTSTATUS NtfsPerformVolumeOpen(IRP_CONTEXT* IrpContext, IRP* Irp);
