// Rebuilding the restart tables. Everything that enters them from the log is checked on the way in, so the later
// passes may trust an entry's sizes; only the indexes by which entries name each other remain to be tested.
#include "logging/restrsup/analysis.h"

#include "core/records.h"
#include "core/switches.h"
#include "logging/logsup/openattr.h"
#include "logging/restrsup/query.h"
#include "ondisk/checksup.h"
#include "ondisk/layout/attribute.h"

namespace {

// Spare entries added when a record names an open attribute beyond the table.
constexpr uint32_t OPEN_ATTRIBUTE_SLACK = 10;

struct ANALYSIS {
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
    RESTART_PAGES* DirtyPages;

    void Require(bool Sound) const { NtfsRequireSoundLog(IrpContext, Sound); }
};

void NameAttribute(const ANALYSIS& Analysis, OPEN_ATTRIBUTE_ENTRY* Entry, const void* Name, uint16_t NameLength) {
    Analysis.Require(IsAligned(NameLength, sizeof(char16_t)) &&
                     NameLength <= NTFS_MAX_ATTRIBUTE_NAME_LENGTH * sizeof(char16_t));
    NtfsNameOpenAttribute(Analysis.Vcb, Entry, Name, NameLength);
}

// ---- The checkpoint's dumps

// The data of a dump record, in place. Its length is taken from the record, since the header has only 16 bits for it.
struct DUMP {
    DUMP(const ANALYSIS& Analysis, LSN Lsn) : Query(Analysis.IrpContext, Analysis.Vcb, Lsn, LfsContextForward) {
        const NTFS_LOG_RECORD_HEADER* Header = Query.CheckedHeader();
        Data = Add2Ptr(Header, NtfsLogRecordHeaderLength(Header->LcnCount));
        Length = PtrOffset(Data, Query.RecordEnd());
    }

    LOG_QUERY Query;
    const void* Data;
    uint32_t Length;
};

template <class TEST>
void LoadTable(const ANALYSIS& Analysis, LSN Lsn, RESTART_TABLE_HOLDER* Holder, TEST IsEntrySize) {
    if (Lsn == 0) return;

    const DUMP Dump(Analysis, Lsn);
    const auto* Table = static_cast<const RESTART_TABLE*>(Dump.Data);
    Analysis.Require(Dump.Length >= sizeof(RESTART_TABLE) && IsEntrySize(Table->EntrySize) &&
                     NtfsCheckRestartTable(Table, Dump.Length));

    auto* Copy = FsRtlAllocatePoolWithTag<RESTART_TABLE>(NonPagedPool, Dump.Length, RESTART_POOL_TAG);
    RtlCopyMemory(Copy, Table, Dump.Length);
    NtfsAdoptRestartTable(Holder, Copy);
}

// The cache reports each page of a large cluster by itself, and redo looks at only one entry for a cluster.
void MergePagesOfOneCluster(RESTART_PAGES* Pages) {
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(Pages, [&](DIRTY_PAGE_ENTRY* Page) {
        DIRTY_PAGE_ENTRY* First = NtfsFindDirtyPage(Pages, Page->TargetAttribute, Page->Vcn);
        if (First == nullptr || First == Page || First->Vcn != Page->Vcn) return;

        First->OldestLsn = Min(First->OldestLsn, Page->OldestLsn);
        NtfsDropDirtyPage(Pages, Page);
    });
}

void LoadDirtyPages(const ANALYSIS& Analysis, LSN Lsn) {
    LoadTable(Analysis, Lsn, Analysis.DirtyPages, [](uint32_t Size) {
        return Size >= NtfsDirtyPageEntrySize(1) && IsAligned(Size - sizeof(DIRTY_PAGE_ENTRY), sizeof(LCN));
    });
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(Analysis.DirtyPages, [&](DIRTY_PAGE_ENTRY* Page) {
        Analysis.Require(Page->LcnCount <= Analysis.DirtyPages->ClustersPerEntry() && Page->Vcn >= 0 &&
                         Page->Vcn <= NTFS_VCN_LIMIT - Page->LcnCount);
        NtfsLinkDirtyPage(Analysis.DirtyPages, Page);
    });
    if (Analysis.Vcb->BytesPerCluster > PAGE_SIZE) MergePagesOfOneCluster(Analysis.DirtyPages);
}

void LoadAttributeNames(const ANALYSIS& Analysis, LSN Lsn) {
    const DUMP Dump(Analysis, Lsn);
    for (uint32_t Offset = 0;;) {
        Analysis.Require(Dump.Length - Offset >= sizeof(ATTRIBUTE_NAME_ENTRY));
        const auto* Item = Add2Ptr<ATTRIBUTE_NAME_ENTRY>(Dump.Data, Offset);
        if (Item->Index == 0) return;

        auto* Entry = NtfsFindRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Analysis.Vcb->OpenAttributeTable, Item->Index);
        const uint32_t Size = NtfsAttributeNameEntrySize(Item->NameLength);
        Analysis.Require(Entry != nullptr && Size <= Dump.Length - Offset);
        NameAttribute(Analysis, Entry, Item + 1, Item->NameLength);
        Offset += Size;
    }
}

void LoadOpenAttributes(const ANALYSIS& Analysis, const RESTART_AREA& Area) {
    RESTART_TABLE_HOLDER* Attributes = &Analysis.Vcb->OpenAttributeTable;
    LoadTable(Analysis, Area.OpenAttributeTableLsn, Attributes,
              [](uint32_t Size) { return Size == sizeof(OPEN_ATTRIBUTE_ENTRY); });
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Attributes,
                                                  [&](auto* Entry) { NameAttribute(Analysis, Entry, nullptr, 0); });
    if (Area.AttributeNamesLsn != 0) LoadAttributeNames(Analysis, Area.AttributeNamesLsn);
}

// ---- The records behind the checkpoint

TRANSACTION_ENTRY* NoteInTransaction(const ANALYSIS& Analysis, const LFS_RECORD& Record,
                                     const NTFS_LOG_RECORD_HEADER* Header) {
    RESTART_TABLE_HOLDER* Transactions = &Analysis.Vcb->TransactionTable;
    const uint32_t Id = Record.TransactionId;
    Analysis.Require(Id <= MAXUSHORT && IsRestartIndexAligned(Id, sizeof(TRANSACTION_ENTRY)));

    auto* Transaction = NtfsFindRestartEntry<TRANSACTION_ENTRY>(Transactions, Id);
    if (Transaction == nullptr) {
        Transaction = static_cast<TRANSACTION_ENTRY*>(NtfsAllocateRestartTableIndex(Transactions, Id));
        Transaction->State = TRANSACTION_STATE_ACTIVE;
        Transaction->FirstRecordLsn = Record.Lsn;
    }
    Transaction->LastRecordLsn = Record.Lsn;
    Transaction->UndoChainLsn = Header->UndoOperation == CompensationLogRecord ? Record.UndoNextLsn : Record.Lsn;
    return Transaction;
}

DIRTY_PAGE_ENTRY* ProvideDirtyPage(const ANALYSIS& Analysis, uint32_t TargetAttribute, VCN Vcn, LSN Lsn) {
    RESTART_PAGES* Pages = Analysis.DirtyPages;
    if (DIRTY_PAGE_ENTRY* Page = NtfsFindDirtyPage(Pages, TargetAttribute, Vcn)) return Page;

    const uint32_t Clusters = Pages->ClustersPerEntry();
    const uint32_t Index = NtfsAllocateRestartTableEntry(Pages);
    auto* Page = NtfsRestartEntryAt<DIRTY_PAGE_ENTRY>(Pages, Index);
    Page->TargetAttribute = TargetAttribute;
    Page->TransferLength = static_cast<uint32_t>(BytesFromClusters(Analysis.Vcb, Clusters));
    Page->LcnCount = Clusters;
    Page->Vcn = Vcn - Vcn % Clusters;
    Page->OldestLsn = Lsn;
    NtfsLinkDirtyPage(Pages, Page);
    return Page;
}

// An index buffer is the only thing that can be larger than a page and still be changed by one record.
bool CoversOneIndexBuffer(const VCB* Vcb, const NTFS_LOG_RECORD_HEADER* Header) {
    const auto* Entry = NtfsFindRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, Header->TargetAttribute);
    return Entry != nullptr && Entry->AttributeTypeCode == $INDEX_ALLOCATION &&
           BytesFromClusters(Vcb, Header->LcnCount) == Entry->BytesPerIndexBuffer &&
           Header->FirstVcn % Header->LcnCount == 0;
}

void NtfsAddDirtyPageForRecord(const ANALYSIS& Analysis, LSN Lsn, const NTFS_LOG_RECORD_HEADER* Header) {
    uint32_t Done = 0;
    do {
        const VCN Vcn = Header->FirstVcn + Done;
        DIRTY_PAGE_ENTRY* Page = ProvideDirtyPage(Analysis, Header->TargetAttribute, Vcn, Lsn);
        const auto First = static_cast<uint32_t>(Vcn - Page->Vcn);
        const uint32_t End = Min(First + Header->LcnCount - Done, Analysis.DirtyPages->ClustersPerEntry());

        while (Page->LcnCount < End) Page->Lcns[Page->LcnCount++] = 0;
        for (uint32_t Cluster = First; Cluster < End; ++Cluster) Page->Lcns[Cluster] = Header->LcnArray()[Done++];
        Analysis.Require(Done == Header->LcnCount || CoversOneIndexBuffer(Analysis.Vcb, Header));
    } while (Done < Header->LcnCount);
}

void ForgetClusters(const ANALYSIS& Analysis, const NTFS_LOG_RECORD_HEADER* Header) {
    const std::span Ranges(static_cast<const LCN_RANGE*>(NtfsRedoData(Header)), Header->RedoLength / sizeof(LCN_RANGE));
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(Analysis.DirtyPages, [&](DIRTY_PAGE_ENTRY* Page) {
        for (uint32_t Cluster = 0; Cluster < Page->LcnCount; ++Cluster) {
            for (const LCN_RANGE& Range : Ranges) {
                const LCN Lcn = Page->Lcns[Cluster];
                if (Range.FirstLcn >= 0 && Lcn >= Range.FirstLcn && Lcn - Range.FirstLcn < Range.Count)
                    Page->Lcns[Cluster] = 0;
            }
        }
    });
}

void MoveCluster(const ANALYSIS& Analysis, const NTFS_LOG_RECORD_HEADER* Header) {
    DIRTY_PAGE_ENTRY* Page = NtfsFindDirtyPage(Analysis.DirtyPages, Header->TargetAttribute, Header->FirstVcn);
    if (Page == nullptr || Header->LcnCount == 0) return;

    const int64_t Cluster = Header->FirstVcn - Page->Vcn;
    if (Page->Lcns[Cluster] != 0) Page->Lcns[Cluster] = Header->Lcns[0];
}

void RegisterAttribute(const ANALYSIS& Analysis, LSN Lsn, const NTFS_LOG_RECORD_HEADER* Header) {
    RESTART_TABLE_HOLDER* Attributes = &Analysis.Vcb->OpenAttributeTable;
    const uint32_t Index = Header->TargetAttribute;
    Analysis.Require(Header->RedoLength >= sizeof(OPEN_ATTRIBUTE_ENTRY) &&
                     Header->UndoOperation != CompensationLogRecord &&
                     IsRestartIndexAligned(Index, sizeof(OPEN_ATTRIBUTE_ENTRY)));

    // An index is given out again only when its last stream has no dirty page left. Redoing that stream's records
    // would apply them to this one.
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(Analysis.DirtyPages, [&](DIRTY_PAGE_ENTRY* Page) {
        if (Page->TargetAttribute != Index || Page->OldestLsn >= Lsn) return;
        NtfsDropDirtyPage(Analysis.DirtyPages, Page);
    });

    if (!IsRestartIndexWithinTable(Attributes, Index)) {
        const uint32_t Wanted = Index / sizeof(OPEN_ATTRIBUTE_ENTRY) + OPEN_ATTRIBUTE_SLACK;
        NtfsExtendRestartTable(Attributes, Wanted - Attributes->Table->NumberEntries, RESTART_TABLE_NO_SHRINK);
    }
    auto* Entry = static_cast<OPEN_ATTRIBUTE_ENTRY*>(NtfsAllocateRestartTableIndex(Attributes, Index));
    RtlCopyMemory(Entry, NtfsRedoData(Header), sizeof(*Entry));
    Entry->FreeLink = RESTART_ENTRY_ALLOCATED;
    NameAttribute(Analysis, Entry, NtfsUndoData(Header), Header->UndoLength);
}

void AnalyzeRecord(const ANALYSIS& Analysis, const LFS_RECORD& Record, const NTFS_LOG_RECORD_HEADER* Header) {
    TRANSACTION_ENTRY* Transaction = NoteInTransaction(Analysis, Record, Header);

    switch (Header->RedoOperation) {
        case NoAction:
        case SaveOpenAttributeTable:
        case SaveAttributeNames:
        case SaveDirtyPageTable:
        case SaveTransactionTable:
            return;
        case ClearDirtyClusters:
            return ForgetClusters(Analysis, Header);
        case RemapCluster:
            return MoveCluster(Analysis, Header);
        case EndNestedAction:
            Transaction->UndoChainLsn = Record.UndoNextLsn;
            return;
        case MarkTransactionPrepared:
            Transaction->State = TRANSACTION_STATE_PREPARED;
            return;
        case MarkTransactionCommitted:
            Transaction->State = TRANSACTION_STATE_COMMITTED;
            return;
        case DiscardTransaction:
            return NtfsFreeRestartTableIndex(&Analysis.Vcb->TransactionTable, Record.TransactionId);
        case RegisterOpenAttribute:
            return RegisterAttribute(Analysis, Record.Lsn, Header);
        default:
            const bool ChangesPage =
                Header->RedoOperation != CompensationLogRecord && Header->RedoOperation < NTFS_LOG_OPERATION_COUNT;
            ASSERTMSG("Unknown Action!\n", ChangesPage);
            if (ChangesPage) NtfsAddDirtyPageForRecord(Analysis, Record.Lsn, Header);
    }
}

}  // namespace

LSN NtfsInitializeRestartState(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_PAGES* DirtyPageTable) {
    const ANALYSIS Analysis{IrpContext, Vcb, DirtyPageTable};
    RESTART_AREA Area{};
    uint32_t Length = sizeof(Area);
    LSN AreaLsn;

    // An area that is too long would otherwise end the mount with a mere warning.
    const NTSTATUS Status =
        TryStatus([&] { LfsReadRestartArea(Vcb->LogHandle, &Length, &Area, &AreaLsn); },
                  [](auto& Exception) { return HandleIf(Exception.Code() == STATUS_BUFFER_OVERFLOW); });
    Analysis.Require(Status == STATUS_SUCCESS);
    if (Length == 0 || NtfsSkipRestartAnalysis) return 0;
    ASSERT(Area.MajorVersion == 0 && Area.MinorVersion == 0 && Length >= sizeof(Area));

    LoadTable(Analysis, Area.TransactionTableLsn, &Vcb->TransactionTable,
              [](uint32_t Size) { return Size == sizeof(TRANSACTION_ENTRY); });
    LoadDirtyPages(Analysis, Area.DirtyPageTableLsn);
    LoadOpenAttributes(Analysis, Area);

    // The first area of a log has no record to name. It is in force when the second restart page has been damaged,
    // and then all that follows it counts.
    return Area.StartOfCheckpoint != 0 ? Area.StartOfCheckpoint : AreaLsn;
}

LSN NtfsAnalysisPass(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN CheckpointLsn, RESTART_PAGES* DirtyPageTable) {
    const ANALYSIS Analysis{IrpContext, Vcb, DirtyPageTable};
    LSN RedoLsn = 0;
    const auto Reach = [&](LSN Lsn) {
        if (Lsn != 0 && (RedoLsn == 0 || Lsn < RedoLsn)) RedoLsn = Lsn;
    };

    for (LOG_QUERY Query(IrpContext, Vcb, CheckpointLsn, LfsContextForward); Query.Next();) {
        Reach(Query.Record().Lsn);
        AnalyzeRecord(Analysis, Query.Record(), Query.CheckedHeader());
    }

    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(DirtyPageTable, [&](auto* Page) { Reach(Page->OldestLsn); });
    NtfsForEachRestartEntry<TRANSACTION_ENTRY>(&Vcb->TransactionTable,
                                               [&](auto* Entry) { Reach(Entry->FirstRecordLsn); });
    return RedoLsn;
}
