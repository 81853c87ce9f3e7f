// Cluster allocation for streams. FreeClusters is the number of clear bits; DeallocatedClusters of them are parked.
// Every change of the count is noted in the request, which takes it back if it fails.
#include "ondisk/bitmpsup/clusters.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "ondisk/bitmpsup/freeruns.h"
#include "ondisk/bitmpsup/search.h"
#include "ondisk/bitmpsup/volumebitmap.h"
#include "ondisk/mcbsup/mcb.h"
#include "platform/fileinfo.h"

namespace {

// Enough for a removal that splits its way up a few levels, or moves a full root into a buffer.
constexpr uint32_t DELETION_RESERVE_BUFFERS = 4;

// Lets the caller store the mapping, and commit, before a fragmented file's transaction outgrows the log.
constexpr uint32_t MAXIMUM_RUNS_AT_ONCE = 128;

struct CLUSTER_RUN {
    LCN Lcn = 0;
    int64_t Count = 0;
};

struct HOLE {
    VCN Vcn;
    int64_t Count;
    LCN PrecedingLcn;
};

// Holds the bitmap exclusive, with a free count that can be trusted.
struct BITMAP_HOLD : EXCLUSIVE_SCB_HOLD {
    BITMAP_HOLD(IRP_CONTEXT* IrpContext, VCB* Vcb) : EXCLUSIVE_SCB_HOLD(IrpContext, Vcb->BitmapScb) {
        if (FlagOn(Vcb->VcbState, VCB_STATE_RECOUNT_FREE_CLUSTERS)) NtfsScanEntireBitmap(IrpContext, Vcb, true);
    }
};

void AdjustFreeClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t Change) {
    Vcb->FreeClusters += Change;
    IrpContext->FreeClusterDelta += Change;
}

bool IsInMftZone(const VCB* Vcb, LCN Lcn) { return Lcn >= Vcb->MftZoneStart && Lcn < Vcb->MftZoneEnd; }

// ---- Allocating

// A paging write has nobody to tell that the disk is full, and spends what was promised to its units. Other paging
// requests, such as the extension that a new mapping asks for, can report a full disk like any other.
bool IsPagingWrite(const IRP_CONTEXT* IrpContext) {
    const IRP* Irp = IrpContext->RequestIrp;
    return IrpContext->MajorFunction == IRP_MJ_WRITE && Irp != nullptr && FlagOn(Irp->Flags, IRP_PAGING_IO);
}

// The clusters promised to compressed streams. What this stream has reserved counts only as far as it has holes to
// fill, since the rest of its units have their clusters. Metadata has no promise of its own: an index or the MFT
// that grew into the promised clusters would leave a dirty unit unwritable.
//
// A stream that has been promised enough to be written out whole goes on being promised units that cost the volume
// nothing, so the promises can outgrow what is free. The deletions' reserve stays theirs even then, and a paging write
// that then finds too few clusters writes a unit that has its own in place.
int64_t PromisedClusters(const IRP_CONTEXT* IrpContext, VCB* Vcb, const SCB* Scb) {
    if (Vcb->TotalReserved == 0 || IsPagingWrite(IrpContext)) return 0;

    FAST_MUTEX_HOLD Hold(&Vcb->VcbMutex);
    int64_t Promised = Vcb->TotalReserved;
    if (NtfsIsDataScb(Scb) && FlagOn(Scb->ScbState, SCB_STATE_WRITE_ACCESS_SEEN)) {
        const int64_t Holes = Max(Scb->Header.AllocationSize - Scb->TotalAllocated, 0);
        Promised -= ClustersFromBytes(Vcb, Max(Scb->ScbType.Data.TotalReserved - Holes, 0));
    }
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_DELETING))
        Promised = Min(Promised, Max(Vcb->FreeClusters - NtfsDeletionReserve(Vcb), int64_t{0}));
    return Promised;
}

int64_t HeldBackClusters(const IRP_CONTEXT* IrpContext, const VCB* Vcb) {
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_DELETING) || IsPagingWrite(IrpContext)) return 0;
    return NtfsDeletionReserve(Vcb);
}

void RequireFreeClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, const SCB* Scb, int64_t Needed) {
    if (!NtfsHasRoomForClusters(IrpContext, Vcb, Scb, Needed)) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    if (Needed + Vcb->DeallocatedClusters > Vcb->FreeClusters) NtfsRaiseStatus(IrpContext, STATUS_LOG_FILE_FULL);
}

// The first cached run outside the MFT zone that is longer than Wanted, or else the longest.
CLUSTER_RUN FindCachedRun(VCB* Vcb, int64_t Wanted) {
    CLUSTER_RUN Best, Run;
    FREE_RUN_KIND Kind;
    for (uint32_t Index = 0;
         Best.Count <= Wanted && NtfsGetNextFreeRunCacheEntry(Vcb, Index, &Run.Lcn, &Run.Count, &Kind); ++Index) {
        if (Kind != RunKindFree) continue;
        if (IsInMftZone(Vcb, Run.Lcn)) Run = {Vcb->MftZoneEnd, Run.Lcn + Run.Count - Vcb->MftZoneEnd};
        if (Run.Count > Best.Count) Best = Run;
    }
    return Best;
}

CLUSTER_RUN FindCachedRunAt(VCB* Vcb, LCN Lcn) {
    CLUSTER_RUN Run;
    if (!NtfsLookupFreeRunCache(Vcb, Lcn, &Run.Lcn, &Run.Count)) return {};
    return {Lcn, Run.Lcn + Run.Count - Lcn};
}

LCN ChooseSearchHint(const VCB* Vcb, LCN PrecedingLcn) {
    if (PrecedingLcn != UNUSED_LCN && PrecedingLcn + 1 < Vcb->TotalClusters) return PrecedingLcn + 1;

    const LCN Hint = PrecedingLcn == UNUSED_LCN ? Vcb->ClusterAllocationHint : 0;
    return IsInMftZone(Vcb, Hint) ? Vcb->MftZoneEnd.Load() : Hint;
}

CLUSTER_RUN SearchBitmap(IRP_CONTEXT* IrpContext, VCB* Vcb, const SCB* Scb, const HOLE& Hole) {
    CLUSTER_RUN Run;
    const auto Search = [&](LCN Hint) {
        const bool BelowZoneEnd = NtfsFindFreeBitmapRun(IrpContext, Vcb, Hole.Count, Hint, &Run.Lcn, &Run.Count);
        if (Run.Count == 0) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
        return BelowZoneEnd;
    };
    if (Search(ChooseSearchHint(Vcb, Hole.PrecedingLcn)) && Scb != Vcb->MftScb && NtfsReduceMftZone(IrpContext, Vcb))
        Search(Vcb->MftZoneEnd);
    return Run;
}

void TakeRun(IRP_CONTEXT* IrpContext, VCB* Vcb, CLUSTER_RUN Run) {
    ASSERTMSG("FoundClusterCount != 0", Run.Count != 0);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_FREE_CLUSTERS_CHANGED);
    NtfsUpdateFreeRunCache(IrpContext, Vcb, Run.Lcn, Run.Count, RunKindAllocated);
    NtfsAllocateBitmapRun(IrpContext, Vcb, Run.Lcn, Run.Count);
    AdjustFreeClusters(IrpContext, Vcb, -Run.Count);
}

void GiveRunToStream(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, VCN Vcn, CLUSTER_RUN Run) {
    ASSERTMSG("Vcb->FreeClusters >= FoundClusterCount", Vcb->FreeClusters >= Run.Count);
    TakeRun(IrpContext, Vcb, Run);
    {
        FAST_MUTEX_HOLD Hold(&Vcb->VcbMutex);
        Scb->TotalAllocated += BytesFromClusters(Vcb, Run.Count);
    }

    // The MFT's map cannot be reloaded after a failure, so the way back is noted before the change is made.
    if (Scb == Vcb->MftScb) FsRtlAddLargeMcbEntry(&Scb->ScbType.Mft.AddedClusters, Vcn, Run.Lcn, Run.Count);
    if (!NtfsAddMcbEntry(&Scb->Mcb, Vcn, Run.Lcn, Run.Count)) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
}

CLUSTER_RUN AllocateAtTarget(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, VCN Vcn, int64_t Count) {
    MOVE_FILE_DATA* Target = Scb->MoveFileTarget;
    const CLUSTER_RUN Run{Target->StartingLcn, Count};
    NtfsVerifyTargetRun(IrpContext, Vcb, Run.Lcn, Count);

    GiveRunToStream(IrpContext, Vcb, Scb, Vcn, Run);
    Target->StartingLcn += Count;
    return Run;
}

// Returns the last run placed, which is empty when there was none.
CLUSTER_RUN FillHoles(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, VCN StartingVcn, bool AllocateAll,
                      int64_t ClusterCount, int64_t* DesiredCount) {
    const VCN LastNeeded = StartingVcn + ClusterCount - 1;
    const VCN LastDesired = StartingVcn + *DesiredCount - 1;
    RequireFreeClusters(IrpContext, Vcb, Scb, NtfsCountHoleClusters(&Scb->Mcb, StartingVcn, LastNeeded));

    int64_t Remaining = NtfsCountHoleClusters(&Scb->Mcb, StartingVcn, LastDesired);
    CLUSTER_RUN Last;
    HOLE Hole;
    uint32_t Runs = 0;
    for (VCN From = StartingVcn;
         NtfsFindNextHole(&Scb->Mcb, From, LastDesired, &Hole.Vcn, &Hole.Count, &Hole.PrecedingLcn); ++Runs) {
        const bool Continues = Hole.PrecedingLcn != UNUSED_LCN;
        CLUSTER_RUN Run = Continues ? FindCachedRunAt(Vcb, Hole.PrecedingLcn + 1) : FindCachedRun(Vcb, Remaining);

        // What is merely desired is not worth a search of the bitmap.
        if ((!AllocateAll && Runs == MAXIMUM_RUNS_AT_ONCE) || (Run.Count == 0 && Hole.Vcn > LastNeeded)) {
            *DesiredCount = Hole.Vcn - StartingVcn;
            break;
        }
        if (Run.Count == 0) Run = SearchBitmap(IrpContext, Vcb, Scb, Hole);

        Last = {Run.Lcn, Min(Run.Count, Hole.Count)};
        GiveRunToStream(IrpContext, Vcb, Scb, Hole.Vcn, Last);
        if (!Continues) Vcb->ClusterAllocationHint = Last.Lcn;
        From = Hole.Vcn + Last.Count;
        Remaining -= Last.Count;
    }
    return Last;
}

// ---- Freeing

void ParkRun(IRP_CONTEXT* IrpContext, VCB* Vcb, CLUSTER_RUN Run) {
    DEALLOCATED_CLUSTERS* Parked = Vcb->ActiveDeallocatedClusters;

    // A cleanup must not fail. The checkpoint that a full log brings empties the list, and it is then run again.
    TryExcept([&] { FsRtlAddLargeMcbEntry(&Parked->Mcb, Run.Lcn, Run.Lcn, Run.Count); },
              [&](const EXCEPTION_POINTERS& Exception) {
                  return HandleIf(IrpContext->MajorFunction == IRP_MJ_CLEANUP &&
                                  Exception.Code() == STATUS_INSUFFICIENT_RESOURCES);
              },
              [&](NTSTATUS) { NtfsRaiseStatus(IrpContext, STATUS_LOG_FILE_FULL); });

    Parked->ClusterCount += Run.Count;
    Vcb->DeallocatedClusters += Run.Count;
    IrpContext->FreedClusters += Run.Count;
}

void ReleaseRun(IRP_CONTEXT* IrpContext, VCB* Vcb, CLUSTER_RUN Run) {
    if (Run.Lcn < 0 || Run.Count > Vcb->TotalClusters - Run.Lcn) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);

    ParkRun(IrpContext, Vcb, Run);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_FREE_CLUSTERS_CHANGED);
    NtfsDeallocateBitmapRun(IrpContext, Vcb, Run.Lcn, Run.Count);
    AdjustFreeClusters(IrpContext, Vcb, Run.Count);

    if (FlagOn(Vcb->VcbState, VCB_STATE_MFT_ZONE_REDUCED) && Vcb->FreeClusters > Vcb->TotalClusters / MFT_ZONE_DIVISOR)
        NtfsRestoreMftZone(Vcb);
}

// The run or hole at Vcn, cut at LastVcn. What the map does not know is one hole.
CLUSTER_RUN RunAt(NTFS_MCB* Mcb, VCN Vcn, VCN LastVcn) {
    CLUSTER_RUN Run;
    if (!NtfsLookupMcbEntry(Mcb, Vcn, &Run.Lcn, &Run.Count)) Run = {UNUSED_LCN, MAXLONGLONG};
    return {Run.Lcn, Min(Run.Count, LastVcn - Vcn + 1)};
}

}  // namespace

bool NtfsHasRoomForClusters(const IRP_CONTEXT* IrpContext, VCB* Vcb, const SCB* Scb, int64_t Needed) {
    // No checkpoint can release what this request has freed itself.
    const int64_t Kept = Max(IrpContext->FreedClusters, PromisedClusters(IrpContext, Vcb, Scb));
    return Needed + Kept + HeldBackClusters(IrpContext, Vcb) <= Vcb->FreeClusters;
}

int64_t NtfsDeletionReserve(const VCB* Vcb) {
    return ClustersFromBytes(Vcb, int64_t{DELETION_RESERVE_BUFFERS} * Vcb->DefaultBytesPerIndexBuffer);
}

void NtfsInitializeClusterAllocation(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    SCB* Bitmap = Vcb->BitmapScb;
    EXCLUSIVE_SCB_HOLD Hold(IrpContext, Bitmap);

    for (DEALLOCATED_CLUSTERS& Parked : Vcb->DeallocatedClusterLists) FsRtlInitializeLargeMcb(&Parked.Mcb, PagedPool);
    Vcb->PriorDeallocatedClusters = &Vcb->DeallocatedClusterLists[0];
    Vcb->ActiveDeallocatedClusters = &Vcb->DeallocatedClusterLists[1];

    if (Bitmap->Fcb->PagingIoResource == nullptr) Bitmap->Fcb->PagingIoResource = NtfsAllocateEresource();
    Bitmap->Header.PagingIoResource = Bitmap->Fcb->PagingIoResource;

    NtfsScanEntireBitmap(IrpContext, Vcb, false);

    // The cache opens with a gap, since cluster 0 is never free.
    int64_t Count;
    FREE_RUN_KIND Kind;
    if (!NtfsGetNextFreeRunCacheEntry(Vcb, 1, &Vcb->ClusterAllocationHint, &Count, &Kind))
        Vcb->ClusterAllocationHint = 0;
    NtfsRestoreMftZone(Vcb);
}

bool NtfsAllocateClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, VCN StartingVcn, bool AllocateAll,
                          int64_t ClusterCount, int64_t* DesiredCount) {
    PAGED_CODE();
    BITMAP_HOLD Hold(IrpContext, Vcb);

    const bool HasTarget = Scb->MoveFileTarget != nullptr;
    *DesiredCount = HasTarget ? ClusterCount : Max(*DesiredCount, ClusterCount);
    const CLUSTER_RUN Last =
        HasTarget ? AllocateAtTarget(IrpContext, Vcb, Scb, StartingVcn, ClusterCount)
                  : FillHoles(IrpContext, Vcb, Scb, StartingVcn, AllocateAll, ClusterCount, DesiredCount);
    if (Last.Count == 0) return false;

    if (Last.Lcn + Last.Count < Vcb->TotalClusters) NtfsRefillFreeRunCache(IrpContext, Vcb, Last.Lcn + Last.Count);
    return true;
}

void NtfsAllocateBadCluster(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Hold(IrpContext, Vcb->BitmapScb);
    TakeRun(IrpContext, Vcb, {Lcn, 1});
    NtfsAddMcbEntry(&Vcb->BadClusterScb->Mcb, Lcn, Lcn, 1);
}

bool NtfsDeallocateClusters(IRP_CONTEXT* IrpContext, VCB* Vcb, NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn,
                            RELAXED<int64_t>* TotalAllocated) {
    PAGED_CODE();
    BITMAP_HOLD Hold(IrpContext, Vcb);
    EndingVcn = Min(EndingVcn, MAXLONGLONG - 1);

    bool Freed = false;
    CLUSTER_RUN Run;
    for (VCN Vcn = StartingVcn; Vcn <= EndingVcn; Vcn += Run.Count) {
        Run = RunAt(Mcb, Vcn, EndingVcn);
        if (Run.Lcn == UNUSED_LCN) continue;

        ReleaseRun(IrpContext, Vcb, Run);
        if (TotalAllocated != nullptr) {
            FAST_MUTEX_HOLD Counts(&Vcb->VcbMutex);
            *TotalAllocated = Max(*TotalAllocated - BytesFromClusters(Vcb, Run.Count), 0);
        }
        if (Mcb == &Vcb->MftScb->Mcb)
            FsRtlAddLargeMcbEntry(&Vcb->MftScb->ScbType.Mft.RemovedClusters, Vcn, Run.Lcn, Run.Count);
        NtfsRemoveMcbEntries(Mcb, Vcn, Run.Count);
        Freed = true;
    }
    return Freed;
}

bool NtfsFindNextHole(NTFS_MCB* Mcb, VCN FromVcn, VCN ToVcn, VCN* HoleVcn, int64_t* HoleCount, LCN* PrecedingLcn) {
    CLUSTER_RUN Run;
    for (VCN Vcn = FromVcn; Vcn <= ToVcn; Vcn += Run.Count) {
        Run = RunAt(Mcb, Vcn, ToVcn);
        if (Run.Lcn != UNUSED_LCN) continue;

        *HoleVcn = Vcn;
        *HoleCount = Run.Count;
        *PrecedingLcn = Vcn == 0 ? UNUSED_LCN : RunAt(Mcb, Vcn - 1, Vcn - 1).Lcn;
        return true;
    }
    return false;
}

int64_t NtfsCountHoleClusters(NTFS_MCB* Mcb, VCN FromVcn, VCN ToVcn) {
    int64_t Holes = 0;
    CLUSTER_RUN Run;
    for (VCN Vcn = FromVcn; Vcn <= ToVcn; Vcn += Run.Count) {
        Run = RunAt(Mcb, Vcn, ToVcn);
        if (Run.Lcn == UNUSED_LCN) Holes += Run.Count;
    }
    return Holes;
}
