// The controls that lock, unlock, dismount and dirty a volume. Each needs a volume handle, and completes the IRP.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// For the only handle on the volume: writes everything out and takes the volume down, but keeps the disk.
NTSTATUS NtfsLockVolume(IRP_CONTEXT* IrpContext, IRP* Irp);

// Dismounts too, since the lock's owner may have changed anything. The next open mounts afresh.
NTSTATUS NtfsUnlockVolume(IRP_CONTEXT* IrpContext, IRP* Irp);

// Cuts all open handles off. The volume is dismounted also when a write fails; that failure is the status.
NTSTATUS NtfsDismountVolume(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsDirtyVolumeRequest(IRP_CONTEXT* IrpContext, IRP* Irp);
