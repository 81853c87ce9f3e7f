// The volume bitmap's pages. A cluster is free only when its bit is clear in the masked page.
#include "ondisk/bitmpsup/volumebitmap.h"

#include "core/records.h"

namespace {

constexpr int64_t BOOT_AREA_BYTES = 8192;

// The lookup yields the index of the run that holds From, and the loop walks on from there. Runs
// are handed over unclipped: the first may begin before From and the last may end beyond To, so
// Mask.Set has to cope with clusters outside the page.
void MaskParkedClusters(const DEALLOCATED_CLUSTERS* Parked, LCN From, LCN To, BITMAP_MASK& Mask) {
    uint32_t Index;
    LCN Lcn;
    if (Parked->ClusterCount == 0) return;
    // A failed lookup means that From lies past the last run, so nothing on this page is parked.
    if (!FsRtlLookupLargeMcbEntry(&Parked->Mcb, From, &Lcn, nullptr, nullptr, nullptr, &Index)) return;

    int64_t Start, Count;
    while (FsRtlGetNextLargeMcbEntry(&Parked->Mcb, Index++, &Start, &Lcn, &Count) && Start < To) {
        // Holes are the gaps between parked runs; masking them would hide clusters that may be
        // free.
        if (Lcn != LARGE_MCB_HOLE) Mask.Set(Start, Count);
    }
}

// A redo may repeat a change that had already reached the disk.
bool IsRestarting(const IRP_CONTEXT* IrpContext) {
    return FlagOn(IrpContext->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
}

}  // namespace

void NtfsMapBitmapPage(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, LCN* WindowStartLcn, RTL_BITMAP* Bitmap, BCB** Bcb,
                       bool Pin) {
    PAGED_CODE();
    *WindowStartLcn = NtfsMapPageOfBitmap(IrpContext, Vcb->BitmapScb, Vcb->TotalClusters, Lcn, Pin, Bitmap, Bcb);
}

bool NtfsMaskBitmapPage(VCB* Vcb, LCN WindowStartLcn, RTL_BITMAP* Bitmap) {
    PAGED_CODE();
    BITMAP_MASK Mask(Bitmap, WindowStartLcn);
    // This is done for every page, not just the first, and relies on the mask to ignore what lies
    // outside its window. With 4096-byte clusters it covers clusters 0 and 1.
    Mask.Set(0, ClustersFromBytes(Vcb, BOOT_AREA_BYTES));
    for (const DEALLOCATED_CLUSTERS& Parked : Vcb->DeallocatedClusterLists)
        MaskParkedClusters(&Parked, WindowStartLcn, WindowStartLcn + Bitmap->SizeOfBitMap, Mask);
    return Mask.Copied();
}

MASKED_VOLUME_PAGE::MASKED_VOLUME_PAGE(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn) {
    NtfsMapBitmapPage(IrpContext, Vcb, Lcn, &FirstBit, &Bits, &Pin, false);
    // Bits now points into the pool copy, so handing it to Copy meets the duty to free it.
    if (NtfsMaskBitmapPage(Vcb, FirstBit, &Bits)) Copy.Adopt(Bits);
}

void NtfsAllocateBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count) {
    PAGED_CODE();
    NtfsChangeBitmapRun(IrpContext, Vcb->BitmapScb, Vcb->TotalClusters, Lcn, Count, true);
}

void NtfsDeallocateBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count) {
    PAGED_CODE();
    NtfsChangeBitmapRun(IrpContext, Vcb->BitmapScb, Vcb->TotalClusters, Lcn, Count, false);
}

void NtfsSetBitmapBits(IRP_CONTEXT* IrpContext, RTL_BITMAP* Bitmap, uint32_t BitOffset, uint32_t NumberOfBits) {
    // Outside restart, a bit that is set already would mean that two owners hold the same cluster.
    ASSERT(IsRestarting(IrpContext) || RtlAreBitsClear(Bitmap, BitOffset, NumberOfBits));
    RtlSetBits(Bitmap, BitOffset, NumberOfBits);
}

void NtfsClearBitmapBits(IRP_CONTEXT* IrpContext, RTL_BITMAP* Bitmap, uint32_t BitOffset, uint32_t NumberOfBits) {
    ASSERT(IsRestarting(IrpContext) || RtlAreBitsSet(Bitmap, BitOffset, NumberOfBits));
    RtlClearBits(Bitmap, BitOffset, NumberOfBits);
}
