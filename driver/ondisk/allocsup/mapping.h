// From VCNs to clusters, loading a stream's mapping pairs into its run map as they are needed.
//
// A hit takes only the map's mutex. A miss takes the stream's main resource shared, waiting. Nothing is loaded
// during restart, nor for the MFT of a mounted volume. Damaged pairs raise STATUS_FILE_CORRUPT_ERROR.
#pragma once

#include "ondisk/mcbsup/mcb.h"

// True with the LCN and the clusters that follow it. False with UNUSED_LCN and the rest of a hole, or with
// MAXLONGLONG - Vcn beyond the mapping.
bool NtfsMapVcnToLcn(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN* Lcn, int64_t* ClusterCount,
                     MCB_RANGE_HANDLE* RangeHandle = nullptr, uint32_t* RunIndex = nullptr);

// Loads StartingVcn through EndingVcn, and returns the number of ranges that this takes. They stay loaded while
// the caller holds the stream, shared or exclusive.
uint32_t NtfsPreloadAllocation(IRP_CONTEXT* IrpContext, SCB* Scb, VCN StartingVcn, VCN EndingVcn);
