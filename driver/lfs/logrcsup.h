// Laying one record into the log's pages.
#pragma once

#include "lfs/records.h"

struct LFS_NEW_RECORD {
    std::span<const LFS_WRITE_ENTRY> WriteEntries;
    LFS_RECORD_KIND RecordKind;
    uint32_t TransactionId;
    LSN UndoNextLsn;
    LSN PreviousLsn;
    int32_t UndoRequirement;
    bool ForceToDisk;  // the caller will flush it at once
};

// Returns whether less than a quarter of the log stays free. When it raises, nothing was written or reserved. The
// caller holds the log's resource.
bool LfsWriteLogRecordIntoLogPage(LCH* Lch, const LFS_NEW_RECORD& Record, LSN* Lsn);
