// Ending a transaction. Whatever way it ends, its entry and its reservation in the log go together.
#include "logging/logsup/commit.h"

#include "core/records.h"
#include "core/strucsup/snapshot.h"
#include "lfs/lfs.h"
#include "logging/logsup/write.h"
#include "ondisk/bitmpsup/freedrecords.h"

void NtfsReleaseTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    if (IrpContext->TransactionId == 0) return;

    const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
    const uint32_t Index = std::exchange(IrpContext->TransactionId, 0);
    const TRANSACTION_ENTRY Ended = *NtfsRestartEntryAt<TRANSACTION_ENTRY>(&Vcb->TransactionTable, Index);
    NtfsFreeRestartTableIndex(&Vcb->TransactionTable, Index);

    const bool Reserved = Ended.UndoRecordCount != 0 || Ended.UndoByteCount != 0;
    if (Reserved && FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE) &&
        !FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS)) {
        LfsAdjustUndoCommitment(Vcb->LogHandle, Ended.UndoRecordCount, -Ended.UndoByteCount);
    }
}

void NtfsCommitCurrentTransaction(IRP_CONTEXT* IrpContext) {
    if (IrpContext->TransactionId == 0) return;
    VCB* Vcb = IrpContext->Vcb;

    // As a compensation record that leaves nothing to undo, it draws on the transaction's own reservation.
    LSN CommitLsn = 0;
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WROTE_LOG)) {
        const LSN NothingToUndo = 0;
        CommitLsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, {}, {DiscardTransaction},
                                       {CompensationLogRecord, &NothingToUndo});
        ++IrpContext->CommittedTransactions;
    }

    const bool Force = CommitLsn != 0 && IrpContext == IrpContext->TopLevelIrpContext &&
                       FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH) &&
                       IrpContext->ExceptionStatus == STATUS_SUCCESS;
    if (!Force) return NtfsReleaseTransaction(IrpContext, Vcb);

    // The changes stand even if the flush fails, so the old sizes must not come back.
    NtfsRefreshScbSnapshots(IrpContext);
    {
        // Nobody may log in between and take the room that was reserved for the flush.
        const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
        NtfsReleaseTransaction(IrpContext, Vcb);
        LfsPrepareFlush(Vcb->LogHandle, CommitLsn);
    }
    LfsFlushToLsn(Vcb->LogHandle, CommitLsn);
}

void NtfsCommitRequest(IRP_CONTEXT* IrpContext) {
    NtfsCommitCurrentTransaction(IrpContext);
    NtfsRefreshScbSnapshots(IrpContext);
    NtfsFreeDeallocatedRecordLists(IrpContext);
    IrpContext->FreedClusters = 0;
    IrpContext->FreeClusterDelta = 0;
}
