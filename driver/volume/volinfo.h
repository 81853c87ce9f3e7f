// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchQueryVolumeInformation(DEVICE_OBJECT* DeviceObject, IRP* Irp);
// Finishes the IRP itself whenever it returns, also for a bad open.
NTSTATUS NtfsPerformQueryVolumeInformation(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsDispatchSetVolumeInformation(DEVICE_OBJECT* DeviceObject, IRP* Irp);
// Accepts only FileFsLabelInformation, and only through a UserVolumeOpen.
NTSTATUS NtfsPerformSetVolumeInformation(IRP_CONTEXT* IrpContext, IRP* Irp);
