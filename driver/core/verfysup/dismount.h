// Taking a volume out of service.
#pragma once

#include "core/records.h"
#include "logging/logsup/logfile.h"

// Commits, stops the log and releases every internal stream; it flushes nothing. The caller holds the volume
// exclusive. With DetachVpb the device is set free for a new mount, and the VCB goes with its last reference.
void NtfsDismountVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool DetachVpb, LOG_ENDING Ending = KeepLogIfNeeded);
