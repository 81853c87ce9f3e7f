// IRP_MJ_CLEANUP: the last handle of a file object has been closed.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchCleanup(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Raises only to be run again. Otherwise the handle is given up, and the status tells whether all the work that was
// left for it could be done.
NTSTATUS NtfsPerformCleanup(IRP_CONTEXT* IrpContext, IRP* Irp);
