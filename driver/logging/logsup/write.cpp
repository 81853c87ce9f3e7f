// Logging one change.
//
// A record gets its LSN, joins its transaction's undo chain and dirties its page in one hold of the transaction
// table, so a checkpoint that sees the LSN also sees the transaction and the page. Each record that can be undone
// reserves exactly what its compensation record will take, and the first also reserves the commit record.
#include "logging/logsup/write.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/verfysup/timer.h"
#include "lfs/lfs.h"
#include "logging/logsup/openattr.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/layout/attribute.h"

namespace {

// Indexes are logged in 16 bits, so a table beyond this size must be emptied by a checkpoint before it is added to.
constexpr uint32_t MAXIMUM_TABLE_SIZE = 0xF000;

constexpr uint32_t LCNS_ON_STACK = 8;
constexpr int32_t COMMIT_RECORD_BYTES = sizeof(NTFS_LOG_RECORD_HEADER);

// Forcing a commit gives up the rest of a log page, and by then it is too late to ask for a checkpoint and try again.
// The log doubles a reservation where pages are lost this way.
constexpr int32_t FORCED_COMMIT_BYTES = PAGE_SIZE / 2;

// A change of the space that a transaction holds in the log.
struct UNDO_RESERVATION {
    int32_t Records = 0;
    int32_t Bytes = 0;
};

uint32_t AllocateEntryWithinLimit(IRP_CONTEXT* IrpContext, RESTART_TABLE_HOLDER* Holder) {
    if (NtfsRestartTableSize(Holder->Table) > MAXIMUM_TABLE_SIZE) NtfsRaiseStatus(IrpContext, STATUS_LOG_FILE_FULL);
    return NtfsAllocateRestartTableEntry(Holder);
}

// The caller holds the transaction table.
TRANSACTION_ENTRY* CurrentTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    RESTART_TABLE_HOLDER* Holder = &Vcb->TransactionTable;
    if (IrpContext->TransactionId == 0) {
        IrpContext->TransactionId = AllocateEntryWithinLimit(IrpContext, Holder);
        ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WROTE_LOG);
        NtfsRestartEntryAt<TRANSACTION_ENTRY>(Holder, IrpContext->TransactionId)->State = TRANSACTION_STATE_ACTIVE;
    }
    return NtfsRestartEntryAt<TRANSACTION_ENTRY>(Holder, IrpContext->TransactionId);
}

UNDO_RESERVATION ReservationFor(const IRP_CONTEXT* IrpContext, const VCB* Vcb, const TRANSACTION_ENTRY* Transaction,
                                const NTFS_LOG_RECORD_HEADER* Header) {
    const int32_t HeaderLength = Header->RedoDataOffset;
    if (Header->UndoOperation == CompensationLogRecord) {
        // What was reserved before a crash is not known to the log any more.
        if (FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS)) return {};
        return {-1, -(HeaderLength + QuadAlign(int32_t{Header->RedoLength}))};
    }

    UNDO_RESERVATION Change;
    if (Header->UndoOperation != NoAction) Change = {1, HeaderLength + QuadAlign(int32_t{Header->UndoLength})};
    if (Transaction->FirstRecordLsn == 0) {
        Change.Records += 1;
        Change.Bytes += COMMIT_RECORD_BYTES;
        if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH)) Change.Bytes += FORCED_COMMIT_BYTES;
    }
    return Change;
}

// Completes the header's lengths and offsets, and lists the pieces of the record.
uint32_t LayOutRecord(NTFS_LOG_RECORD_HEADER* Header, const LOG_ACTION& Redo, const LOG_ACTION& Undo,
                      LFS_WRITE_ENTRY (&Pieces)[3]) {
    const uint32_t HeaderLength = NtfsLogRecordHeaderLength(Header->LcnCount);
    const bool Shared = Undo.Data == Redo.Data && Undo.Length <= Redo.Length;

    // Only a table dump can exceed the 16 bits, and its reader goes by the length of the whole record.
    Header->RedoOperation = Redo.Operation;
    Header->UndoOperation = Undo.Operation;
    Header->RedoDataOffset = static_cast<uint16_t>(HeaderLength);
    Header->RedoLength = static_cast<uint16_t>(Redo.Length);
    Header->UndoDataOffset = static_cast<uint16_t>(HeaderLength + (Shared ? 0 : QuadAlign(Redo.Length)));
    Header->UndoLength = static_cast<uint16_t>(Undo.Length);

    uint32_t Count = 0;
    Pieces[Count++] = {Header, HeaderLength};
    if (Redo.Length != 0) Pieces[Count++] = {Redo.Data, Redo.Length};
    if (!Shared && Undo.Length != 0 && Undo.Operation != CompensationLogRecord)
        Pieces[Count++] = {Undo.Data, Undo.Length};
    return Count;
}

// Header says where the change lands; the rest of it is filled in here.
LSN AppendToTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb, NTFS_LOG_RECORD_HEADER* Header, const LOG_ACTION& Redo,
                        const LOG_ACTION& Undo, BCB* Bcb) {
    LFS_WRITE_ENTRY Pieces[3];
    const uint32_t PieceCount = LayOutRecord(Header, Redo, Undo, Pieces);
    const bool Compensation = Undo.Operation == CompensationLogRecord;

    const RESTART_TABLE_LOCK Lock(&Vcb->TransactionTable);
    TRANSACTION_ENTRY* Transaction = CurrentTransaction(IrpContext, Vcb);
    const LSN UndoNextLsn = Compensation ? ReadUnaligned<LSN>(Undo.Data) : Transaction->UndoChainLsn;
    const UNDO_RESERVATION Change = ReservationFor(IrpContext, Vcb, Transaction, Header);

    // The log adds the cost of one record's header by itself.
    const int32_t Requirement = Change.Bytes + (Change.Records > 1 ? Vcb->LogHeaderReservation : 0);
    LSN Lsn;
    LfsWriteLogRecord(Vcb->LogHandle, {Pieces, PieceCount}, LFS_RECORD_KIND_CLIENT, IrpContext->TransactionId,
                      UndoNextLsn, Transaction->LastRecordLsn, Requirement, &Lsn);

    Transaction->UndoRecordCount += Change.Records;
    Transaction->UndoByteCount += Change.Bytes;
    Transaction->LastRecordLsn = Lsn;
    Transaction->UndoChainLsn = Compensation ? UndoNextLsn : Lsn;
    if (Transaction->FirstRecordLsn == 0) Transaction->FirstRecordLsn = Lsn;
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WROTE_LOG);

    if (Bcb != nullptr) CcSetDirtyPinnedData(Bcb, Lsn);
    return Lsn;
}

// The stream learns its index only once the entry is in the log. Several requests log to the MFT at the same time, and
// none of their records may come before the one that says what the index means.
void OpenAttribute(IRP_CONTEXT* IrpContext, SCB* Scb) {
    VCB* Vcb = Scb->Vcb;
    RESTART_TABLE_HOLDER* Holder = &Vcb->OpenAttributeTable;
    const RESTART_TABLE_LOCK Lock(Holder);
    if (Scb->NonpagedScb->OpenAttributeTableIndex != 0) return;

    const uint32_t Index = AllocateEntryWithinLimit(IrpContext, Holder);
    auto* Entry = NtfsRestartEntryAt<OPEN_ATTRIBUTE_ENTRY>(Holder, Index);
    ScopeExit Discard([&] { NtfsFreeOpenAttribute(Vcb, Entry); });

    const UNICODE_STRING& Name = Scb->AttributeName;
    NtfsNameOpenAttribute(Vcb, Entry, Name.Buffer, Name.Length);
    Entry->FileReference = Scb->Fcb->FileReference;
    Entry->AttributeTypeCode = Scb->AttributeTypeCode;
    if (NtfsIsIndexScb(Scb)) Entry->BytesPerIndexBuffer = Scb->ScbType.Index.BytesPerIndexBuffer;

    NTFS_LOG_RECORD_HEADER Header{.TargetAttribute = static_cast<uint16_t>(Index)};
    AppendToTransaction(IrpContext, Vcb, &Header, {RegisterOpenAttribute, Entry, sizeof(*Entry)},
                        {NoAction, Name.Buffer, Name.Length}, nullptr);
    NtfsBindOpenAttribute(Vcb, Entry, Scb);
    Discard.Dismiss();
}

bool FitsItsStructure(const SCB* Scb, const LOG_ACTION& Action) {
    return Action.Operation == CompensationLogRecord || Action.Length <= Scb->Vcb->BytesPerFileRecordSegment ||
           (Action.Operation == UpdateNonresidentValue && Action.Length <= PAGE_SIZE) ||
           (NtfsIsIndexScb(Scb) && Action.Length <= Scb->ScbType.Index.BytesPerIndexBuffer);
}

}  // namespace

LSN NtfsWriteLogRecord(IRP_CONTEXT* IrpContext, SCB* Scb, const LOG_TARGET& Target, const LOG_ACTION& Redo,
                       const LOG_ACTION& Undo) {
    VCB* Vcb = Scb->Vcb;
    ASSERT(Target.Bcb == nullptr || (FitsItsStructure(Scb, Redo) && FitsItsStructure(Scb, Undo)));
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return 0;

    LSN Lsn = 0;
    const ScopeExit NoteDirtyPage([&] {
        if (Target.Bcb == nullptr) return;
        if (Lsn == 0) CcSetDirtyPinnedData(Target.Bcb);
        NtfsArmCheckpointTimer();
    });

    if (Target.StructureSize != 0 && Scb->NonpagedScb->OpenAttributeTableIndex == 0) OpenAttribute(IrpContext, Scb);

    const auto ClusterCount = static_cast<uint32_t>(ClustersFromBytes(Vcb, Target.StructureSize));
    alignas(NTFS_LOG_RECORD_HEADER) uint8_t OnStack[NtfsLogRecordHeaderLength(LCNS_ON_STACK)];
    POOL_BLOCK<> InPool;
    if (ClusterCount > LCNS_ON_STACK) {
        InPool.Reset(FsRtlAllocatePoolWithTag(NonPagedPool, NtfsLogRecordHeaderLength(ClusterCount), LOGGING_POOL_TAG));
    }

    auto* Header = static_cast<NTFS_LOG_RECORD_HEADER*>(InPool ? InPool.Get() : OnStack);
    *Header = {
        .TargetAttribute = static_cast<uint16_t>(Scb->NonpagedScb->OpenAttributeTableIndex),
        .LcnCount = static_cast<uint16_t>(ClusterCount),
        .RecordOffset = static_cast<uint16_t>(Target.RecordOffset),
        .InnerOffset = static_cast<uint16_t>(Target.InnerOffset),
        .SectorInCluster = static_cast<uint16_t>(ClusterOffset(Vcb, Target.StreamOffset) >> LOG_SECTOR_SHIFT),
        .FirstVcn = ClustersFromBytesTruncate(Vcb, Target.StreamOffset),
    };
    NtfsLookupLcnsForLog(IrpContext, Scb, Header->FirstVcn, ClusterCount, true, Header->LcnArray());

    Lsn = AppendToTransaction(IrpContext, Vcb, Header, Redo, Undo, Target.Bcb);
    return Lsn;
}

void NtfsLookupLcnsForLog(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, uint32_t ClusterCount, bool MustBeAllocated,
                          LCN* Lcns) {
    for (uint32_t Done = 0; Done < ClusterCount;) {
        LCN Lcn = UNUSED_LCN;
        int64_t RunLength = 1;
        if (MustBeAllocated) {
            if (!NtfsMapVcnToLcn(IrpContext, Scb, Vcn + Done, &Lcn, &RunLength) || Lcn == 0) {
                NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
            }
        } else {
            NtfsLookupMcbEntry(&Scb->Mcb, Vcn + Done, &Lcn, &RunLength);
        }

        // The caller's array may lie in a table entry, which is aligned to four bytes only.
        for (int64_t InRun = 0; InRun < RunLength && Done < ClusterCount; ++InRun, ++Done) {
            WriteUnaligned<LCN>(Add2Ptr(Lcns, Done * sizeof(LCN)), Lcn == UNUSED_LCN ? 0 : Lcn + InRun);
        }
    }
}
