// Giving clusters to streams and taking them back. Each routine holds the volume bitmap exclusive while it works,
// and logs every bit that it changes.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"

struct NTFS_MCB;

// At mount: counts the free clusters, fills the free-run cache and places the MFT zone.
void NtfsInitializeClusterAllocation(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Fills the holes of the stream's run map in [StartingVcn, StartingVcn + ClusterCount), and on to *DesiredCount
// clusters as far as known free runs reach. Without AllocateAll it stops after 128 runs. *DesiredCount comes back as
// the clusters now covered from StartingVcn. Returns whether any was allocated.
// Raises STATUS_DISK_FULL, or STATUS_LOG_FILE_FULL when a checkpoint would release enough clusters.
bool NtfsAllocateClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, VCN StartingVcn, bool AllocateAll,
                          int64_t ClusterCount, int64_t* DesiredCount);

// Whether this request may take Needed more clusters for Scb, as NtfsAllocateClusters counts them, without being
// refused a full disk. Only a hint unless the caller holds the volume bitmap.
bool NtfsHasRoomForClusters(const IRP_CONTEXT* IrpContext, VCB* Vcb, const SCB* Scb, int64_t Needed);

// The clusters that only deletions and paging writes may take. Cleanup cannot report a failure, yet taking out a name
// can bring a longer one into a full node, which then needs an index buffer. Requests that can report a full disk
// leave this much free.
int64_t NtfsDeletionReserve(const VCB* Vcb);

// Takes one free cluster and maps it at VCN = LCN in the bad-cluster stream's run map.
void NtfsAllocateBadCluster(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn);

// Frees the clusters of [StartingVcn, EndingVcn], which become a hole in Mcb, and lowers the optional
// *TotalAllocated by their bytes. They are parked until a checkpoint releases them. Returns whether any was freed.
bool NtfsDeallocateClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn,
                            RELAXED<int64_t>* TotalAllocated);

// The first hole of [FromVcn, ToVcn]. *PrecedingLcn is the cluster mapped just before it, or UNUSED_LCN.
bool NtfsFindNextHole(NTFS_MCB* Mcb, VCN FromVcn, VCN ToVcn, VCN* HoleVcn, int64_t* HoleCount, LCN* PrecedingLcn);

// The unallocated clusters of [FromVcn, ToVcn], counting those beyond the end of the map.
int64_t NtfsCountHoleClusters(NTFS_MCB* Mcb, VCN FromVcn, VCN ToVcn);
