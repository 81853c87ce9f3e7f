// Restart: brings a volume's metadata back to its last committed state, from the log, during mount.
#pragma once

#include "core/forward.h"
#include "platform/status.h"

// Reads the last checkpoint, then runs analysis, redo and undo. Returns whether there was anything to redo or undo.
// The log must be open and VCB_STATE_RESTART_IN_PROGRESS set. Raises STATUS_DISK_CORRUPT_ERROR for a damaged log.
bool NtfsRestartVolume(IRP_CONTEXT* IrpContext, VCB* Vcb);

// After a restart that failed for a transient reason: drops what it has changed in the cache and closes the log as a
// crash would, so that the next mount can begin again.
void NtfsAbandonRestart(VCB* Vcb);

// Flushes and closes the streams that restart opened, whether it succeeded or not. Returns the first flush failure.
NTSTATUS NtfsCloseRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb);
