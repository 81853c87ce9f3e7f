// The first part of restart: rebuilding the three tables as they stood at the crash. No page is touched.
// The caller holds the open attribute table and the transaction table.
#pragma once

#include "core/forward.h"
#include "logging/records.h"
#include "logging/tables.h"

// Loads the tables from the last checkpoint's dumps. Returns the record behind which analysis starts, or 0.
LSN NtfsInitializeRestartState(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_TABLE_HOLDER* DirtyPageTable);

// Brings the tables up to the end of the log. Returns the LSN at which redo must start.
LSN NtfsAnalysisPass(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN CheckpointLsn, RESTART_TABLE_HOLDER* DirtyPageTable);

// The entry that covers a cluster of a stream, or null.
DIRTY_PAGE_ENTRY* NtfsFindDirtyPage(const RESTART_TABLE_HOLDER* DirtyPageTable, uint32_t TargetAttribute, VCN Vcn);
