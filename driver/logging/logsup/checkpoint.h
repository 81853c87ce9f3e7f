// Checkpoints: they record where restart must begin, and so give the log's older space back.
#pragma once

#include "core/forward.h"
#include "logging/records.h"

// The log space kept in hand so that a checkpoint can always be written.
inline constexpr uint32_t CHECKPOINT_RESERVED_RECORDS = 2;
inline constexpr int32_t CHECKPOINT_RESERVED_BYTES = 8192 + sizeof(RESTART_AREA);

// An ordinary checkpoint dumps the restart tables while requests run on, and yields to one already running. A clean
// one acquires all files, flushes the logged streams (all streams with FlushVolume) and empties the tables; it is
// skipped when the volume's restart area has moved on from LastKnownRestartAreaLsn. With OwnsCheckpoint the caller
// has set VCB_CHECKPOINT_IN_PROGRESS itself. The request must have no transaction open; a clean checkpoint that
// raises may leave one to roll back.
void NtfsCheckpointVolume(IRP_CONTEXT* IrpContext, VCB* Vcb, bool OwnsCheckpoint, bool CleanCheckpoint,
                          bool FlushVolume, LSN LastKnownRestartAreaLsn);

// For a caller that passes OwnsCheckpoint on a mounted volume. The first waits for a running checkpoint and keeps
// others from starting; it comes before any file is acquired.
void NtfsClaimCheckpointing(VCB* Vcb);
void NtfsEndCheckpointing(VCB* Vcb);

// Makes room in the log before a request that met STATUS_LOG_FILE_FULL is tried again.
void NtfsCheckpointForLogFull(IRP_CONTEXT* IrpContext);
