// The entries that add to the log and force it. Each holds the log's resource for the call.
#include "lfs/flush.h"
#include "lfs/lfs.h"
#include "lfs/logpgsup.h"
#include "lfs/logrcsup.h"
#include "lfs/strucsup.h"

// Checks and locks the handle, then passes the work to the log's internal routines. Writing and
// changing the reservation raise on a closed log, while the two flush entries quietly do nothing.
bool LfsWriteLogRecord(LFS_LOG_HANDLE LogHandle, std::span<const LFS_WRITE_ENTRY> WriteEntries,
                       LFS_RECORD_KIND RecordKind, uint32_t TransactionId, LSN UndoNextLsn, LSN PreviousLsn,
                       int32_t UndoRequirement, LSN* Lsn) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    return LfsWriteLogRecordIntoLogPage(
        Log.Lch, {WriteEntries, RecordKind, TransactionId, UndoNextLsn, PreviousLsn, UndoRequirement}, Lsn);
}

void LfsFlushToLsn(LFS_LOG_HANDLE LogHandle, LSN Lsn) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    if (Log.Lfcb != nullptr) LfsFlushToLsnPriv(Log.Lfcb, Lsn);
}

void LfsPrepareFlush(LFS_LOG_HANDLE LogHandle, LSN Lsn) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    if (Log.Lfcb != nullptr) LfsCloseRecordPage(Log.Lfcb, Lsn);
}

void LfsAdjustUndoCommitment(LFS_LOG_HANDLE LogHandle, uint32_t NumberOfRecords, int32_t UndoBytes) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    // Widened to a signed type first: negating an unsigned 1 would give 4294967295.
    const int64_t Records = NumberOfRecords;
    // Positive UndoBytes set the commitment outright: with a cost of 1000 and 400 already
    // committed, the change is 600. Zero or negative bytes give back the cost of that many
    // records, relative to what is committed.
    LfsChangeUndoCommitment(Log.Lch, UndoBytes > 0
                                         ? LfsUndoCost(Log.Lfcb, Records, UndoBytes) - Log.Lch->ClientUndoCommitment
                                         : LfsUndoCost(Log.Lfcb, -Records, UndoBytes));
}
