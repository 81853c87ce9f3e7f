// The run map: the part of a stream's VCN-to-LCN mapping that is in memory.
//
// The map is an array of ranges that cover the VCNs from 0 without gap or overlap, one for each attribute record.
// A range is either loaded, and then knows all its runs, or has only its bounds. A non-paged map has one range,
// which is loaded in VCN order and never purged.
//
// Every routine takes the map's fast mutex, the one in the SCB's header, unless told that the caller has it.
// Lock order: the stream's resources, the map's mutex, NtfsMcbListMutex. Running out of pool raises.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"
#include "platform/executive.h"
#include "platform/fsrtl.h"

struct NTFS_MCB;
struct NTFS_MCB_ARRAY;

// The runs of a loaded range.
struct NTFS_MCB_ENTRY {
    LIST_ENTRY RecentLinks;  // in NtfsMcbRecentList for a paged map; under NtfsMcbListMutex
    NTFS_MCB* NtfsMcb;
    NTFS_MCB_ARRAY* NtfsMcbArray;
    LARGE_MCB LargeMcb;  // VCNs count from the range's start
};

struct NTFS_MCB_ARRAY {
    VCN StartingVcn;
    VCN EndingVcn;                 // inclusive; -1 in an empty map
    NTFS_MCB_ENTRY* NtfsMcbEntry;  // null while the range is not loaded
};

// The room that an SCB provides, so that a stream with one attribute record needs no pool for its map.
union NTFS_MCB_STORAGE {
    struct {
        NTFS_MCB_ARRAY Range;
        NTFS_MCB_ENTRY Entry;
    } Single;
    NTFS_MCB_ARRAY Ranges[3];
};

struct NTFS_MCB {
    SCB* FcbHeader;  // the owner
    POOL_TYPE PoolType;
    NTFS_MCB_ARRAY* NtfsMcbArray;
    uint32_t NtfsMcbArraySize;
    uint32_t NtfsMcbArraySizeInUse;  // at least 1
    FAST_MUTEX* FastMutex;
    bool KnownToPurge;  // has ever had an entry in NtfsMcbRecentList
};

// Names a range for a walk over its runs. It stays good while other ranges are loaded around it.
struct MCB_RANGE_HANDLE {
    VCN StartingVcn;
    bool operator==(const MCB_RANGE_HANDLE&) const = default;
};

// As a run index: the first run of the following range.
constexpr uint32_t MCB_NEXT_RANGE = MAXULONG;

// Once, at start-up: the list of loaded ranges, its limits and its work item.
void NtfsInitializeMcbPurge();

// The owner's header must have its fast mutex already.
void NtfsInitializeNtfsMcb(NTFS_MCB* Mcb, SCB* FcbHeader, NTFS_MCB_STORAGE* McbArray, POOL_TYPE PoolType);
// Call it while the owner's resources and non-paged part still exist. Harmless on a zeroed map.
void NtfsUninitializeNtfsMcb(NTFS_MCB* Mcb);

// True when Vcn lies in a loaded range; a hole has UNUSED_LCN. ClusterCount counts from Vcn to the end of the run,
// StartingLcn and CountFromStartingLcn describe the whole run. All results are optional, and only RangeHandle is
// set on failure.
bool NtfsLookupMcbEntry(NTFS_MCB* Mcb, VCN Vcn, LCN* Lcn, int64_t* ClusterCount = nullptr, LCN* StartingLcn = nullptr,
                        int64_t* CountFromStartingLcn = nullptr, MCB_RANGE_HANDLE* RangeHandle = nullptr,
                        uint32_t* RunIndex = nullptr);

// The run at RunIndex of a range, holes and an unmapped tail included. False past the range's last run, and for
// MCB_NEXT_RANGE when no loaded range follows.
bool NtfsGetNextMcbEntry(NTFS_MCB* Mcb, MCB_RANGE_HANDLE* RangeHandle, uint32_t RunIndex, VCN* Vcn, LCN* Lcn,
                         int64_t* ClusterCount);

// The last VCN and LCN of the last run. False when the last range is not loaded.
bool NtfsLookupLastMcbEntry(NTFS_MCB* Mcb, VCN* Vcn, LCN* Lcn);

// How many runs NtfsGetNextMcbEntry gives for the range. False when it is not loaded.
bool NtfsCountMcbRangeRuns(NTFS_MCB* Mcb, MCB_RANGE_HANDLE RangeHandle, uint32_t* RunCount);

// Whether every VCN from StartingVcn through EndingVcn lies in a loaded range.
bool NtfsIsMcbSpanLoaded(NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn, bool AlreadySynchronized = false);

// Maps a run, stretching the last range if need be. The ranges that it touches count as loaded afterwards, so
// load them first. UNUSED_LCN only marks the range of Vcn as loaded. False when the run contradicts the map.
bool NtfsAddMcbEntry(NTFS_MCB* Mcb, VCN Vcn, LCN Lcn, int64_t ClusterCount, bool AlreadySynchronized = false);

// These two need the stream exclusive, except during restart.
// Makes the VCNs a hole, as far as their ranges are loaded.
void NtfsRemoveMcbEntries(NTFS_MCB* Mcb, VCN Vcn, int64_t ClusterCount);
// Opens a hole at Vcn by moving all later runs up. False, with nothing changed, when that cannot be done.
bool NtfsSplitMcb(NTFS_MCB* Mcb, VCN Vcn, int64_t Amount);

// With RemoveRuns, cuts the mapping at StartingVcn, and LastVcn is MAXLONGLONG. Without, unloads the ranges that
// cover StartingVcn through LastVcn, so that they are read from the disk again. Never raises.
void NtfsTruncateMcb(NTFS_MCB* Mcb, VCN StartingVcn, VCN LastVcn, bool RemoveRuns, bool AlreadySynchronized = false);

// Makes StartingVcn through EndingVcn exactly one range, which is loaded if any of it was. Paged maps only.
void NtfsDefineMcbRange(NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn, bool AlreadySynchronized = false);
