// The streams that log records name.
//
// Restart cannot trust any file record yet, so it opens its streams without them: their run maps and sizes are made
// from the LCNs in the log and cover only the pages that it touches.
#pragma once

#include "core/forward.h"
#include "logging/records.h"
#include "logging/tables.h"

// Makes an SCB for every open attribute, and maps the clusters of the dirty pages.
void NtfsOpenRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_TABLE_HOLDER* DirtyPageTable);

// The stream of a record's TargetAttribute. Raises STATUS_DISK_CORRUPT_ERROR when there is none.
SCB* NtfsGetRestartScb(IRP_CONTEXT* IrpContext, VCB* Vcb, const NTFS_LOG_RECORD_HEADER* LogRecord);

// The most that one record can change in the stream: a page, or an index buffer where that is larger.
uint32_t NtfsLoggedUnitSize(const SCB* Scb);

// Makes the stream ready for pins. During restart its pages move only when asked.
void NtfsPrepareRestartStream(IRP_CONTEXT* IrpContext, SCB* Scb);

// During restart, before a record is undone: maps its clusters if redo had no need of them.
void NtfsMapClustersForUndo(IRP_CONTEXT* IrpContext, SCB* Scb, const NTFS_LOG_RECORD_HEADER* LogRecord);

// Writes all that restart has changed and empties the cache of it, since a page may hold zeros for unmapped clusters.
void NtfsFlushRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb);
