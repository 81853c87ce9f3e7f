// IRP_MJ_READ.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The entry of the dispatch table. DeviceObject is a volume's device object.
NTSTATUS NtfsDispatchRead(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Serves a read. Unless it raises, it disposes of both the context and the IRP: it completes them, posts them,
// or leaves the IRP to a transfer that completes it. AcquireScb is false only when another thread holds the
// stream on this one's behalf.
NTSTATUS NtfsPerformRead(IRP_CONTEXT* IrpContext, IRP* Irp, bool AcquireScb);
