// The allocation state that volumes, streams and requests embed.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"
#include "platform/base.h"
#include "platform/fsrtl.h"

// Clusters that were freed but may not be reused yet, because a rollback could still need their contents.
// Guarded by the volume bitmap's resource.
struct DEALLOCATED_CLUSTERS {
    LARGE_MCB Mcb;  // each LCN mapped to itself
    LSN Lsn;        // a checkpoint whose base lies beyond this releases them
    RELAXED<int64_t> ClusterCount;
};

// In BitmapBits: the context is out of date and is set up again before its next use.
constexpr uint32_t RECORD_ALLOCATION_STALE = 0xFFFFFFFF;

// What is known of the bitmap of a stream of fixed-size records. Guarded by the stream's main resource.
struct RECORD_ALLOCATION_CONTEXT {
    SCB* DataScb;
    SCB* BitmapScb;  // null while the bitmap is resident
    uint32_t BitmapBits;
    uint32_t FreeBitCount;
    int64_t LastSetBit;  // -1 when all are clear
    uint32_t BytesPerRecord;
    uint32_t ExtendGranularity;  // in records, as is the next
    uint32_t TruncateGranularity;
};

constexpr uint32_t DEALLOCATED_RECORD_ENTRIES = 32;

// The records that one request has freed in one stream; they are not reused before it commits. A list of
// DEALLOCATED_RECORD_ENTRIES comes from the lookaside list; a longer one from pool, running on past the array's end.
struct DEALLOCATED_RECORDS {
    LIST_ENTRY StreamLinks;
    LIST_ENTRY RequestLinks;
    SCB* Scb;
    uint32_t NumberOfEntries;
    uint32_t NextFreeEntry;
    uint32_t RecordIndex[DEALLOCATED_RECORD_ENTRIES];
};
