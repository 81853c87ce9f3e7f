// The cache's records: a section for each cached stream, its views, and the holds on their pages.
//
// Everything in them is guarded by the section's stripe, one of many locks that is chosen by the address of the
// stream's section pointers. So the lock can be found before the section, and outlives it. A thread holds one stripe at
// most, and none while it calls the file system or raises; the locks of the arena and of the writer's queues lie inside
// it.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/cache.h"

namespace Cache {

constexpr int64_t VIEW_SIZE = VACB_MAPPING_GRANULARITY;
constexpr uint32_t PAGES_PER_VIEW = VIEW_SIZE / PAGE_SIZE;

// The offset of no byte, and the end of every range that has none. The last view is left out, so sums cannot overflow.
constexpr int64_t END_OF_STREAM = AlignDown(MAXLONGLONG, VIEW_SIZE);

// A set of one view's pages.
using PAGES = uint64_t;
static_assert(PAGES_PER_VIEW == 64);

constexpr PAGES PagesBelow(int64_t Page) {
    if (Page <= 0) return 0;
    return Page >= PAGES_PER_VIEW ? ~PAGES{0} : (PAGES{1} << Page) - 1;
}

// The pages of the view at Base that [Start, End) touches, and those that it covers wholly.
constexpr PAGES PagesTouched(int64_t Base, int64_t Start, int64_t End) {
    if (Start >= End) return 0;
    return PagesBelow((End - Base + PAGE_SIZE - 1) >> PAGE_SHIFT) & ~PagesBelow((Start - Base) >> PAGE_SHIFT);
}
constexpr PAGES PagesCovered(int64_t Base, int64_t Start, int64_t End) {
    return PagesTouched(Base, AlignUp(Start, PAGE_SIZE), AlignDown(End, PAGE_SIZE));
}

constexpr PAGES FirstPage(PAGES Pages) { return Pages & -Pages; }
constexpr PAGES FirstRun(PAGES Pages) { return Pages & ~(Pages + FirstPage(Pages)); }
constexpr uint32_t StartOf(PAGES Pages) { return std::countr_zero(Pages) * PAGE_SIZE; }
constexpr uint32_t EndOf(PAGES Pages) { return std::bit_width(Pages) * PAGE_SIZE; }
constexpr uint32_t BytesOf(PAGES Pages) { return std::popcount(Pages) * PAGE_SIZE; }

template <class ACTION>
void ForEachPage(PAGES Pages, ACTION Action) {
    for (; Pages != 0; Pages &= Pages - 1) Action(std::countr_zero(Pages));
}

template <class ACTION>
void ForEachRun(PAGES Pages, ACTION Action) {
    for (; Pages != 0; Pages &= ~FirstRun(Pages)) Action(FirstRun(Pages));
}

struct SECTION;
struct VIEW;

enum class HOLD_KIND : uint8_t { Map, Lock, Read, Write };

}  // namespace Cache

// A hold on some pages of a view: a map or pin, a locked MDL, or a transfer in flight. The view is not evicted under
// it.
struct BCB {
    LIST_ENTRY Links;
    Cache::VIEW* View;
    Cache::HOLD_KIND Kind;
    Cache::PAGES Pages;
    Cache::PAGES Pinned;     // of a map
    Cache::PAGES Overtaken;  // of a write: pages that a later write started on before this one ended
    KTHREAD* Thread;
};

namespace Cache {

struct alignas(64) STRIPE {
    std::mutex Mutex;
    std::condition_variable HoldEnded;
    int64_t Pins = 0;
};

struct PAGE_LSNS {
    int64_t Oldest;
    int64_t Newest;
};

// The record and its memory stay together for good, and serve one section after another.
struct VIEW {
    LIST_ENTRY AgeLinks{};  // under the arena's lock
    uint8_t* Memory = nullptr;
    std::atomic<STRIPE*> Stripe{nullptr};  // null while the view is free
    SECTION* Section = nullptr;
    int64_t Offset = 0;

    PAGES Committed = 0;  // backed by memory
    PAGES Resident = 0;   // hold the stream's bytes
    PAGES Dirty = 0;
    PAGES Writing = 0;
    PAGES Modified = 0;  // changed through a user mapping, and not yet on the disk

    uint32_t Generation = 0;  // moves when pages are dropped, which makes a read in flight stale
    bool Referenced = false;  // since eviction last looked
    LIST<BCB, LINK_AT<offsetof(BCB, Links)>> Holds{};
    std::unique_ptr<std::array<PAGE_LSNS, PAGES_PER_VIEW>> Lsns;

    PAGES Unwritten() const { return Dirty | Writing; }
};

struct PRIVATE_CACHE_MAP {
    uint32_t Granularity = PAGE_SIZE;
    int64_t NextRead = 0;  // where a sequential reader goes on
};

struct SECTION : std::enable_shared_from_this<SECTION> {
    std::shared_ptr<SECTION> Self;  // null once the section has ended
    STRIPE* Stripe = nullptr;
    SECTION_OBJECT_POINTERS* Pointers = nullptr;
    FILE_OBJECT* FileObject = nullptr;

    int64_t AllocationSize = 0;
    int64_t FileSize = 0;
    int64_t RecordedValidData = 0;  // what the file system was last told; MAXLONGLONG if it never is

    const CACHE_MANAGER_CALLBACKS* Callbacks = nullptr;  // null if the stream has only been mapped
    void* CallbackContext = nullptr;
    void* LogHandle = nullptr;
    FLUSH_TO_LSN* FlushToLsn = nullptr;

    std::unordered_map<int64_t, VIEW*> Views;  // by offset
    std::map<int64_t, VIEW*> UnwrittenViews;

    uint32_t Opens = 0;                 // private cache maps
    uint32_t Users = 0;                 // calls under way, and holds
    std::vector<int64_t> MappingSizes;  // one for each user mapping
    CACHE_UNINITIALIZE_EVENT* Events = nullptr;

    bool PinAccess = false;
    bool ReadAheadOff = false;
    bool WriteBehindOff = false;
    bool ReadingAhead = false;
    bool Queued = false;    // for the lazy writer
    bool Standby = false;   // nobody has it open, and it is kept for its pages
    bool Expired = false;   // no longer worth keeping
    uint32_t Refusals = 0;  // passes in a row that the file system turned away
    uint32_t Failures = 0;  // and that ended in a lasting error

    // Metadata is changed through pins and written from where it lies, so pins and writes exclude each other. User data
    // is written from a copy: those who change it hold locks that its writer needs, and could not wait for it.
    bool IsMetadata() const { return PinAccess || FlushToLsn != nullptr; }
    bool IsOpen() const { return Opens != 0 || !MappingSizes.empty(); }

    FSRTL_COMMON_FCB_HEADER* Header() const { return static_cast<FSRTL_COMMON_FCB_HEADER*>(FileObject->FsContext); }

    int64_t FirstUnwrittenOffset() const {
        if (UnwrittenViews.empty()) return MAXLONGLONG;
        const VIEW& First = *UnwrittenViews.begin()->second;
        return First.Offset + StartOf(First.Unwritten());
    }

    VIEW* FindView(int64_t Offset) const {
        const auto Found = Views.find(Offset);
        return Found == Views.end() ? nullptr : Found->second;
    }
};

}  // namespace Cache
