// The array of ranges inside a run map. For the run-map code alone; the caller holds the map's mutex.
#pragma once

#include <span>

#include "ondisk/mcbsup/mcb.h"

// Holds a map's mutex, unless the caller has it already.
class MCB_HOLD : NOT_COPYABLE {
public:
    explicit MCB_HOLD(NTFS_MCB* Mcb, bool AlreadySynchronized = false)
        : Mutex(AlreadySynchronized ? nullptr : Mcb->FastMutex) {
        if (Mutex != nullptr) ExAcquireFastMutex(Mutex);
    }
    ~MCB_HOLD() {
        if (Mutex != nullptr) ExReleaseFastMutex(Mutex);
    }

private:
    FAST_MUTEX* Mutex;
};

inline std::span<NTFS_MCB_ARRAY> NtfsMcbRanges(const NTFS_MCB* Mcb) {
    return {Mcb->NtfsMcbArray, Mcb->NtfsMcbArraySizeInUse};
}

// The range that holds Vcn, or the last one for a VCN beyond it.
uint32_t NtfsFindMcbRangeIndex(const NTFS_MCB* Mcb, VCN Vcn);

// The range's entry; one without runs is made if the range is not loaded.
NTFS_MCB_ENTRY* NtfsLoadMcbRange(NTFS_MCB* Mcb, NTFS_MCB_ARRAY* Range);

// Leaves the entry's range unloaded. The entry is off the list already.
void NtfsFreeMcbEntry(NTFS_MCB_ENTRY* Entry);
