// The dirty page table of a restart. Analysis and redo look up a page for every record, so the entries are hashed.
#pragma once

#include "logging/logsup/dump.h"

// An entry is found only while it is linked, and its stream and first VCN must not change meanwhile.
struct RESTART_PAGES : DIRTY_PAGE_TABLE {
    // Raises when pool runs out.
    explicit RESTART_PAGES(VCB* Vcb);
    ~RESTART_PAGES();

    uint32_t ClustersPerEntry() const { return (Table->EntrySize - sizeof(DIRTY_PAGE_ENTRY)) / sizeof(LCN); }

    uint32_t* Buckets;  // the index of each chain's first entry, or 0
};

void NtfsLinkDirtyPage(RESTART_PAGES* Pages, DIRTY_PAGE_ENTRY* Page);

// Unlinks the entry and frees it.
void NtfsDropDirtyPage(RESTART_PAGES* Pages, DIRTY_PAGE_ENTRY* Page);

// The first entry of the table that covers a cluster of a stream, or null.
DIRTY_PAGE_ENTRY* NtfsFindDirtyPage(const RESTART_PAGES* Pages, uint32_t TargetAttribute, VCN Vcn);
