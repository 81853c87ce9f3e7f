// Restart. Redo repeats history, the unfinished transactions included, so that undo finds every page as it was at the
// crash. Both leave the log in a state from which restart can begin again.
#include "logging/restrsup/restart.h"

#include "core/records.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/checkpoint.h"
#include "logging/restrsup/analysis.h"
#include "logging/restrsup/apply.h"
#include "logging/restrsup/query.h"
#include "logging/restrsup/rollback.h"
#include "logging/restrsup/streams.h"

namespace {

// The LCN that the dirty page table has for one of a record's clusters, 0 if the cluster has been given up since.
LCN KnownLcn(const RESTART_PAGES* Pages, const NTFS_LOG_RECORD_HEADER* Header, uint32_t Cluster) {
    const VCN Vcn = Header->FirstVcn + Cluster;
    const DIRTY_PAGE_ENTRY* Page = NtfsFindDirtyPage(Pages, Header->TargetAttribute, Vcn);
    return Page != nullptr ? Page->Lcns[Vcn - Page->Vcn] : 0;
}

// The part of the redo data that lands in clusters which the stream still has.
uint32_t SurvivingLength(const VCB* Vcb, const RESTART_PAGES* Pages, const NTFS_LOG_RECORD_HEADER* Header) {
    uint32_t Clusters = Header->LcnCount;
    while (Clusters != 0 && KnownLcn(Pages, Header, Clusters - 1) == 0) Clusters -= 1;
    if (Clusters == Header->LcnCount) return Header->RedoLength;

    const int64_t Start = (Header->SectorInCluster << LOG_SECTOR_SHIFT) + Header->RecordOffset + Header->InnerOffset;
    return static_cast<uint32_t>(Min(Max(BytesFromClusters(Vcb, Clusters) - Start, 0), Header->RedoLength));
}

void RedoRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const RESTART_PAGES* DirtyPageTable, const LOG_QUERY& Query) {
    const NTFS_LOG_RECORD_HEADER* Header = Query.CheckedHeader();
    const LSN Lsn = Query.Record().Lsn;
    if (Header->LcnCount == 0) return;

    const DIRTY_PAGE_ENTRY* Page = NtfsFindDirtyPage(DirtyPageTable, Header->TargetAttribute, Header->FirstVcn);
    if (Page == nullptr || Page->OldestLsn > Lsn) return;

    SCB* Scb = NtfsGetRestartScb(IrpContext, Vcb, Header);
    LCN Lcn;
    if (!NtfsLookupMcbEntry(&Scb->Mcb, Header->FirstVcn, &Lcn) || Lcn == UNUSED_LCN) return;

    const uint32_t Length = SurvivingLength(Vcb, DirtyPageTable, Header);
    if (Length == 0 && (Header->RedoLength != 0 || KnownLcn(DirtyPageTable, Header, Header->LcnCount - 1) == 0)) return;

    PINNED Bcb;
    LSN* PageLsn = NtfsApplyLogAction(
        IrpContext, Scb, {Header, Header->RedoOperation, NtfsRedoData(Header), Length, Query.RecordEnd(), Lsn}, &Bcb);
    if (PageLsn != nullptr) *PageLsn = Lsn;
    if (Bcb != nullptr) CcSetDirtyPinnedData(Bcb, Lsn);
}

void NtfsRedoPass(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN RedoLsn, const RESTART_PAGES* DirtyPageTable) {
    if (IsRestartTableEmpty(DirtyPageTable)) return;

    LOG_QUERY Query(IrpContext, Vcb, RedoLsn, LfsContextForward);
    do {
        if (Query.IsClientRecord()) RedoRecord(IrpContext, Vcb, DirtyPageTable, Query);
    } while (Query.Next());
}

// The transactions held their files exclusive, so they can be undone one after the other in any order.
void NtfsUndoPass(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    RESTART_TABLE_HOLDER* Transactions = &Vcb->TransactionTable;
    NtfsForEachRestartEntry<TRANSACTION_ENTRY>(Transactions, [&](TRANSACTION_ENTRY* Transaction) {
        if (Transaction->State == TRANSACTION_STATE_ACTIVE && Transaction->UndoChainLsn != 0) {
            NtfsRollbackTransaction(IrpContext, Vcb, Transaction);
        } else {
            NtfsFreeRestartTableIndex(Transactions, NtfsRestartIndexOf(Transactions, Transaction));
        }
    });
    NtfsFlushRestartAttributes(IrpContext, Vcb);
}

void NtfsUninitializeRestartState(VCB* Vcb) {
    ExReleaseResourceLite(&Vcb->TransactionTable.Resource);
    ExReleaseResourceLite(&Vcb->OpenAttributeTable.Resource);
}

}  // namespace

bool NtfsRestartVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    RESTART_PAGES DirtyPages(Vcb);
    ExAcquireResourceExclusiveLite(&Vcb->OpenAttributeTable.Resource, true);
    ExAcquireResourceExclusiveLite(&Vcb->TransactionTable.Resource, true);
    const ScopeExit Finish([&] { NtfsUninitializeRestartState(Vcb); });

    bool HasWork = false;
    if (const LSN CheckpointLsn = NtfsInitializeRestartState(IrpContext, Vcb, &DirtyPages)) {
        const LSN RedoLsn = NtfsAnalysisPass(IrpContext, Vcb, CheckpointLsn, &DirtyPages);
        HasWork = !IsRestartTableEmpty(&DirtyPages) || !IsRestartTableEmpty(&Vcb->TransactionTable);
        if (HasWork) {
            NtfsOpenRestartAttributes(IrpContext, Vcb, &DirtyPages);
            NtfsRedoPass(IrpContext, Vcb, RedoLsn, &DirtyPages);
            NtfsUndoPass(IrpContext, Vcb);
        }
    }

    LfsAdjustUndoCommitment(Vcb->LogHandle, CHECKPOINT_RESERVED_RECORDS, CHECKPOINT_RESERVED_BYTES);
    return HasWork;
}
