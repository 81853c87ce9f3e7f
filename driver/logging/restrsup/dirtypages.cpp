// The hash chains of a restart's dirty pages. This table is never dumped, so the chains run through the entries' spare
// field; they hold indexes, which survive the table's growth.
#include "logging/restrsup/dirtypages.h"

#include "core/records.h"

namespace {

constexpr uint32_t BUCKET_COUNT = 4093;
constexpr uint32_t STREAM_SPREAD = 97;

uint32_t& BucketOf(const RESTART_PAGES* Pages, uint32_t TargetAttribute, uint64_t PageNumber) {
    return Pages->Buckets[(PageNumber + uint64_t{TargetAttribute} * STREAM_SPREAD) % BUCKET_COUNT];
}

uint32_t& BucketOf(const RESTART_PAGES* Pages, const DIRTY_PAGE_ENTRY* Page) {
    return BucketOf(Pages, Page->TargetAttribute, Page->Vcn / Pages->ClustersPerEntry());
}

DIRTY_PAGE_ENTRY* PageAt(const RESTART_PAGES* Pages, uint32_t Index) {
    return Index != 0 ? NtfsRestartEntryAt<DIRTY_PAGE_ENTRY>(Pages, Index) : nullptr;
}

}  // namespace

RESTART_PAGES::RESTART_PAGES(VCB* Vcb)
    : DIRTY_PAGE_TABLE(Vcb),
      Buckets(FsRtlAllocatePoolWithTag<uint32_t>(PagedPool, BUCKET_COUNT * sizeof(uint32_t), RESTART_POOL_TAG)) {
    RtlZeroMemory(Buckets, BUCKET_COUNT * sizeof(uint32_t));
}

RESTART_PAGES::~RESTART_PAGES() { ExFreePool(Buckets); }

void NtfsLinkDirtyPage(RESTART_PAGES* Pages, DIRTY_PAGE_ENTRY* Page) {
    Page->Reserved = std::exchange(BucketOf(Pages, Page), NtfsRestartIndexOf(Pages, Page));
}

void NtfsDropDirtyPage(RESTART_PAGES* Pages, DIRTY_PAGE_ENTRY* Page) {
    const uint32_t Index = NtfsRestartIndexOf(Pages, Page);
    uint32_t& First = BucketOf(Pages, Page);
    if (First == Index) {
        First = Page->Reserved;
    } else {
        DIRTY_PAGE_ENTRY* Previous = PageAt(Pages, First);
        while (Previous->Reserved != Index) Previous = PageAt(Pages, Previous->Reserved);
        Previous->Reserved = Page->Reserved;
    }
    NtfsFreeRestartTableIndex(Pages, Index);
}

DIRTY_PAGE_ENTRY* NtfsFindDirtyPage(const RESTART_PAGES* Pages, uint32_t TargetAttribute, VCN Vcn) {
    const uint64_t PageNumber = Vcn / Pages->ClustersPerEntry();
    DIRTY_PAGE_ENTRY* Found = nullptr;

    // A dumped entry need not start on a page boundary, and then reaches into the next page.
    for (const uint64_t Number : {PageNumber, PageNumber - 1}) {
        for (auto* Page = PageAt(Pages, BucketOf(Pages, TargetAttribute, Number)); Page != nullptr;
             Page = PageAt(Pages, Page->Reserved)) {
            const bool Covers =
                Page->TargetAttribute == TargetAttribute && Vcn >= Page->Vcn && Vcn < Page->Vcn + Page->LcnCount;
            if (Covers && (Found == nullptr || Page < Found)) Found = Page;
        }
    }
    return Found;
}
