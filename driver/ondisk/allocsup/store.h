// Writing a changed run map back into the stream's attribute records. The caller holds the file exclusive and has
// loaded the VCNs concerned before changing them.
#pragma once

#include "ondisk/attrsup/lookup.h"

// Rewrites the records that cover ClusterCount clusters from Vcn or, without Vcn, the end of the stream, and raises
// the allocation size to match. A record that stops fitting moves, or continues in new file records. Context is on
// the stream's first record, and is on it again afterwards.
void NtfsStoreMappingPairs(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context, const VCN* Vcn = nullptr,
                           int64_t ClusterCount = 0);

// The same for everything from FirstVcn to the end of the run map.
void NtfsStoreMappingPairsToEnd(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context, VCN FirstVcn);

// Rewrites the found record to end at LastVcn. SetAllocationSize cuts the SCB's sizes there too.
void NtfsShrinkMappingPairs(IRP_CONTEXT* IrpContext, SCB* Scb, bool LogIt, VCN LastVcn, ATTRIBUTE_CONTEXT* Context,
                            bool SetAllocationSize);

// Gives the first record of a nonresident data stream room for TotalAllocated if NewAttributeFlags call for it.
// The flags themselves are the caller's to set. Records may move.
void NtfsGrowNonresidentHeader(IRP_CONTEXT* IrpContext, SCB* Scb, uint16_t NewAttributeFlags);
