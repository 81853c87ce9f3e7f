// IRP_MJ_WRITE.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The entry of the dispatch table. DeviceObject is a volume's device object.
NTSTATUS NtfsDispatchWrite(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Serves a write. Unless it raises, it disposes of both the context and the IRP: it completes them, defers them,
// or leaves the IRP to a transfer that completes it.
NTSTATUS NtfsPerformWrite(IRP_CONTEXT* IrpContext, IRP* Irp);
