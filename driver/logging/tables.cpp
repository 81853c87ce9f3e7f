// Restart tables. Every entry is either marked allocated or on the free chain, which ends at TailFree.
#include "logging/tables.h"

#include "logging/logsup/openattr.h"

namespace {

// Keeps the allocation state of a table whose links are byte offsets from its start, so a grown or
// adopted table stays valid at whatever address it lands. Allocation takes an entry from the free
// chain and freeing puts it back, both under the spin lock; growth builds a larger copy and swaps
// it in, which relies on the holder's resource. Offset 0 falls in the table header, so it can mean
// "none" for a link, a chain end or a finished scan.
constexpr uint32_t ENTRIES_PER_EXTENSION = 16;

uint32_t& FreeLinkAt(RESTART_TABLE* Table, uint32_t Index) { return *Add2Ptr<uint32_t>(Table, Index); }

void AppendFree(RESTART_TABLE* Table, uint32_t Index) {
    FreeLinkAt(Table, Index) = 0;
    (Table->TailFree != 0 ? FreeLinkAt(Table, Table->TailFree) : Table->FirstFree) = Index;
    Table->TailFree = Index;
}

// Previous is the entry before it on the free chain, or 0.
void TakeFree(RESTART_TABLE* Table, uint32_t Previous, uint32_t Index) {
    ASSERT(FreeLinkAt(Table, Index) != RESTART_ENTRY_ALLOCATED);
    (Previous != 0 ? FreeLinkAt(Table, Previous) : Table->FirstFree) = FreeLinkAt(Table, Index);
    // Taking the last link moves the tail back to its predecessor. If it was the only one, both
    // ends are now 0, which AppendFree reads as an empty chain.
    if (Table->TailFree == Index) Table->TailFree = Previous;

    RtlZeroMemory(Add2Ptr(Table, Index), Table->EntrySize);
    // The mark must follow the zeroing, which covers the link as well.
    FreeLinkAt(Table, Index) = RESTART_ENTRY_ALLOCATED;
    Table->AllocatedEntries += 1;
}

// A copy of Old, which may be a bare header, with free entries added at the end.
RESTART_TABLE* GrownCopy(const RESTART_TABLE* Old, uint32_t NumberNewEntries) {
    const uint32_t NumberEntries = Old->NumberEntries + NumberNewEntries;
    // The header counts entries in 16 bits. This raises before anything is allocated, so the
    // caller's table stays as it was.
    if (NumberEntries > MAXUSHORT) ExRaiseStatus(STATUS_LOG_FILE_FULL);

    const uint32_t OldSize = NtfsRestartTableSize(Old);
    const uint32_t Size = OldSize + NumberNewEntries * Old->EntrySize;
    auto* Table = FsRtlAllocatePoolWithTag<RESTART_TABLE>(NonPagedPool, Size, LOGGING_POOL_TAG);
    RtlCopyMemory(Table, Old, OldSize);
    RtlZeroMemory(Add2Ptr(Table, OldSize), Size - OldSize);

    Table->NumberEntries = static_cast<uint16_t>(NumberEntries);
    // Old free entries stay ahead of the new ones, which are handed out in ascending order.
    for (uint32_t Index = OldSize; Index < Size; Index += Table->EntrySize) AppendFree(Table, Index);
    return Table;
}

void ReplaceTable(RESTART_TABLE_HOLDER* Holder, RESTART_TABLE* Table) {
    ExFreePool(std::exchange(Holder->Table, Table));
}

}  // namespace

void NtfsInitializeRestartTable(uint32_t EntrySize, uint32_t NumberEntries, RESTART_TABLE_HOLDER* Holder) {
    PAGED_CODE();
    *Holder = {};
    NtfsAllocateRestartTable(EntrySize, NumberEntries, Holder);
    KeInitializeSpinLock(&Holder->SpinLock);
    ExInitializeResourceLite(&Holder->Resource);
    // Set last, so that teardown deletes the resource only if it was initialized.
    Holder->ResourceReady = true;
}

void NtfsUninitializeRestartTable(RESTART_TABLE_HOLDER* Holder) {
    PAGED_CODE();
    NtfsFreeOpenAttributeLinks(Holder);
    ExFreePool(Holder->Table);
    if (Holder->ResourceReady) ExDeleteResourceLite(&Holder->Resource);
    *Holder = {};
}

void NtfsAllocateRestartTable(uint32_t EntrySize, uint32_t NumberEntries, RESTART_TABLE_HOLDER* Holder) {
    // With no entries and an empty chain, this header lets GrownCopy build the whole table.
    const RESTART_TABLE Empty{.EntrySize = static_cast<uint16_t>(EntrySize), .ShrinkIndex = RESTART_TABLE_NO_SHRINK};
    ReplaceTable(Holder, GrownCopy(&Empty, NumberEntries));
    NtfsFreeOpenAttributeLinks(Holder);
}

void NtfsAdoptRestartTable(RESTART_TABLE_HOLDER* Holder, RESTART_TABLE* Table) {
    Table->AllocatedEntries = 0;
    Table->FirstFree = Table->TailFree = 0;
    for (uint32_t Index = sizeof(RESTART_TABLE); Index < NtfsRestartTableSize(Table); Index += Table->EntrySize) {
        // AppendFree writes only to this entry and to the earlier tail, so marks not yet scanned
        // stay intact.
        if (FreeLinkAt(Table, Index) == RESTART_ENTRY_ALLOCATED) {
            Table->AllocatedEntries += 1;
        } else {
            AppendFree(Table, Index);
        }
    }
    ReplaceTable(Holder, Table);
    NtfsFreeOpenAttributeLinks(Holder);
}

void NtfsExtendRestartTable(RESTART_TABLE_HOLDER* Holder, uint32_t NumberNewEntries, uint32_t ShrinkEntryCount) {
    RESTART_TABLE* Table = GrownCopy(Holder->Table, NumberNewEntries);
    Table->ShrinkIndex = ShrinkEntryCount == RESTART_TABLE_NO_SHRINK
                             ? RESTART_TABLE_NO_SHRINK
                             : sizeof(RESTART_TABLE) + ShrinkEntryCount * Table->EntrySize;
    ReplaceTable(Holder, Table);
}

uint32_t NtfsAllocateRestartTableEntry(RESTART_TABLE_HOLDER* Holder) {
    // Growth comes before the spin lock, so that neither the pool allocation nor a raise happens
    // while it is held.
    if (Holder->Table->FirstFree == 0) NtfsExtendRestartTable(Holder, ENTRIES_PER_EXTENSION, RESTART_TABLE_NO_SHRINK);

    const SPIN_LOCK_HOLD Hold(&Holder->SpinLock);
    const uint32_t Index = Holder->Table->FirstFree;
    TakeFree(Holder->Table, 0, Index);
    return Index;
}

void* NtfsAllocateRestartTableIndex(RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    ASSERT(IsRestartIndexAligned(Index, Holder->Table->EntrySize));
    if (const uint32_t End = NtfsRestartTableSize(Holder->Table); Index >= End) {
        // With 40-byte entries and 5 of them, End is 224. Index 304 then needs (304 - 224) / 40 +
        // 1 = 3 more, at 224, 264 and 304. Passing the old count puts ShrinkIndex at 224, so the
        // added entries go to the tail when freed.
        NtfsExtendRestartTable(Holder, (Index - End) / Holder->Table->EntrySize + 1, Holder->Table->NumberEntries);
    }

    const SPIN_LOCK_HOLD Hold(&Holder->SpinLock);
    RESTART_TABLE* Table = Holder->Table;
    if (FreeLinkAt(Table, Index) != RESTART_ENTRY_ALLOCATED) {
        uint32_t Previous = 0;
        // The chain is singly linked, so the predecessor has to be searched for. The walk ends
        // because an entry that is not marked allocated must be on the chain.
        for (uint32_t Free = Table->FirstFree; Free != Index; Free = FreeLinkAt(Table, Free)) Previous = Free;
        TakeFree(Table, Previous, Index);
    }
    return Add2Ptr(Table, Index);
}

void NtfsFreeRestartTableIndex(RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    const SPIN_LOCK_HOLD Hold(&Holder->SpinLock);
    RESTART_TABLE* Table = Holder->Table;
    ASSERT(FreeLinkAt(Table, Index) == RESTART_ENTRY_ALLOCATED);

    // An empty chain takes the other branch even for a low index, because pushing at the head
    // would leave TailFree at 0.
    if (Index < Table->ShrinkIndex && Table->FirstFree != 0) {
        FreeLinkAt(Table, Index) = std::exchange(Table->FirstFree, Index);
    } else {
        AppendFree(Table, Index);
    }
    Table->AllocatedEntries -= 1;
}

uint32_t NtfsGetNextRestartIndex(const RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    RESTART_TABLE* Table = Holder->Table;
    if (Table->AllocatedEntries == 0) return 0;

    const uint32_t End = NtfsRestartTableSize(Table);
    // Stepping by offset needs nothing from the current entry, so a caller may free it before
    // asking for the next.
    for (Index = Index == 0 ? sizeof(RESTART_TABLE) : Index + Table->EntrySize; Index < End;
         Index += Table->EntrySize) {
        if (FreeLinkAt(Table, Index) == RESTART_ENTRY_ALLOCATED) return Index;
    }
    return 0;
}
