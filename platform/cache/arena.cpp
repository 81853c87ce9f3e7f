// The address range from which views are cut, the count of the memory behind them, and eviction.
//
// Only pages that have been used cost memory, so a small file's view costs one. The limit is soft: when nothing can be
// evicted the cache grows and the lazy writer is hurried, since the thread that needs a page may be the one that
// writes.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include "cache/lazywriter.h"
#include "cache/pin.h"
#include "cache/section.h"
#include "cache/views.h"
#include "platform/system.h"

namespace Cache {
namespace {

constexpr int64_t ARENA_VIEWS = 1 << 20;
constexpr int64_t CROWDED_VIEWS = ARENA_VIEWS / 8 * 3;

// A page fault costs more than filling the page. So the upper half of the arena is backed by huge pages, and serves
// the views that are likely to be filled; such a view is charged whole. A small cache cannot afford that.
constexpr int64_t FIRST_DENSE_SLOT = ARENA_VIEWS / 2;
constexpr int64_t HUGE_PAGE_SIZE = 2 << 20;
constexpr int64_t SMALLEST_LIMIT_FOR_DENSE_VIEWS = (32 << 20) / PAGE_SIZE;

// Free views may always keep this share of the limit: giving memory back and faulting it in again is slow.
constexpr int64_t SPARE_SHARE = 16;
constexpr int SPARSE_VIEW_PAGES = 2;
constexpr uint32_t BULK_COMMIT_BYTES = 8 * PAGE_SIZE;

// One call looks at no more views than this, so that a cache full of dirty pages does not make every miss slow.
constexpr int EVICTION_REACH = 256;

void* Reserve(size_t Bytes) {
    void* Memory = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Memory == MAP_FAILED) KeBugCheckEx(CACHE_MANAGER, Bytes, 0, 0, 0);
    madvise(Memory, Bytes, MADV_NOHUGEPAGE);
    madvise(Memory, Bytes, MADV_DONTDUMP);
    return Memory;
}

struct ARENA {
    ARENA() {
        auto* Reserved = static_cast<uint8_t*>(Reserve(ARENA_VIEWS * VIEW_SIZE + HUGE_PAGE_SIZE));
        const auto Address = reinterpret_cast<uintptr_t>(Reserved);
        Base = Reserved + (AlignUp(Address, HUGE_PAGE_SIZE) - Address);
        madvise(Base + FIRST_DENSE_SLOT * VIEW_SIZE, (ARENA_VIEWS - FIRST_DENSE_SLOT) * VIEW_SIZE, MADV_HUGEPAGE);
        Range = {Base, ARENA_VIEWS * VIEW_SIZE, LockAddresses, UnlockAddresses};
        MmRegisterPageableRange(&Range);
        ByAge.Initialize();
    }

    uint8_t* Base;
    PAGEABLE_RANGE Range;

    std::mutex Mutex;                                     // guards the rest
    LIST<VIEW, LINK_AT<offsetof(VIEW, AgeLinks)>> ByAge;  // the views in use

    // The free views, by the memory that they keep. They keep it for as long as the limit has room for it.
    std::vector<VIEW*> Empty, Sparse, Dense;
    int64_t SparePages = 0;
    int64_t NextSparseSlot = 0;
    int64_t NextDenseSlot = FIRST_DENSE_SLOT;
};

std::array<std::atomic<VIEW*>, ARENA_VIEWS> Slots;
std::atomic<int64_t> Charged;
std::atomic<int64_t> LiveViews;

VIEW* TakeLast(ARENA& Arena, std::vector<VIEW*>& Free) {
    if (Free.empty()) return nullptr;
    VIEW* View = Free.back();
    Free.pop_back();
    Arena.SparePages -= std::popcount(View->Committed);
    return View;
}

VIEW* CutView(ARENA& Arena, bool Dense) {
    int64_t& Slot = Dense ? Arena.NextDenseSlot : Arena.NextSparseSlot;
    if (Slot == (Dense ? ARENA_VIEWS : FIRST_DENSE_SLOT)) return nullptr;
    auto* View = new VIEW;
    View->Memory = Arena.Base + Slot * VIEW_SIZE;
    View->Committed = Dense ? ~PAGES{0} : 0;
    View->Holds.Initialize();
    ASAN_POISON_MEMORY_REGION(View->Memory, VIEW_SIZE);
    Slots[Slot++] = View;
    return View;
}

VIEW* TakeFreeView(ARENA& Arena, bool WillFill) {
    if (VIEW* View = TakeLast(Arena, WillFill ? Arena.Dense : Arena.Sparse)) return View;
    if (VIEW* View = TakeLast(Arena, Arena.Empty)) return View;
    return CutView(Arena, WillFill && PageLimit() >= SMALLEST_LIMIT_FOR_DENSE_VIEWS);
}

// Gives the memory of free views back to the host until the limit is met again.
void TrimSpareViews(ARENA& Arena, std::unique_lock<std::mutex>& Lock) {
    while (Arena.SparePages > Max(PageLimit() - ChargedPages(), PageLimit() / SPARE_SHARE)) {
        VIEW* View = TakeLast(Arena, Arena.Dense.empty() ? Arena.Sparse : Arena.Dense);
        Lock.unlock();
        madvise(View->Memory, EndOf(View->Committed), MADV_DONTNEED);
        // Left as it was, the host would fill the view up again in order to make a huge page of it.
        if (View->Memory >= Arena.Base + FIRST_DENSE_SLOT * VIEW_SIZE)
            madvise(View->Memory, VIEW_SIZE, MADV_NOHUGEPAGE);
        View->Committed = 0;
        Lock.lock();
        Arena.Empty.push_back(View);
    }
}

void PutFreeView(ARENA& Arena, VIEW& View) {
    std::unique_lock Lock(Arena.Mutex);
    View.AgeLinks.Unlink();
    const int Pages = std::popcount(View.Committed);
    Arena.SparePages += Pages;
    (Pages == 0 ? Arena.Empty : Pages <= SPARSE_VIEW_PAGES ? Arena.Sparse : Arena.Dense).push_back(&View);
    TrimSpareViews(Arena, Lock);
}

// Metadata is packed closely, and a view that follows a cached one continues a sequential transfer.
bool IsLikelyToFill(const SECTION& Section, int64_t Offset) {
    return Section.AllocationSize >= VIEW_SIZE &&
           (Section.IsMetadata() || Section.FindView(Offset - VIEW_SIZE) != nullptr);
}

// The view that has waited longest for a look, which then goes to the back.
VIEW* NextCandidate() {
    ARENA& Arena = Everlasting<ARENA>();
    std::lock_guard Lock(Arena.Mutex);
    VIEW* View = Arena.ByAge.RemoveHead();
    if (View != nullptr) Arena.ByAge.InsertTail(View);
    return View;
}

void EvictIfIdle(VIEW& View, bool SpareRecent) {
    ACCESS Access(View);
    if (!Access || View.Unwritten() != 0 || !View.Holds.IsEmpty()) return;
    if (std::exchange(View.Referenced, false) && SpareRecent) return;
    FreeView(View);
}

}  // namespace

VIEW* CreateView(SECTION& Section, int64_t Offset) {
    ARENA& Arena = Everlasting<ARENA>();
    VIEW* View;
    {
        std::unique_lock Lock(Arena.Mutex);
        TrimSpareViews(Arena, Lock);
        View = TakeFreeView(Arena, IsLikelyToFill(Section, Offset));
        if (View == nullptr) return nullptr;
        Arena.ByAge.InsertTail(View);
    }
    View->Section = &Section;
    View->Offset = Offset;
    View->Referenced = false;
    View->Stripe = Section.Stripe;
    Section.Views.emplace(Offset, View);
    ChargePages(std::popcount(View->Committed));
    ++LiveViews;
    return View;
}

void FreeView(VIEW& View) {
    DropPages(View, View.Resident);
    View.Section->Views.erase(View.Offset);
    View.Section = nullptr;
    View.Stripe = nullptr;
    View.Lsns.reset();
    ChargePages(-std::popcount(View.Committed));
    --LiveViews;
    PutFreeView(Everlasting<ARENA>(), View);
}

void AdmitPages(VIEW& View, PAGES Pages) {
    if (const PAGES Fresh = Pages & ~View.Committed) {
        ChargePages(std::popcount(Fresh));
        View.Committed |= Fresh;
        ForEachRun(Fresh, [&](PAGES Run) {
            // Only a hint: one call is cheaper than a fault for each page.
            if (BytesOf(Run) >= BULK_COMMIT_BYTES)
                madvise(View.Memory + StartOf(Run), BytesOf(Run), MADV_POPULATE_WRITE);
        });
    }
    ForEachRun(Pages, [&](PAGES Run) { ASAN_UNPOISON_MEMORY_REGION(View.Memory + StartOf(Run), BytesOf(Run)); });
    View.Resident |= Pages;
}

void DropPages(VIEW& View, PAGES Pages) {
    MarkClean(View, Pages);
    ForEachRun(Pages & View.Resident,
               [&](PAGES Run) { ASAN_POISON_MEMORY_REGION(View.Memory + StartOf(Run), BytesOf(Run)); });
    View.Resident &= ~Pages;
    View.Modified &= ~Pages;
    ++View.Generation;
}

VIEW* ViewAt(const void* Address) {
    const uintptr_t Offset =
        reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(Everlasting<ARENA>().Base);
    return Offset / VIEW_SIZE < ARENA_VIEWS ? Slots[Offset / VIEW_SIZE].load() : nullptr;
}

void ChargePages(int64_t Pages) { Charged.fetch_add(Pages, std::memory_order_relaxed); }

int64_t ChargedPages() { return Charged.load(std::memory_order_relaxed); }

int64_t PageLimit() { return static_cast<int64_t>(SystemSettings().CacheBytes >> PAGE_SHIFT); }

int64_t ViewCount() { return LiveViews; }

bool IsShortOfMemory() { return ChargedPages() > PageLimit() || ViewCount() > CROWDED_VIEWS; }

void EvictUntilWithinLimit() {
    for (int Looks = 0; IsShortOfMemory(); ++Looks) {
        VIEW* View = Looks < EVICTION_REACH ? NextCandidate() : nullptr;
        if (View == nullptr) return HurryLazyWriter();
        EvictIfIdle(*View, Looks < EVICTION_REACH / 2);
    }
}

void EvictAll() {
    for (int64_t Looks = ViewCount(); Looks > 0; --Looks) {
        if (VIEW* View = NextCandidate()) EvictIfIdle(*View, false);
    }
}

}  // namespace Cache
