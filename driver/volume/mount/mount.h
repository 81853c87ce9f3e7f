// IRP_MN_MOUNT_VOLUME.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Runs in a worker thread and waits. Holds the global resource exclusive throughout, so mounts take turns.
NTSTATUS NtfsMountVolume(IRP_CONTEXT* IrpContext, IRP* Irp);
