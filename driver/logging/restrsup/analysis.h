// The first part of restart: rebuilding the three tables as they stood at the crash. No page is touched.
// The caller holds the open attribute table and the transaction table.
#pragma once

#include "core/forward.h"
#include "logging/records.h"
#include "logging/restrsup/dirtypages.h"

// Loads the tables from the last checkpoint's dumps. Returns the record behind which analysis starts, or 0.
LSN NtfsInitializeRestartState(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_PAGES* DirtyPageTable);

// Brings the tables up to the end of the log. Returns the LSN at which redo must start.
LSN NtfsAnalysisPass(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN CheckpointLsn, RESTART_PAGES* DirtyPageTable);
