// The cache of known free runs. It may forget a free run but never holds a cluster that is used or parked.
// The caller holds the volume bitmap's resource exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"

enum FREE_RUN_KIND : uint8_t {
    RunKindGap = 1,  // nothing is known of these clusters
    RunKindFree = 2,
    RunKindAllocated = 3,
};

void NtfsInitializeFreeRunCache(VCB* Vcb);

// The whole cached run that holds Lcn.
bool NtfsLookupFreeRunCache(VCB* Vcb, LCN Lcn, LCN* RunLcn, int64_t* RunCount);

// Remembers a free run, or forgets the clusters for any other Kind.
void NtfsUpdateFreeRunCache(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count, FREE_RUN_KIND Kind);

// The runs and the gaps between them, in order of LCN; false past the last.
bool NtfsGetNextFreeRunCacheEntry(VCB* Vcb, uint32_t Index, LCN* Lcn, int64_t* Count, FREE_RUN_KIND* Kind);

// Reads ahead in the bitmap, so that the next allocation at or near Lcn finds a cached run.
void NtfsRefillFreeRunCache(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn);
