// Checkpoints. The log's base never passes a record that restart could need: the oldest change of a dirty page, the
// first record of an open transaction, or the start of the checkpoint itself.
#include "logging/logsup/checkpoint.h"

#include "core/guards.h"
#include "core/ntfsdata/context.h"
#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/verfysup/dirty.h"
#include "io/flush.h"
#include "lfs/lfs.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/dump.h"
#include "logging/logsup/openattr.h"
#include "ondisk/mftsup/defrag.h"

namespace {

// What a clean checkpoint may spend of the reservation. The rest is for the restart area.
constexpr int32_t CLEAN_CHECKPOINT_BYTES = CHECKPOINT_RESERVED_BYTES - sizeof(RESTART_AREA);

struct CHECKPOINT {
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
    bool Clean;
    bool FlushVolume;

    RESTART_AREA Area = {};
    LSN BaseLsn = 0;
    bool QueueDefrag = false;
    bool HoldsAllFiles = false;
    bool SpentReservation = false;
};

void NoteClean(VCB* Vcb, bool Clean) {
    const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    AssignFlag(Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN, Clean);
}

// ---- Taking turns

// The caller holds CheckpointMutex.
bool IsMftDefragDue(VCB* Vcb) {
    constexpr uint32_t Wanted = VCB_MFT_DEFRAG_ENABLED | VCB_MFT_DEFRAG_ACTIVE;
    constexpr uint32_t Reasons = VCB_MFT_DEFRAG_OVER_THRESHOLD | VCB_MFT_DEFRAG_MAPPING_FULL;
    if ((Vcb->MftDefragState & (Wanted | VCB_MFT_DEFRAG_QUEUED)) != Wanted) return false;

    if (!FlagOn(Vcb->MftDefragState, Reasons)) NtfsUpdateMftDefragState(Vcb);
    if (FlagOn(Vcb->MftDefragState, Reasons)) return true;

    ClearFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ACTIVE);
    return false;
}

// False when this checkpoint is not needed after all.
bool TakeTurn(CHECKPOINT& Checkpoint, LSN LastKnownRestartAreaLsn) {
    VCB* Vcb = Checkpoint.Vcb;
    for (;; KeWaitForSingleObject(&Vcb->CheckpointNotifyEvent)) {
        const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);

        // The log may have been stopped while this waited.
        if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return false;
        if (!Checkpoint.Clean) Checkpoint.QueueDefrag = IsMftDefragDue(Vcb);

        if (FlagOn(Vcb->CheckpointFlags, VCB_CHECKPOINT_IN_PROGRESS)) {
            if (Checkpoint.Clean) continue;
            return false;
        }
        if (Checkpoint.Clean && LastKnownRestartAreaLsn != Vcb->LastRestartAreaLsn) {
            // If this was the posted checkpoint, the next full log must be able to post another.
            ClearFlag(Vcb->CheckpointFlags, VCB_LOG_FULL_CHECKPOINT_POSTED);
            return false;
        }
        SetFlag(Vcb->CheckpointFlags, VCB_CHECKPOINT_IN_PROGRESS);
        KeClearEvent(&Vcb->CheckpointNotifyEvent);
        return true;
    }
}

// Without pool it waits for the next checkpoint.
void QueueMftDefrag(VCB* Vcb) {
    const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    if (FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_QUEUED)) return;

    auto* Item = static_cast<DEFRAG_MFT_WORK_ITEM*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DEFRAG_MFT_WORK_ITEM), LOGGING_POOL_TAG));
    if (Item == nullptr) return;

    SetFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_QUEUED);
    *Item = {.Vcb = Vcb, .DeallocateWorkItem = true};
    ExInitializeWorkItem(&Item->WorkQueueItem, NtfsDefragMftWorkItem, Item);
    ExQueueWorkItem(&Item->WorkQueueItem, CriticalWorkQueue);
}

// ---- Steps of both kinds

// Under the transaction table, so that the page of every record up to it is dirty already.
LSN SettledLastLsn(VCB* Vcb) {
    const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
    return LfsQueryLastLsn(Vcb->LogHandle);
}

// Restart reads on from a record, and an empty log has none to name. This also puts the client on the disk, without
// which a crash would discard the log.
void SeedEmptyLog(VCB* Vcb) {
    if (LfsQueryLastLsn(Vcb->LogHandle) != 0) return;

    const RESTART_AREA Empty{};
    LSN Lsn = 0;
    LfsWriteRestartArea(Vcb->LogHandle, sizeof(Empty), &Empty, &Lsn);
}

bool HasOtherTransactions(const CHECKPOINT& Checkpoint) {
    return Checkpoint.Vcb->TransactionTable.Table->AllocatedEntries >
           (Checkpoint.IrpContext->TransactionId != 0 ? 1 : 0);
}

// Sets the log's reservation to what the next checkpoint and this request need. No other transaction may be open, and
// the caller holds the transaction table.
void ResetReservation(const CHECKPOINT& Checkpoint) {
    VCB* Vcb = Checkpoint.Vcb;
    TRANSACTION_ENTRY Own{};
    if (const uint32_t Index = Checkpoint.IrpContext->TransactionId) {
        Own = *NtfsRestartEntryAt<TRANSACTION_ENTRY>(&Vcb->TransactionTable, Index);
    }
    LfsAdjustUndoCommitment(Vcb->LogHandle, CHECKPOINT_RESERVED_RECORDS + Own.UndoRecordCount,
                            CHECKPOINT_RESERVED_BYTES + Own.UndoByteCount);
}

// Replaces a table that is empty and has more than Limit entries.
void ShrinkIfEmpty(RESTART_TABLE_HOLDER* Holder, uint32_t InitialEntries, uint32_t Limit) {
    const RESTART_TABLE_LOCK Lock(Holder);
    if (IsRestartTableEmpty(Holder) && Holder->Table->NumberEntries > Limit) {
        NtfsAllocateRestartTable(Holder->Table->EntrySize, InitialEntries, Holder);
    }
}

void ReleaseClusters(VCB* Vcb, DEALLOCATED_CLUSTERS* List) {
    FsRtlTruncateLargeMcb(&List->Mcb, 0);
    Vcb->DeallocatedClusters -= List->ClusterCount;
    List->ClusterCount = 0;
}

// Freed clusters may be reused once the base has passed every record that could still write to them.
void ReleaseDeallocatedClusters(const CHECKPOINT& Checkpoint) {
    VCB* Vcb = Checkpoint.Vcb;
    DEALLOCATED_CLUSTERS*& Prior = Vcb->PriorDeallocatedClusters;
    DEALLOCATED_CLUSTERS*& Active = Vcb->ActiveDeallocatedClusters;
    if (Vcb->DeallocatedClusterLists[0].ClusterCount == 0 && Vcb->DeallocatedClusterLists[1].ClusterCount == 0) return;
    if (!Checkpoint.Clean && Prior->Lsn >= Checkpoint.BaseLsn) return NoteClean(Vcb, false);

    const RESOURCE_HOLD Bitmap(Vcb->BitmapScb->Header.Resource, ResourceExclusive);
    ReleaseClusters(Vcb, Prior);
    if (Active->ClusterCount == 0) return;

    if (Checkpoint.Clean) {
        ReleaseClusters(Vcb, Active);
        ASSERT(Vcb->DeallocatedClusters == 0);
    } else {
        std::swap(Prior, Active);
        Prior->Lsn = LfsQueryLastLsn(Vcb->LogHandle);
        NoteClean(Vcb, false);
    }
}

void WriteRestartArea(CHECKPOINT& Checkpoint) {
    VCB* Vcb = Checkpoint.Vcb;
    LSN Lsn = Checkpoint.BaseLsn;
    Vcb->LastBaseLsn = Checkpoint.BaseLsn;
    LfsWriteRestartArea(Vcb->LogHandle, sizeof(Checkpoint.Area), &Checkpoint.Area, &Lsn);
    Vcb->LastRestartAreaLsn = Lsn;

    // Not the log's last LSN: what others have logged since is not covered, and must not pass for idleness.
    Vcb->LastCheckpointEndLsn = Lsn;
}

// ---- The ordinary checkpoint

bool IsIdle(VCB* Vcb) {
    return FlagOn(Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN) && SettledLastLsn(Vcb) == Vcb->LastCheckpointEndLsn;
}

void DumpTables(CHECKPOINT& Checkpoint) {
    IRP_CONTEXT* IrpContext = Checkpoint.IrpContext;
    VCB* Vcb = Checkpoint.Vcb;
    RESTART_AREA& Area = Checkpoint.Area;
    {
        // Held from before the start, so that no record behind the start names an entry that the dump drops.
        const RESTART_TABLE_LOCK Lock(&Vcb->OpenAttributeTable);
        Area.StartOfCheckpoint = SettledLastLsn(Vcb);
        Checkpoint.BaseLsn = Min(Area.StartOfCheckpoint, NtfsDumpAttributesAndPages(IrpContext, Vcb, &Area));
    }

    RESTART_TABLE_HOLDER* Transactions = &Vcb->TransactionTable;
    const RESTART_TABLE_LOCK Lock(Transactions);
    if (!HasOtherTransactions(Checkpoint)) {
        ResetReservation(Checkpoint);
        return NoteClean(Vcb, Area.DirtyPageTableLsn == 0);
    }

    // The dump's own transaction must have its entry first, or the table could move while it is being logged.
    NoteClean(Vcb, false);
    if (IrpContext->TransactionId == 0 && Transactions->Table->FirstFree == 0) {
        NtfsExtendRestartTable(Transactions, 1, RESTART_TABLE_NO_SHRINK);
    }
    NtfsDumpRestartTable(IrpContext, Vcb, SaveTransactionTable, Transactions, &Area.TransactionTableLsn,
                         &Area.TransactionTableLength);
    NtfsForEachRestartEntry<TRANSACTION_ENTRY>(Transactions, [&](const TRANSACTION_ENTRY* Transaction) {
        if (Transaction->FirstRecordLsn != 0) Checkpoint.BaseLsn = Min(Checkpoint.BaseLsn, Transaction->FirstRecordLsn);
    });
}

// ---- The clean checkpoint

void FlushLoggedStreams(const CHECKPOINT& Checkpoint) {
    IRP_CONTEXT* IrpContext = Checkpoint.IrpContext;
    NTSTATUS Status = STATUS_SUCCESS;
    if (Checkpoint.FlushVolume) Status = NtfsFlushVolumeStreams(IrpContext, Checkpoint.Vcb, true, false, false, false);
    NtfsCommitCurrentTransaction(IrpContext);

    // Also after a flush of the volume, which can change a directory that it has already written.
    const NTSTATUS LoggedStatus = NtfsFlushForCleanCheckpoint(Checkpoint.Vcb);
    NtfsRaiseIfFlushFailed(IrpContext, NT_SUCCESS(Status) ? LoggedStatus : Status);
}

void EmptyTables(CHECKPOINT& Checkpoint) {
    VCB* Vcb = Checkpoint.Vcb;
    NtfsAcquireAllFiles(Checkpoint.IrpContext, Vcb, Checkpoint.FlushVolume, Checkpoint.FlushVolume);
    Checkpoint.HoldsAllFiles = true;

    // The volume may have been dismounted while this waited for it.
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return;

    const RESTART_TABLE_LOCK Lock(&Vcb->OpenAttributeTable);
    LfsAdjustUndoCommitment(Vcb->LogHandle, 1, -CLEAN_CHECKPOINT_BYTES);
    Checkpoint.SpentReservation = true;

    FlushLoggedStreams(Checkpoint);
    NoteClean(Vcb, true);

    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable,
                                                  [&](auto* Entry) { NtfsFreeOpenAttribute(Vcb, Entry); });
    ShrinkIfEmpty(&Vcb->OpenAttributeTable, INITIAL_OPEN_ATTRIBUTE_ENTRIES, INITIAL_OPEN_ATTRIBUTE_ENTRIES);
    ShrinkIfEmpty(&Vcb->TransactionTable, INITIAL_TRANSACTION_ENTRIES, INITIAL_TRANSACTION_ENTRIES);

    // Nothing before this point is needed any more.
    Checkpoint.BaseLsn = Checkpoint.Area.StartOfCheckpoint = SettledLastLsn(Vcb);
}

// ---- The whole

void TakeCheckpoint(CHECKPOINT& Checkpoint) {
    VCB* Vcb = Checkpoint.Vcb;
    NtfsIgnoreFailure(Checkpoint.IrpContext, [&] { NtfsSettleDirtyMark(Checkpoint.IrpContext, Vcb); });
    SeedEmptyLog(Vcb);

    if (Checkpoint.Clean) {
        EmptyTables(Checkpoint);
        if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return;
    } else if (IsIdle(Vcb)) {
        ShrinkIfEmpty(&Vcb->OpenAttributeTable, INITIAL_OPEN_ATTRIBUTE_ENTRIES, 2 * INITIAL_OPEN_ATTRIBUTE_ENTRIES);
        ShrinkIfEmpty(&Vcb->TransactionTable, INITIAL_TRANSACTION_ENTRIES, 2 * INITIAL_TRANSACTION_ENTRIES);
        return;
    } else {
        DumpTables(Checkpoint);
    }

    WriteRestartArea(Checkpoint);
    ReleaseDeallocatedClusters(Checkpoint);
}

void FinishCheckpoint(const CHECKPOINT& Checkpoint, bool Abnormal) {
    IRP_CONTEXT* IrpContext = Checkpoint.IrpContext;
    VCB* Vcb = Checkpoint.Vcb;
    const ScopeExit ReleaseFiles([&] {
        if (Checkpoint.HoldsAllFiles) NtfsReleaseAllFiles(IrpContext, Vcb, Checkpoint.FlushVolume);
    });
    if (Abnormal) NoteClean(Vcb, false);

    // The dumps change nothing and need no commit. A transaction that a failed flush left open has made real changes,
    // and stays for the caller to roll back.
    if (!Checkpoint.Clean) NtfsReleaseTransaction(IrpContext, Vcb);

    if (Checkpoint.SpentReservation) {
        const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
        ASSERT(!HasOtherTransactions(Checkpoint));
        ResetReservation(Checkpoint);
    }
}

}  // namespace

void NtfsCheckpointVolume(IRP_CONTEXT* IrpContext, VCB* Vcb, bool OwnsCheckpoint, bool CleanCheckpoint,
                          bool FlushVolume, LSN LastKnownRestartAreaLsn) {
    PAGED_CODE();
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return;

    CHECKPOINT Checkpoint{IrpContext, Vcb, CleanCheckpoint, FlushVolume};
    if (!OwnsCheckpoint && !TakeTurn(Checkpoint, LastKnownRestartAreaLsn)) return;

    const ScopeExit Done([&] {
        if (!OwnsCheckpoint) NtfsEndCheckpointing(Vcb);
        if (Checkpoint.QueueDefrag) QueueMftDefrag(Vcb);
    });
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return;

    TryFinally([&] { TakeCheckpoint(Checkpoint); }, [&](bool Abnormal) { FinishCheckpoint(Checkpoint, Abnormal); });
}

void NtfsClaimCheckpointing(VCB* Vcb) {
    PAGED_CODE();
    for (;; KeWaitForSingleObject(&Vcb->CheckpointNotifyEvent)) {
        const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
        if (FlagOn(Vcb->CheckpointFlags, VCB_CHECKPOINT_IN_PROGRESS)) continue;
        SetFlag(Vcb->CheckpointFlags, VCB_CHECKPOINT_IN_PROGRESS);
        return KeClearEvent(&Vcb->CheckpointNotifyEvent);
    }
}

void NtfsEndCheckpointing(VCB* Vcb) {
    const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    ClearFlag(Vcb->CheckpointFlags, VCB_CHECKPOINT_IN_PROGRESS | VCB_LOG_FULL_CHECKPOINT_POSTED);
    KeSetEvent(&Vcb->CheckpointNotifyEvent);
}

void NtfsCheckpointForLogFull(IRP_CONTEXT* IrpContext) {
    PAGED_CODE();
    NtfsClearException(IrpContext);
    NtfsCheckpointVolume(IrpContext, IrpContext->Vcb, false, true, false, IrpContext->LastRestartAreaLsn);

    ASSERT(IrpContext->TransactionId == 0);
    NtfsReleaseRequestResources(IrpContext);
    IrpContext->LastRestartAreaLsn = 0;
}
