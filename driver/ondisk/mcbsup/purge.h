// The bound on the memory of paged run maps: their loaded ranges stand in one list, least recently used first, and
// a worker unloads the oldest when there are too many. For the run-map code alone.
#pragma once

#include "ondisk/mcbsup/mcb.h"

constexpr uint32_t NtfsMcbPurgeThreshold = 1000;
constexpr uint32_t NtfsMcbPurgeTarget = 500;

// The caller of these holds the entry's map. They do nothing for a non-paged map.
void NtfsListMcbEntry(NTFS_MCB_ENTRY* Entry);
void NtfsUnlistMcbEntry(NTFS_MCB_ENTRY* Entry);
// Never waits: the order is only a guide.
void NtfsTouchMcbEntry(NTFS_MCB_ENTRY* Entry);

// Takes all of a dying map's entries off the list. Afterwards the worker no longer looks at the map or its owner.
void NtfsWithdrawMcbFromPurge(NTFS_MCB* Mcb);
