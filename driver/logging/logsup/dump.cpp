// The records of an ordinary checkpoint. Every dirty page in a dump names an open attribute of the same checkpoint.
#include "logging/logsup/dump.h"

#include "core/records.h"
#include "lfs/lfs.h"
#include "logging/logsup/openattr.h"
#include "logging/logsup/write.h"

namespace {

// The cache manager's callback. The LCNs are looked up here because only now is the stream sure to exist.
void NtfsAddDirtyPageEntry(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, LSN OldestLsn, LSN,
                           void* DirtyPageTable, void* Request) {
    auto* Scb = static_cast<SCB*>(FileObject->FsContext);
    VCB* Vcb = Scb->Vcb;
    // Without an entry there is nothing for the page to name as its target, so it stays out of the
    // table.
    const uint32_t Target = Scb->NonpagedScb->OpenAttributeTableIndex;
    const auto LcnCount = static_cast<uint32_t>(ClustersFromBytes(Vcb, Length));
    if (Target == 0 || LcnCount == 0) return;
    ASSERT(LcnCount <= Vcb->ClustersPerPage);

    auto* Holder = static_cast<RESTART_TABLE_HOLDER*>(DirtyPageTable);
    const uint32_t Index = NtfsAllocateRestartTableEntry(Holder);
    auto* Page = NtfsRestartEntryAt<DIRTY_PAGE_ENTRY>(Holder, Index);
    Page->TargetAttribute = Target;
    Page->TransferLength = Length;
    Page->LcnCount = LcnCount;
    Page->Vcn = ClustersFromBytesTruncate(Vcb, FileOffset);

    // A page that was repaired in place bears no real LSN, which says nothing about the changes made to it since.
    Page->OldestLsn = OldestLsn == LFS_LARGEST_LSN ? Vcb->LastBaseLsn.Load() : Max(OldestLsn, Vcb->LastBaseLsn);

    // False lets a hole through: its LCN is stored as zero, where a mandatory lookup would raise
    // STATUS_FILE_CORRUPT_ERROR. The array starts right behind the fixed part of the entry.
    NtfsLookupLcnsForLog(static_cast<IRP_CONTEXT*>(Request), Scb, Page->Vcn, LcnCount, false,
                         Add2Ptr<LCN>(Page, sizeof(DIRTY_PAGE_ENTRY)));
    // Keeps DropUnusedAttributes from freeing an entry that this page now names, even if its
    // stream is gone.
    NtfsRestartEntryAt<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, Target)->HasDirtyPages = true;
}

// An entry with a stream stays even without dirty pages, since the stream holds its index and puts
// it into later records.
void DropUnusedAttributes(VCB* Vcb) {
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, [&](OPEN_ATTRIBUTE_ENTRY* Entry) {
        if (!Entry->HasDirtyPages && NtfsOpenAttributeScb(Vcb, Entry) == nullptr) NtfsFreeOpenAttribute(Vcb, Entry);
    });
}

// Measures in one pass and copies in a second, so the table must not change in between. Both
// passes skip the same entries, as NtfsNameOpenAttribute sets NameLength and the link's name
// together.
void DumpAttributeNames(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_AREA* Area) {
    const RESTART_TABLE_HOLDER* Holder = &Vcb->OpenAttributeTable;
    uint32_t Length = 0;
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Holder, [&](const OPEN_ATTRIBUTE_ENTRY* Entry) {
        if (Entry->NameLength != 0) Length += NtfsAttributeNameEntrySize(Entry->NameLength);
    });
    if (Length == 0) return;

    // Room for one more header, which stays zero behind the last name and ends the list.
    Length += sizeof(ATTRIBUTE_NAME_ENTRY);
    const POOL_BLOCK<> Names(NonPagedPool, Length, LOGGING_POOL_TAG);
    RtlZeroMemory(Names.Get(), Length);

    auto* Item = static_cast<ATTRIBUTE_NAME_ENTRY*>(Names.Get());
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Holder, [&](const OPEN_ATTRIBUTE_ENTRY* Entry) {
        const UNICODE_STRING Name = NtfsOpenAttributeName(Vcb, Entry);
        if (Name.Length == 0) return;
        *Item = {static_cast<uint16_t>(NtfsRestartIndexOf(Holder, Entry)), Name.Length};
        RtlCopyMemory(Item + 1, Name.Buffer, Name.Length);
        Item = Add2Ptr<ATTRIBUTE_NAME_ENTRY>(Item, NtfsAttributeNameEntrySize(Name.Length));
    });

    // The empty target names no structure, so logging the names opens no attribute and cannot add
    // to the table being dumped.
    Area->AttributeNamesLsn =
        NtfsWriteLogRecord(IrpContext, Vcb->MftScb, {}, {SaveAttributeNames, Names.Get(), Length}, {NoAction});
    Area->AttributeNamesLength = Length;
}

}  // namespace

DIRTY_PAGE_TABLE::DIRTY_PAGE_TABLE(const VCB* Vcb) {
    NtfsInitializeRestartTable(NtfsDirtyPageEntrySize(Vcb->ClustersPerPage), INITIAL_DIRTY_PAGE_ENTRIES, this);
}

// The length is returned in 32 bits because the record's header keeps only the low 16: a table of
// 70,000 bytes shows there as 4,464.
void NtfsDumpRestartTable(IRP_CONTEXT* IrpContext, VCB* Vcb, NTFS_LOG_OPERATION Operation,
                          const RESTART_TABLE_HOLDER* Holder, LSN* Lsn, uint32_t* Length) {
    *Length = NtfsRestartTableSize(Holder->Table);
    *Lsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, {}, {Operation, Holder->Table, *Length}, {NoAction});
}

LSN NtfsDumpAttributesAndPages(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_AREA* Area) {
    RESTART_TABLE_HOLDER* Attributes = &Vcb->OpenAttributeTable;
    // Marks left by an earlier checkpoint would keep dead entries alive.
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Attributes, [](auto* Entry) { Entry->HasDirtyPages = false; });

    DIRTY_PAGE_TABLE Pages(Vcb);
    CcGetDirtyPages(Vcb->LogHandle, NtfsAddDirtyPageEntry, static_cast<RESTART_TABLE_HOLDER*>(&Pages), IrpContext);
    // Must follow the collection of pages, which marks the attributes still needed, and precede
    // the dumps, which should not carry dead entries.
    DropUnusedAttributes(Vcb);

    // An empty table is not logged, and its fields in Area stay as the caller set them.
    if (!IsRestartTableEmpty(Attributes)) {
        NtfsDumpRestartTable(IrpContext, Vcb, SaveOpenAttributeTable, Attributes, &Area->OpenAttributeTableLsn,
                             &Area->OpenAttributeTableLength);
    }
    DumpAttributeNames(IrpContext, Vcb, Area);
    if (!IsRestartTableEmpty(&Pages)) {
        NtfsDumpRestartTable(IrpContext, Vcb, SaveDirtyPageTable, &Pages, &Area->DirtyPageTableLsn,
                             &Area->DirtyPageTableLength);
    }

    // Only the pages in the table count: no other could be redone, so none may hold the log back.
    LSN OldestLsn = MAXLONGLONG;
    // With LastBaseLsn at 400, pages whose oldest LSNs are 500 and 300 are entered as 500 and 400,
    // and the result is 400.
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(&Pages, [&](auto* Page) { OldestLsn = Min(OldestLsn, Page->OldestLsn); });
    return OldestLsn;
}
