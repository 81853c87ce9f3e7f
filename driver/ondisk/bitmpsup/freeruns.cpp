// The free-run cache, a map of each known free cluster to itself. Runs enter it only from masked pages of the bitmap
// and leave it before their bits are set, so it needs no undoing when a request fails.
#include "ondisk/bitmpsup/freeruns.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/bitmpsup/volumebitmap.h"

namespace {

// Runs and the gaps between them count alike.
constexpr uint32_t FREE_RUN_CACHE_MAXIMUM = 8192;
constexpr uint32_t FREE_RUN_CACHE_TRIM_TARGET = 6144;

}  // namespace

void NtfsInitializeFreeRunCache(VCB* Vcb) {
    PAGED_CODE();
    FsRtlUninitializeLargeMcb(&Vcb->FreeRunCache);
    FsRtlInitializeLargeMcb(&Vcb->FreeRunCache, PagedPool);
    Vcb->FreeRunCacheMaximum = FREE_RUN_CACHE_MAXIMUM;
    Vcb->FreeRunCacheTrimTarget = FREE_RUN_CACHE_TRIM_TARGET;
}

bool NtfsLookupFreeRunCache(VCB* Vcb, LCN Lcn, LCN* RunLcn, int64_t* RunCount) {
    LCN Mapped;
    return FsRtlLookupLargeMcbEntry(&Vcb->FreeRunCache, Lcn, &Mapped, nullptr, RunLcn, RunCount) &&
           Mapped != LARGE_MCB_HOLE;
}

void NtfsUpdateFreeRunCache(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count, FREE_RUN_KIND Kind) {
    LARGE_MCB* Cache = &Vcb->FreeRunCache;
    if (Kind != RunKindFree) return FsRtlRemoveLargeMcbEntry(Cache, Lcn, Count);

    if (Lcn == 0) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    ASSERTMSG("StartingLcn + ClusterCount <= Vcb->TotalClusters", Lcn + Count <= Vcb->TotalClusters);

    if (FsRtlNumberOfRunsInLargeMcb(Cache) > Vcb->FreeRunCacheMaximum)
        FsRtlTruncateLargeMcbRuns(Cache, Vcb->FreeRunCacheTrimTarget);

    // An overlap with a cached run agrees with it, so the map takes that too.
    FsRtlAddLargeMcbEntry(Cache, Lcn, Lcn, Count);
}

bool NtfsGetNextFreeRunCacheEntry(VCB* Vcb, uint32_t Index, LCN* Lcn, int64_t* Count, FREE_RUN_KIND* Kind) {
    LCN Mapped;
    if (!FsRtlGetNextLargeMcbEntry(&Vcb->FreeRunCache, Index, Lcn, &Mapped, Count)) return false;

    ASSERTMSG("Lcn zero can never be free ", Mapped != 0);
    *Kind = Mapped == LARGE_MCB_HOLE ? RunKindGap : RunKindFree;
    return true;
}

void NtfsRefillFreeRunCache(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn) {
    PAGED_CODE();
    LCN RunLcn;
    int64_t RunCount;
    if (NtfsLookupFreeRunCache(Vcb, Lcn, &RunLcn, &RunCount)) return;

    const MASKED_VOLUME_PAGE Page(IrpContext, Vcb, Lcn);
    uint32_t Start;
    const uint32_t Length = RtlCheckBit(&Page.Bits, Page.BitOf(Lcn))
                                ? RtlFindLongestRunClear(&Page.Bits, &Start)
                                : RtlFindNextForwardRunClear(&Page.Bits, Page.BitOf(Lcn), &Start);
    if (Length != 0) NtfsUpdateFreeRunCache(IrpContext, Vcb, Page.FirstBit + Start, Length, RunKindFree);
}
