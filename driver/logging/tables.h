// Restart tables: the open attributes, the open transactions and the dirty pages.
//
// A table has the same bytes in memory and in a checkpoint's dump, and an entry is named by its byte offset in the
// table, so an index in a log record still means the same entry after a crash. Growth moves the table: hold an
// index, never an entry's address, across an allocation or without the holder's resource.
#pragma once

#include <cstddef>

#include "ondisk/layout/basics.h"
#include "platform/base.h"
#include "platform/executive.h"
#include "platform/kernel.h"

struct OPEN_ATTRIBUTE_LINK;

inline constexpr uint32_t LOGGING_POOL_TAG = PoolTag("NtFL");
inline constexpr uint32_t RESTART_POOL_TAG = PoolTag("NtFR");

inline constexpr uint32_t RESTART_ENTRY_ALLOCATED = 0xFFFFFFFF;
inline constexpr uint32_t RESTART_TABLE_NO_SHRINK = 0xFFFFFFFF;

inline constexpr uint32_t INITIAL_OPEN_ATTRIBUTE_ENTRIES = 8;
inline constexpr uint32_t INITIAL_TRANSACTION_ENTRIES = 5;
inline constexpr uint32_t INITIAL_DIRTY_PAGE_ENTRIES = 32;

// The entries follow. Each opens with a FreeLink: RESTART_ENTRY_ALLOCATED, or the next free index (0 at the end).
struct RESTART_TABLE {
    uint16_t EntrySize;
    uint16_t NumberEntries;
    uint16_t AllocatedEntries;
    uint16_t Reserved[3];
    uint32_t ShrinkIndex;  // entries from here on are reused last
    uint32_t FirstFree;
    uint32_t TailFree;
};
static_assert(sizeof(RESTART_TABLE) == 0x18);

enum TRANSACTION_STATE : uint8_t {
    TRANSACTION_STATE_ACTIVE = 1,
    TRANSACTION_STATE_PREPARED = 2,
    TRANSACTION_STATE_COMMITTED = 3,
};

struct TRANSACTION_ENTRY {
    uint32_t FreeLink;
    TRANSACTION_STATE State;
    uint8_t Reserved[3];
    LSN FirstRecordLsn;
    LSN LastRecordLsn;
    LSN UndoChainLsn;         // the next record to undo
    int32_t UndoRecordCount;  // with UndoByteCount, the log space reserved for ending this transaction
    int32_t UndoByteCount;
};
static_assert(sizeof(TRANSACTION_ENTRY) == 40);

// The two pointer slots are written as zero. The stream and its name are kept beside the table (logsup/openattr.h).
struct [[gnu::packed]] OPEN_ATTRIBUTE_ENTRY {
    uint32_t FreeLink;
    uint32_t ScbSlot;
    FILE_REFERENCE FileReference;
    LSN OpenRecordLsn;
    uint8_t HasDirtyPages;
    uint8_t NameAllocated;
    uint8_t Reserved[2];
    uint32_t AttributeTypeCode;
    uint16_t NameLength;
    uint16_t NameMaximumLength;
    uint32_t NameSlot;
    uint32_t BytesPerIndexBuffer;
};
static_assert(sizeof(OPEN_ATTRIBUTE_ENTRY) == 44);
static_assert(offsetof(OPEN_ATTRIBUTE_ENTRY, AttributeTypeCode) == 28);

struct [[gnu::packed]] DIRTY_PAGE_ENTRY {
    uint32_t FreeLink;
    uint32_t TargetAttribute;
    uint32_t TransferLength;
    uint32_t LcnCount;
    uint32_t Reserved;
    VCN Vcn;
    LSN OldestLsn;
    LCN Lcns[];  // one for each cluster of a page; 0 where none is known
};
static_assert(sizeof(DIRTY_PAGE_ENTRY) == 36);

constexpr uint32_t NtfsDirtyPageEntrySize(uint32_t ClustersPerPage) {
    return sizeof(DIRTY_PAGE_ENTRY) + ClustersPerPage * sizeof(LCN);
}

// An all-zero holder is valid and has no table.
struct RESTART_TABLE_HOLDER {
    ERESOURCE Resource;  // guards Table, the entries and the links
    RESTART_TABLE* Table;
    KSPIN_LOCK SpinLock;  // guards the free chain and AllocatedEntries
    bool ResourceReady;

    // The open attribute table only: what each entry has in memory alone, by entry number.
    OPEN_ATTRIBUTE_LINK* Links;
    uint32_t LinkCount;
};

inline uint32_t NtfsRestartTableSize(const RESTART_TABLE* Table) {
    return sizeof(RESTART_TABLE) + uint32_t{Table->EntrySize} * Table->NumberEntries;
}

// Whether Index lies where an entry of this size could start, inside the table or beyond its end.
constexpr bool IsRestartIndexAligned(uint32_t Index, uint32_t EntrySize) {
    return Index >= sizeof(RESTART_TABLE) && (Index - sizeof(RESTART_TABLE)) % EntrySize == 0;
}

inline bool IsRestartIndexWithinTable(const RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    return IsRestartIndexAligned(Index, Holder->Table->EntrySize) && Index < NtfsRestartTableSize(Holder->Table);
}

inline bool IsRestartTableEntryAllocated(const void* Entry) {
    return *static_cast<const uint32_t*>(Entry) == RESTART_ENTRY_ALLOCATED;
}

inline bool IsRestartTableEmpty(const RESTART_TABLE_HOLDER* Holder) { return Holder->Table->AllocatedEntries == 0; }

template <class ENTRY>
ENTRY* NtfsRestartEntryAt(const RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    return reinterpret_cast<ENTRY*>(reinterpret_cast<uint8_t*>(Holder->Table) + Index);
}

inline uint32_t NtfsRestartIndexOf(const RESTART_TABLE_HOLDER* Holder, const void* Entry) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(Entry) - reinterpret_cast<const uint8_t*>(Holder->Table));
}

// The entry in use at an index that may come from the disk, or null.
template <class ENTRY>
ENTRY* NtfsFindRestartEntry(const RESTART_TABLE_HOLDER* Holder, uint32_t Index) {
    if (!IsRestartIndexWithinTable(Holder, Index)) return nullptr;
    ENTRY* Entry = NtfsRestartEntryAt<ENTRY>(Holder, Index);
    return IsRestartTableEntryAllocated(Entry) ? Entry : nullptr;
}

// Raises when pool runs out, and leaves the holder empty.
void NtfsInitializeRestartTable(uint32_t EntrySize, uint32_t NumberEntries, RESTART_TABLE_HOLDER* Holder);

// Frees whatever the holder has, the names of open attributes included, and leaves it empty.
void NtfsUninitializeRestartTable(RESTART_TABLE_HOLDER* Holder);

// The routines below need the holder's resource exclusive. Those that allocate raise with the table unchanged.

// Gives the holder a fresh table in place of the one it has.
void NtfsAllocateRestartTable(uint32_t EntrySize, uint32_t NumberEntries, RESTART_TABLE_HOLDER* Holder);

// Takes over a dump, in a pool block of its own, in place of the holder's table. Only its sizes are trusted: the free
// chain and the count are made anew.
void NtfsAdoptRestartTable(RESTART_TABLE_HOLDER* Holder, RESTART_TABLE* Table);

void NtfsExtendRestartTable(RESTART_TABLE_HOLDER* Holder, uint32_t NumberNewEntries, uint32_t ShrinkEntryCount);

// Returns the index of a zeroed entry.
uint32_t NtfsAllocateRestartTableEntry(RESTART_TABLE_HOLDER* Holder);

// Allocates the entry at an aligned Index, growing the table to reach it. One already in use is returned unchanged.
void* NtfsAllocateRestartTableIndex(RESTART_TABLE_HOLDER* Holder, uint32_t Index);

void NtfsFreeRestartTableIndex(RESTART_TABLE_HOLDER* Holder, uint32_t Index);

// The index of the next entry in use after Index (0 to start), or 0.
uint32_t NtfsGetNextRestartIndex(const RESTART_TABLE_HOLDER* Holder, uint32_t Index);

template <class ENTRY>
ENTRY* NtfsGetFirstRestartEntry(const RESTART_TABLE_HOLDER* Holder) {
    const uint32_t Index = NtfsGetNextRestartIndex(Holder, 0);
    return Index != 0 ? NtfsRestartEntryAt<ENTRY>(Holder, Index) : nullptr;
}

template <class ENTRY>
ENTRY* NtfsGetNextRestartEntry(const RESTART_TABLE_HOLDER* Holder, const ENTRY* Entry) {
    const uint32_t Index = NtfsGetNextRestartIndex(Holder, NtfsRestartIndexOf(Holder, Entry));
    return Index != 0 ? NtfsRestartEntryAt<ENTRY>(Holder, Index) : nullptr;
}

// Calls Visit(ENTRY*) for each entry in use. It may free entries and grow the table.
template <class ENTRY, class VISIT>
void NtfsForEachRestartEntry(const RESTART_TABLE_HOLDER* Holder, VISIT&& Visit) {
    for (uint32_t Index = 0; (Index = NtfsGetNextRestartIndex(Holder, Index)) != 0;)
        Visit(NtfsRestartEntryAt<ENTRY>(Holder, Index));
}

// Holds a table's resource exclusive for a scope.
struct RESTART_TABLE_LOCK : RESOURCE_HOLD {
    explicit RESTART_TABLE_LOCK(RESTART_TABLE_HOLDER* Holder) : RESOURCE_HOLD(&Holder->Resource, ResourceExclusive) {}
};
