// IRP_MJ_SHUTDOWN.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Returns STATUS_SUCCESS even when a volume could not be flushed.
NTSTATUS NtfsDispatchShutdown(DEVICE_OBJECT* DeviceObject, IRP* Irp);
