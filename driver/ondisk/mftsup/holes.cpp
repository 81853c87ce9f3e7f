// Holes in the MFT and the counts of its free records. Every record in a hole is free, and is counted both in
// MftFreeRecords and in MftHoleRecords.
#include "ondisk/mftsup/holes.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/mcbsup/mcb.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

bool RecordsShareClusters(const VCB* Vcb) { return Vcb->BytesPerFileRecordSegment < Vcb->BytesPerCluster; }

// The holes are not where the counts say, so no more are made.
[[noreturn]] void RaiseBadHole(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    NtfsClearMftDefragState(Vcb, VCB_MFT_DEFRAG_ENABLED);
    NtfsRaiseCorruptFile(IrpContext, Vcb->MftScb->Fcb);
}

}  // namespace

int64_t NtfsMftRecordsToClusters(const VCB* Vcb, int64_t Records) {
    return RecordsShareClusters(Vcb) ? Records >> Vcb->MftToClusterShift : Records << Vcb->MftToClusterShift;
}

int64_t NtfsMftClustersToRecords(const VCB* Vcb, int64_t Clusters) {
    return RecordsShareClusters(Vcb) ? Clusters << Vcb->MftToClusterShift : Clusters >> Vcb->MftToClusterShift;
}

int64_t NtfsMftRecordCount(const VCB* Vcb) { return Vcb->MftScb->Header.FileSize >> Vcb->MftShift; }

bool NtfsIsMftIndexInHole(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t Index, uint32_t* HoleRecords) {
    if (Index >= NtfsMftRecordCount(Vcb)) return false;

    const VCN Vcn = NtfsMftRecordsToClusters(Vcb, Index);
    LCN Lcn;
    int64_t Clusters;
    if (!NtfsLookupMcbEntry(&Vcb->MftScb->Mcb, Vcn, &Lcn, &Clusters))
        NtfsRaiseCorruptFile(IrpContext, Vcb->MftScb->Fcb);
    if (Lcn != UNUSED_LCN) return false;

    if (HoleRecords != nullptr) {
        const int64_t End = Min(NtfsMftClustersToRecords(Vcb, Vcn + Clusters), NtfsMftRecordCount(Vcb));
        *HoleRecords = static_cast<uint32_t>(Max(End - Index, 1));
    }
    return true;
}

void NtfsFillMftHole(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t Index) {
    PAGED_CODE();
    const VCN Vcn = NtfsMftRecordsToClusters(Vcb, Index);
    LCN Lcn;
    int64_t ClustersLeft, RunLength;
    if (!NtfsLookupMcbEntry(&Vcb->MftScb->Mcb, Vcn, &Lcn, &ClustersLeft, nullptr, &RunLength) || Lcn != UNUSED_LCN)
        RaiseBadHole(IrpContext, Vcb);

    // The whole records that the hole and the granule have in common.
    const VCN HoleEnd = Vcn + ClustersLeft;
    const VCN HoleStart = AlignUp(HoleEnd - RunLength, Max(NtfsMftRecordsToClusters(Vcb, 1), 1));
    const int64_t Granule = Index & Vcb->MftHoleInverseMask;
    const int64_t First = Max(Granule, NtfsMftClustersToRecords(Vcb, HoleStart));
    const int64_t End = Min(Granule + Vcb->MftHoleGranularity, NtfsMftClustersToRecords(Vcb, HoleEnd));
    if (Index < First || Index >= End) RaiseBadHole(IrpContext, Vcb);

    NtfsExtendAllocation(IrpContext, nullptr, Vcb->MftScb, NtfsMftRecordsToClusters(Vcb, First),
                         NtfsMftRecordsToClusters(Vcb, End - First), false);
    NtfsFormatFreeMftRecords(IrpContext, Vcb, static_cast<uint32_t>(First),
                             static_cast<uint32_t>(Min(End, NtfsMftRecordCount(Vcb)) - First));
    NtfsAdjustMftHoleRecords(Vcb, First - End);
}

uint32_t NtfsCountMftHoleRecords(VCB* Vcb, VCN FirstVcn) {
    const VCN End = ClustersFromBytes(Vcb, Vcb->MftScb->Header.AllocationSize);
    int64_t HoleClusters = 0;
    LCN Lcn;
    int64_t Clusters;
    for (VCN Vcn = FirstVcn; Vcn < End && NtfsLookupMcbEntry(&Vcb->MftScb->Mcb, Vcn, &Lcn, &Clusters);
         Vcn += Clusters) {
        Clusters = Min(Clusters, End - Vcn);
        if (Lcn == UNUSED_LCN) HoleClusters += Clusters;
    }
    return static_cast<uint32_t>(NtfsMftClustersToRecords(Vcb, HoleClusters));
}

void NtfsAdjustMftFreeRecords(VCB* Vcb, int64_t Change) {
    Vcb->MftFreeRecords += static_cast<uint32_t>(Change);
    Vcb->MftScb->ScbType.Mft.FreeRecordChange += static_cast<int32_t>(Change);
}

void NtfsAdjustMftHoleRecords(VCB* Vcb, int64_t Change) {
    Vcb->MftHoleRecords += static_cast<uint32_t>(Change);
    Vcb->MftScb->ScbType.Mft.HoleRecordChange += static_cast<int32_t>(Change);
}

void NtfsSetMftDefragState(VCB* Vcb, uint32_t Bits) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    SetFlag(Vcb->MftDefragState, Bits);
}

void NtfsClearMftDefragState(VCB* Vcb, uint32_t Bits) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    ClearFlag(Vcb->MftDefragState, Bits);
}
