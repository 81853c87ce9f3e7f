// Holes: stretches of the MFT that count in its size but have no clusters. The caller holds the MFT.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"

// Conversions between counts (or indexes) of file records and of clusters, rounding down.
int64_t NtfsMftRecordsToClusters(const VCB* Vcb, int64_t Records);
int64_t NtfsMftClustersToRecords(const VCB* Vcb, int64_t Clusters);

// The records within the MFT's file size.
int64_t NtfsMftRecordCount(const VCB* Vcb);

// The optional *HoleRecords receives the records from Index to the end of the hole.
bool NtfsIsMftIndexInHole(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t Index, uint32_t* HoleRecords);

// Gives clusters to the granule of the hole in which Index lies and makes its records free ones.
void NtfsFillMftHole(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t Index);

// The records of all holes from FirstVcn on.
uint32_t NtfsCountMftHoleRecords(VCB* Vcb, VCN FirstVcn);

// Change the volume's counts together with the request's note of the change, by which a failure undoes it.
// The caller holds the MFT exclusive.
void NtfsAdjustMftFreeRecords(VCB* Vcb, int64_t Change);
void NtfsAdjustMftHoleRecords(VCB* Vcb, int64_t Change);

// Change bits of MftDefragState, taking CheckpointMutex.
void NtfsSetMftDefragState(VCB* Vcb, uint32_t Bits);
void NtfsClearMftDefragState(VCB* Vcb, uint32_t Bits);
