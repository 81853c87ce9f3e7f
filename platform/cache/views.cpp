// What holds a view's pages, and which of them differ from the disk.
// A view is among its section's unwritten views exactly while one of its pages is dirty or being written.
#include "cache/views.h"

#include "cache/lazywriter.h"

namespace Cache {
namespace {

std::atomic<int64_t> Unwritten;

bool Belongs(const BCB& Hold, WHOSE Whose) {
    // For ThisThreads the right side is true, for OtherThreads false, so one comparison serves
    // both.
    return Whose == WHOSE::Anyones || (Hold.Thread == KeGetCurrentThread()) == (Whose == WHOSE::ThisThreads);
}

bool CountsAsPin(const BCB& Hold) { return Hold.Kind == HOLD_KIND::Map || Hold.Kind == HOLD_KIND::Lock; }

}  // namespace

// What counts is the union of both sets. Going from Dirty 0110 to Dirty 0100 with Writing 0010
// leaves it unchanged, so the count, the map and the LSNs stay as they are while a page is being
// written.
void SetUnwritten(VIEW& View, PAGES Dirty, PAGES Writing) {
    const PAGES Before = View.Unwritten();
    View.Dirty = Dirty;
    View.Writing = Writing;
    const PAGES After = View.Unwritten();
    if (After == Before) return;

    // The difference may be negative: from 0111 to 0001 it adds -2.
    Unwritten.fetch_add(std::popcount(After) - std::popcount(Before), std::memory_order_relaxed);
    auto& Views = View.Section->UnwrittenViews;
    // The end is only a hint, which makes appending cheap when views become dirty in ascending
    // order.
    if (Before == 0) Views.emplace_hint(Views.end(), View.Offset, &View);
    if (After == 0) Views.erase(View.Offset);

    View.Modified &= After;
    // Zero means that no LSN is recorded, so the next MarkDirty starts the page's range afresh.
    if (View.Lsns) ForEachPage(Before & ~After, [&](uint32_t Page) { (*View.Lsns)[Page] = {}; });
}

void MarkDirty(VIEW& View, PAGES Pages, int64_t Lsn) {
    // Pages without the stream's bytes are ignored, as there is nothing in them to write.
    Pages &= View.Resident;
    if (Pages == 0) return;
    SetUnwritten(View, View.Dirty | Pages, View.Writing);
    QueueForLazyWriter(*View.Section);
    if (Lsn == 0) return;

    if (!View.Lsns) View.Lsns = std::make_unique<std::array<PAGE_LSNS, PAGES_PER_VIEW>>();
    ForEachPage(Pages, [&](uint32_t Page) {
        PAGE_LSNS& Lsns = (*View.Lsns)[Page];
        // A page dirtied with LSNs 50, 30 and 70 ends up with Oldest 30 and Newest 70.
        if (Lsns.Oldest == 0 || Lsn < Lsns.Oldest) Lsns.Oldest = Lsn;
        Lsns.Newest = Max(Lsns.Newest, Lsn);
    });
}

// Pages that are being written stay unwritten until Writing is cleared too.
void MarkClean(VIEW& View, PAGES Pages) { SetUnwritten(View, View.Dirty & ~Pages, View.Writing); }

int64_t UnwrittenPages() { return Unwritten.load(std::memory_order_relaxed); }

void BeginHold(BCB& Hold, VIEW& View, HOLD_KIND Kind, PAGES Pages) {
    // This overwrites the whole record, links included, so it must come before the insertion.
    // Pinned and Overtaken start out empty.
    Hold = {.View = &View, .Kind = Kind, .Pages = Pages, .Thread = KeGetCurrentThread()};
    View.Holds.InsertHead(&Hold);
    ++View.Section->Users;
    if (CountsAsPin(Hold)) ++View.Section->Stripe->Pins;
}

void EndHold(BCB& Hold) {
    VIEW& View = *Hold.View;
    // Fetched first, because the view may be freed before the waiters are notified.
    STRIPE& Stripe = *View.Section->Stripe;
    Hold.Links.Unlink();
    --View.Section->Users;
    if (CountsAsPin(Hold)) --Stripe.Pins;
    if (View.Resident == 0 && View.Holds.IsEmpty()) FreeView(View);
    // Sections share a stripe, so a woken waiter may find that its own hold is still there and has
    // to check again.
    Stripe.HoldEnded.notify_all();
}

PAGES HeldPages(const VIEW& View, HOLD_KIND Kind, WHOSE Whose) {
    PAGES Pages = 0;
    for (const BCB* Hold : View.Holds) {
        if (Hold->Kind == Kind && Belongs(*Hold, Whose)) Pages |= Hold->Pages;
    }
    return Pages;
}

// Unlike HeldPages, this gathers the pinned part of each hold, whatever its kind.
PAGES PinnedPages(const VIEW& View, WHOSE Whose) {
    PAGES Pages = 0;
    for (const BCB* Hold : View.Holds) {
        if (Belongs(*Hold, Whose)) Pages |= Hold->Pinned;
    }
    return Pages;
}

}  // namespace Cache
