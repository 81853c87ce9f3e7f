// Searching the volume bitmap, and the MFT zone, which ordinary files enter only when nothing else is free.
// The zone's bounds are multiples of 32 or the end of the volume, so a page can be cut at them between two bytes.
#include "ondisk/bitmpsup/search.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/bitmpsup/freeruns.h"
#include "ondisk/bitmpsup/volumebitmap.h"

namespace {

constexpr uint32_t MFT_ZONE_ALIGNMENT = 32;
constexpr int64_t SMALLEST_REDUCIBLE_ZONE = 64;  // free clusters

// The part of [From, To) that lies in the page of From.
struct PAGE_SLICE : MASKED_VOLUME_PAGE {
    PAGE_SLICE(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN From, LCN To) : MASKED_VOLUME_PAGE(IrpContext, Vcb, From) {
        ASSERT(IsAligned(From, 8));
        RtlInitializeBitMap(&Bits, Bits.Buffer + BitOf(From) / 8, static_cast<uint32_t>(Min(To, EndBit()) - From));
        FirstBit = From;
    }
};

// Calls Visit(const BITMAP_PAGE&) for each slice of [From, To) until it returns true.
template <class VISIT>
bool ForEachSlice(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN From, LCN To, VISIT&& Visit) {
    while (From < To) {
        const PAGE_SLICE Slice(IrpContext, Vcb, From, To);
        if (Visit(Slice)) return true;
        From = Slice.EndBit();
    }
    return false;
}

// The longest run of the first page that has one.
bool FindAnyRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN From, LCN To, LCN* Lcn, int64_t* Count) {
    return ForEachSlice(IrpContext, Vcb, From, To, [&](const BITMAP_PAGE& Slice) {
        uint32_t Start;
        *Count = RtlFindLongestRunClear(&Slice.Bits, &Start);
        *Lcn = Slice.FirstBit + Start;
        return *Count != 0;
    });
}

// Caches the page's longest run and those that continue into its neighbours. Returns whether it ends in a free run.
bool CacheRunsOfPage(IRP_CONTEXT* IrpContext, VCB* Vcb, const BITMAP_PAGE& Page, bool FollowsFreeRun) {
    const auto Cache = [&](uint32_t Start, uint32_t Length) {
        if (Length != 0) NtfsUpdateFreeRunCache(IrpContext, Vcb, Page.FirstBit + Start, Length, RunKindFree);
    };

    uint32_t LongestStart;
    const uint32_t Longest = RtlFindLongestRunClear(&Page.Bits, &LongestStart);
    Cache(LongestStart, Longest);

    if (FollowsFreeRun && LongestStart != 0 && !RtlCheckBit(&Page.Bits, 0)) {
        uint32_t Start;
        const uint32_t Leading = RtlFindNextForwardRunClear(&Page.Bits, 0, &Start);
        ASSERTMSG("First bit must be clear ", Start == 0);
        Cache(0, Leading);
    }

    const uint32_t Trailing = NtfsTrailingClearBits(Page.Bits);
    if (LongestStart + Longest != Page.Bits.SizeOfBitMap) Cache(Page.Bits.SizeOfBitMap - Trailing, Trailing);
    return Trailing != 0;
}

// The cluster of the MFT zone below which Wanted of its free clusters lie.
LCN FindZoneCut(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t Wanted) {
    LCN Cut = Vcb->MftZoneEnd;
    ForEachSlice(IrpContext, Vcb, Vcb->MftZoneStart, Vcb->MftZoneEnd, [&](const BITMAP_PAGE& Slice) {
        if (const uint32_t Free = RtlNumberOfClearBits(&Slice.Bits); Free < Wanted) {
            Wanted -= Free;
            return false;
        }
        for (Cut = Slice.FirstBit; Wanted > 0; ++Cut) Wanted -= RtlCheckBit(&Slice.Bits, Slice.BitOf(Cut)) ? 0 : 1;
        return true;
    });
    return Cut;
}

}  // namespace

void NtfsScanEntireBitmap(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Rescan) {
    PAGED_CODE();
    if (Rescan) {
        FsRtlTruncateLargeMcb(&Vcb->FreeRunCache, 0);
    } else {
        NtfsInitializeFreeRunCache(Vcb);
    }

    int64_t FreeClusters = 0;
    bool EndsFree = false;
    for (LCN Lcn = 0; Lcn < Vcb->TotalClusters; Lcn += BITS_PER_BITMAP_PAGE) {
        BITMAP_PAGE Page;
        NtfsMapBitmapPage(IrpContext, Vcb, Lcn, &Page.FirstBit, &Page.Bits, &Page.Pin, false);
        ASSERTMSG("Math wrong for bits per page of bitmap", Page.FirstBit == Lcn);

        // Parked clusters count as free, but must not be cached.
        FreeClusters += RtlNumberOfClearBits(&Page.Bits);
        if (NtfsMaskBitmapPage(Vcb, Lcn, &Page.Bits)) Page.Copy.Adopt(Page.Bits);
        EndsFree = CacheRunsOfPage(IrpContext, Vcb, Page, EndsFree);
    }

    Vcb->FreeClusters = FreeClusters;
    ClearFlag(Vcb->VcbState, VCB_STATE_RECOUNT_FREE_CLUSTERS);
}

bool NtfsFindFreeBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t NumberToFind, LCN Hint, LCN* Lcn,
                           int64_t* Count) {
    PAGED_CODE();
    const LCN Total = Vcb->TotalClusters;
    const LCN ZoneEnd = Vcb->MftZoneEnd;
    if (Hint >= Total) Hint = 0;

    // From the hint's page onwards, without entering the zone from either side.
    const LCN PageStart = AlignDown(Hint, BITS_PER_BITMAP_PAGE);
    const LCN From = Hint >= ZoneEnd ? Max(PageStart, ZoneEnd) : PageStart;
    const LCN To = Hint < Vcb->MftZoneStart ? Vcb->MftZoneStart.Load() : Total;

    if (NumberToFind <= BITS_PER_BITMAP_PAGE) {
        const PAGE_SLICE Slice(IrpContext, Vcb, From, To);
        const uint32_t Start = RtlFindClearBits(&Slice.Bits, static_cast<uint32_t>(NumberToFind), Slice.BitOf(Hint));
        if (Start != RTL_BITS_NOT_FOUND) {
            *Lcn = From + Start;
            *Count = NumberToFind;
            return false;
        }
    }

    *Count = 0;
    if (FindAnyRun(IrpContext, Vcb, From, To, Lcn, Count)) return false;
    if (FindAnyRun(IrpContext, Vcb, ZoneEnd, To == Total ? From : Total, Lcn, Count)) return false;
    return FindAnyRun(IrpContext, Vcb, 0, ZoneEnd, Lcn, Count);
}

void NtfsRestoreMftZone(VCB* Vcb) {
    const LCN Start = AlignDown(Min(Vcb->MftStartLcn, Vcb->TotalClusters), MFT_ZONE_ALIGNMENT);
    Vcb->MftZoneStart = Start;
    Vcb->MftZoneEnd =
        Min(AlignUp(Start + Vcb->TotalClusters / MFT_ZONE_DIVISOR, MFT_ZONE_ALIGNMENT), Vcb->TotalClusters);
    ClearFlag(Vcb->VcbState, VCB_STATE_MFT_ZONE_REDUCED);
}

bool NtfsReduceMftZone(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    if (Vcb->FreeClusters < SMALLEST_REDUCIBLE_ZONE) return false;

    int64_t FreeInZone = 0;
    ForEachSlice(IrpContext, Vcb, Vcb->MftZoneStart, Vcb->MftZoneEnd, [&](const BITMAP_PAGE& Slice) {
        FreeInZone += RtlNumberOfClearBits(&Slice.Bits);
        return false;
    });
    if (FreeInZone < SMALLEST_REDUCIBLE_ZONE) return false;

    Vcb->MftZoneEnd = Min(AlignUp(FindZoneCut(IrpContext, Vcb, FreeInZone / 2), MFT_ZONE_ALIGNMENT), Vcb->MftZoneEnd);
    SetFlag(Vcb->VcbState, VCB_STATE_MFT_ZONE_REDUCED);
    return true;
}

void NtfsVerifyTargetRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count) {
    PAGED_CODE();
    if (Lcn < 0 || Count < 0 || Count > Vcb->TotalClusters - Lcn) NtfsRaiseStatus(IrpContext, STATUS_INVALID_PARAMETER);

    for (const LCN End = Lcn + Count; Lcn < End;) {
        const MASKED_VOLUME_PAGE Page(IrpContext, Vcb, Lcn);
        const auto InPage = static_cast<uint32_t>(Min(End, Page.EndBit()) - Lcn);
        if (!RtlAreBitsClear(&Page.Bits, Page.BitOf(Lcn), InPage))
            NtfsRaiseStatus(IrpContext, STATUS_ALREADY_COMMITTED);
        Lcn += InPage;
    }
}
