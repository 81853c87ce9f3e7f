// Carrying out one redo or undo operation on the page that its record names.
#pragma once

#include "core/forward.h"
#include "logging/records.h"

struct BCB;

// One direction of a checked log record.
struct REPLAYED_ACTION {
    const NTFS_LOG_RECORD_HEADER* LogRecord;
    NTFS_LOG_OPERATION Operation;
    const void* Data;
    uint32_t Length;
    const void* RecordEnd;  // of the whole log record, which a structure in Data must not pass
    LSN RedoLsn = 0;        // the record's LSN for a redo, which a page that has it already is spared; 0 for an undo
};

// Scb is the record's stream. When a page was changed it is left pinned in *Bcb, for the caller to set dirty, and the
// result is the field where it keeps its LSN, or null if none is to be stored. An action that does not fit the page
// changes nothing and marks the volume dirty. A failure to pin is raised.
LSN* NtfsApplyLogAction(IRP_CONTEXT* IrpContext, SCB* Scb, const REPLAYED_ACTION& Action, BCB** Bcb);
