// Undoing a transaction. Each undone record is followed by a compensation record that points past it, so nothing is
// ever undone twice and a compensation is never undone at all.
#include "logging/restrsup/rollback.h"

#include "core/guards.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/write.h"
#include "logging/restrsup/apply.h"
#include "logging/restrsup/query.h"
#include "logging/restrsup/streams.h"

namespace {

// A value that was cut has lost the clusters of the bytes that are to be put back. The later records are undone by now,
// so the file record has those clusters again, and the run map is made to read it afresh. The value may have been
// longer midway than both before the request and now, so the stream is let reach them; the snapshot's sizes come back
// once the rollback is over.
void ReloadRunsForUndo(SCB* Scb, const NTFS_LOG_RECORD_HEADER* Header) {
    if (Header->UndoOperation != UpdateNonresidentValue || Scb == Scb->Vcb->MftScb) return;
    if (const int64_t End = BytesFromClusters(Scb->Vcb, Header->FirstVcn + Header->LcnCount);
        End > Scb->Header.AllocationSize) {
        const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
        Scb->Header.AllocationSize = End;
    }
    for (uint32_t Cluster = 0; Cluster < Header->LcnCount; ++Cluster) {
        LCN Lcn;
        if (!NtfsLookupMcbEntry(&Scb->Mcb, Header->FirstVcn + Cluster, &Lcn) || Lcn != Header->LcnArray()[Cluster])
            return NtfsTruncateMcb(&Scb->Mcb, 0, MAXLONGLONG, /*RemoveRuns=*/false);
    }
}

void UndoRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const LOG_QUERY& Query) {
    const NTFS_LOG_RECORD_HEADER* Header = Query.CheckedHeader();
    if (Header->UndoOperation == NoAction || Header->UndoOperation == CompensationLogRecord) return;

    SCB* Scb = NtfsGetRestartScb(IrpContext, Vcb, Header);
    if (FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS)) {
        NtfsMapClustersForUndo(IrpContext, Scb, Header);
    } else {
        ReloadRunsForUndo(Scb, Header);
    }

    PINNED Bcb;
    const LOG_ACTION Undo{Header->UndoOperation, NtfsUndoData(Header), Header->UndoLength};
    LSN* PageLsn =
        NtfsApplyLogAction(IrpContext, Scb, {Header, Undo.Operation, Undo.Data, Undo.Length, Query.RecordEnd()}, &Bcb);

    // The undone record's redo length is kept, without data: it tells a replay whether a value changes its size.
    const LSN Lsn =
        NtfsWriteLogRecord(IrpContext, Scb,
                           {
                               .Bcb = Bcb,
                               .StreamOffset = NtfsLoggedStreamOffset(Vcb, Header),
                               .StructureSize = static_cast<uint32_t>(BytesFromClusters(Vcb, Header->LcnCount)),
                               .RecordOffset = Header->RecordOffset,
                               .InnerOffset = Header->InnerOffset,
                           },
                           Undo, {CompensationLogRecord, &Query.Record().UndoNextLsn, Header->RedoLength});
    if (PageLsn != nullptr) *PageLsn = Lsn;
}

void UndoCurrentTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    LSN UndoNextLsn;
    {
        const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
        UndoNextLsn =
            NtfsRestartEntryAt<TRANSACTION_ENTRY>(&Vcb->TransactionTable, IrpContext->TransactionId)->UndoChainLsn;
    }
    if (UndoNextLsn == 0) return;

    const WAIT_ALLOWED Wait(IrpContext);
    LOG_QUERY Query(IrpContext, Vcb, UndoNextLsn, LfsContextUndoNext);
    do {
        NtfsRequireSoundLog(IrpContext, Query.Record().TransactionId == IrpContext->TransactionId);
        UndoRecord(IrpContext, Vcb, Query);
    } while (Query.Next());

    // A chain that leaves the live log has lost records, and the transaction is only half undone.
    NtfsRequireSoundLog(IrpContext, Query.Record().UndoNextLsn == 0);
    NtfsCommitCurrentTransaction(IrpContext);
}

}  // namespace

void NtfsRollbackTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb, TRANSACTION_ENTRY* TransactionEntry) {
    PAGED_CODE();
    uint32_t OwnTransactionId = 0;
    if (TransactionEntry != nullptr) {
        const uint32_t Id = NtfsRestartIndexOf(&Vcb->TransactionTable, TransactionEntry);
        if (IrpContext->TransactionId != Id) OwnTransactionId = std::exchange(IrpContext->TransactionId, Id);
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WROTE_LOG);
    }
    if (IrpContext->TransactionId == 0) return;

    const ScopeExit Restore([&] { IrpContext->TransactionId = OwnTransactionId; });
    TryFinally([&] { UndoCurrentTransaction(IrpContext, Vcb); },
               [&](bool) { NtfsReleaseTransaction(IrpContext, Vcb); });
}
