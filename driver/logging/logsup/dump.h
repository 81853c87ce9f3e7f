// The records of an ordinary checkpoint: dumps of the open attributes, their names and the dirty pages.
#pragma once

#include "core/forward.h"
#include "logging/records.h"
#include "logging/tables.h"

// A dirty page table that lives for a scope, with entries for one page of the volume.
struct DIRTY_PAGE_TABLE : RESTART_TABLE_HOLDER, NOT_COPYABLE {
    explicit DIRTY_PAGE_TABLE(const VCB* Vcb);
    ~DIRTY_PAGE_TABLE() { NtfsUninitializeRestartTable(this); }
};

// Logs the three dumps in the request's transaction and notes them in Area. Open attributes that have neither a stream
// nor a dirty page are dropped on the way. Returns the oldest LSN of any dirty page, or MAXLONGLONG when there is none.
// The caller holds the open attribute table.
LSN NtfsDumpAttributesAndPages(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_AREA* Area);

// Logs a whole table, and gives the record's LSN and length.
void NtfsDumpRestartTable(IRP_CONTEXT* IrpContext, VCB* Vcb, NTFS_LOG_OPERATION Operation,
                          const RESTART_TABLE_HOLDER* Holder, LSN* Lsn, uint32_t* Length);
