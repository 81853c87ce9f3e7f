// The lazy writer's schedule, and the throttling of writers that outrun it.
//
// Every section that needs something done is on the queue, and the timer is armed while the queue or the standby list
// has anything on it. One pass runs at a time.
#include "cache/lazywriter.h"

#include <list>

#include "cache/views.h"
#include "cache/writebehind.h"
#include "platform/mapping.h"
#include "platform/system.h"

namespace Cache {
namespace {

constexpr int64_t PASS_INTERVAL = TICKS_PER_SECOND;
constexpr int64_t STANDBY_TIME = 60 * TICKS_PER_SECOND;
constexpr size_t STANDBY_SECTIONS = 4096;

// So many small streams are not left to wait for the timer, since each holds a view and its file's records.
constexpr size_t CROWDED_QUEUE = 2048;

// A throttled writer may hold what the pass is waiting for, so it goes on after this long without any progress.
constexpr std::chrono::seconds THROTTLE_PATIENCE{1};

// More than a stream that keeps failing needs in order to be given up.
constexpr int PASSES_TO_EMPTY = 32;

enum class PASS {
    Timed,    // leaves temporary files alone
    Hurried,  // memory is short
    Asked,    // runs in the caller's thread, and waits for busy streams
};

struct STANDBY_ENTRY {
    std::shared_ptr<SECTION> Section;
    int64_t Since;
};

struct DEFERRED_WRITE {
    POST_DEFERRED_WRITE* Routine;
    void* Context1;
    void* Context2;
};

void OnTimer(KDPC*, void*);
void Work(void*);

struct WRITER {
    WRITER() {
        KeInitializeTimer(&Timer);
        KeInitializeDpc(&Dpc, OnTimer, nullptr);
        ExInitializeWorkItem(&WorkItem, Work, nullptr);
    }

    std::mutex PassMutex;  // owned for the length of a pass; nothing that the file system calls takes it

    std::mutex Mutex;  // guards the rest
    std::condition_variable Progress;
    std::vector<std::shared_ptr<SECTION>> Queue;
    std::list<STANDBY_ENTRY> Standby;  // oldest first
    std::unordered_map<SECTION*, std::list<STANDBY_ENTRY>::iterator> StandbyPlaces;
    std::vector<DEFERRED_WRITE> Deferred;
    std::vector<std::function<void()>> HeldWork;

    bool Held = false;
    bool Armed = false;
    bool Working = false;   // the work item is queued or running
    bool Demanded = false;  // a thread blocks on the wanted pass, so it runs even when held
    std::optional<PASS> Wanted;
    uint64_t PassesBegun = 0;
    uint64_t PassesEnded = 0;

    // Read without the mutex by writers, which must stay fast.
    std::atomic<bool> Busy = false;
    std::atomic<bool> HasDeferred = false;

    KTIMER Timer;
    KDPC Dpc;
    WORK_QUEUE_ITEM WorkItem;
};

WRITER& Writer() { return Everlasting<WRITER>(); }

int64_t DirtyLimit() { return PageLimit() / 2; }

// However long a write is, it may start when little is dirty.
bool HasRoomFor(uint32_t Bytes) {
    return UnwrittenPages() + Min(Bytes / PAGE_SIZE + 1, DirtyLimit() / 2) <= DirtyLimit();
}

// The writer's mutex is held in these three.
void Arm(WRITER& Lazy) {
    if (Lazy.Held || (Lazy.Queue.empty() && Lazy.Standby.empty()) || std::exchange(Lazy.Armed, true)) return;
    KeSetTimer(&Lazy.Timer, -PASS_INTERVAL, &Lazy.Dpc);
}

void WantPass(WRITER& Lazy, PASS Kind) {
    if (Lazy.Held && !Lazy.Demanded) return;
    Lazy.Wanted = std::max(Kind, Lazy.Wanted.value_or(Kind));
    if (std::exchange(Lazy.Working, true)) return;
    Lazy.Busy = true;
    ExQueueWorkItem(&Lazy.WorkItem, CriticalWorkQueue);
}

void DemandPass(WRITER& Lazy) {
    Lazy.Demanded = true;
    WantPass(Lazy, PASS::Hurried);
}

template <class T>
T TakeAll(T& Guarded) {
    std::lock_guard Lock(Writer().Mutex);
    return std::exchange(Guarded, {});
}

void ReleaseWriters() {
    WRITER& Lazy = Writer();
    std::vector<DEFERRED_WRITE> Writes;
    {
        std::lock_guard Lock(Lazy.Mutex);
        Writes.swap(Lazy.Deferred);
        Lazy.HasDeferred = false;
        Lazy.Progress.notify_all();
    }
    for (const DEFERRED_WRITE& Write : Writes) Write.Routine(Write.Context1, Write.Context2);
}

void Serve(SECTION& Section, PASS Kind) {
    ACCESS Access(Section);
    if (!Access) return;
    Section.Queued = false;
    const bool Spared = Kind == PASS::Timed && Section.IsOpen() && FlagOn(Section.FileObject->Flags, FO_TEMPORARY_FILE);
    if (WritesBehind(Section) && !Spared) WriteBehind(Access, Kind == PASS::Asked);
    if (Owes(Section)) QueueForLazyWriter(Section);
    Access.LeaveAndEnd();
}

std::shared_ptr<SECTION> OverdueStandby(bool All) {
    WRITER& Lazy = Writer();
    const int64_t Now = KeQuerySystemTime();
    std::lock_guard Lock(Lazy.Mutex);
    if (Lazy.Standby.empty()) return nullptr;
    const STANDBY_ENTRY& Oldest = Lazy.Standby.front();
    return All || Lazy.Standby.size() > STANDBY_SECTIONS || Now - Oldest.Since >= STANDBY_TIME ? Oldest.Section
                                                                                               : nullptr;
}

void ExpireStandby(bool All) {
    while (const std::shared_ptr<SECTION> Section = OverdueStandby(All)) {
        ACCESS Access(*Section);
        if (!Access || !Section->Standby) continue;
        LeaveStandby(*Section);
        Section->Expired = true;
        Access.LeaveAndEnd();
    }
}

// The pass mutex is held.
void RunPass(PASS Kind) {
    WRITER& Lazy = Writer();
    {
        std::lock_guard Lock(Lazy.Mutex);
        ++Lazy.PassesBegun;
    }
    for (const auto& Held : TakeAll(Lazy.HeldWork)) Held();
    for (std::shared_ptr<SECTION>& Section : TakeAll(Lazy.Queue)) {
        Serve(*std::exchange(Section, nullptr), Kind);
        ExpireStandby(false);
        if (UnwrittenPages() <= DirtyLimit() / 2) ReleaseWriters();
    }
    ExpireStandby(false);
    {
        std::lock_guard Lock(Lazy.Mutex);
        ++Lazy.PassesEnded;
        Arm(Lazy);
    }

    // Also when there is still no room: what a whole pass could not write, waiting will not.
    ReleaseWriters();
}

std::optional<PASS> TakeWantedPass() {
    WRITER& Lazy = Writer();
    std::lock_guard Lock(Lazy.Mutex);
    const bool Allowed = std::exchange(Lazy.Demanded, false) || !Lazy.Held;
    const std::optional<PASS> Kind = std::exchange(Lazy.Wanted, std::nullopt);
    if (Kind && Allowed) return Kind;
    Lazy.Working = false;
    Lazy.Busy = false;
    return std::nullopt;
}

void Work(void*) {
    for (;;) {
        std::lock_guard Pass(Writer().PassMutex);
        const std::optional<PASS> Kind = TakeWantedPass();
        if (!Kind) return;
        RunPass(*Kind);
    }
}

void OnTimer(KDPC*, void*) {
    WRITER& Lazy = Writer();
    std::lock_guard Lock(Lazy.Mutex);
    Lazy.Armed = false;
    WantPass(Lazy, PASS::Timed);
}

void AwaitRoom(uint32_t Bytes) {
    WRITER& Lazy = Writer();
    std::unique_lock Lock(Lazy.Mutex);
    const uint64_t Demanded = Lazy.PassesBegun + 1;
    DemandPass(Lazy);

    // A held writer finishes its pass first, so that what the caller does next does not race with it.
    const auto IsDone = [&] { return Lazy.PassesEnded >= Demanded || (!Lazy.Held && HasRoomFor(Bytes)); };
    for (;;) {
        const int64_t Before = UnwrittenPages();
        if (Lazy.Progress.wait_for(Lock, THROTTLE_PATIENCE, IsDone) || UnwrittenPages() >= Before) return;
    }
}

struct BACKGROUND_WORK {
    WORK_QUEUE_ITEM Item;
    std::function<void()> Routine;
};

}  // namespace

void QueueForLazyWriter(SECTION& Section) {
    const bool Awaited = Section.Events != nullptr;
    if ((Section.Queued && !Awaited) || !WritesBehind(Section)) return;
    WRITER& Lazy = Writer();
    std::lock_guard Lock(Lazy.Mutex);
    if (!std::exchange(Section.Queued, true)) Lazy.Queue.push_back(Section.Self);
    Arm(Lazy);
    if (Lazy.Queue.size() > CROWDED_QUEUE) WantPass(Lazy, PASS::Timed);
    if (Awaited) DemandPass(Lazy);
}

void HurryLazyWriter() {
    WRITER& Lazy = Writer();
    if (Lazy.Busy.load(std::memory_order_relaxed)) return;
    std::lock_guard Lock(Lazy.Mutex);
    WantPass(Lazy, PASS::Hurried);
}

void EnterStandby(SECTION& Section) {
    if (std::exchange(Section.Standby, true)) return;
    WRITER& Lazy = Writer();
    const int64_t Now = KeQuerySystemTime();
    std::lock_guard Lock(Lazy.Mutex);
    Lazy.StandbyPlaces.emplace(&Section, Lazy.Standby.insert(Lazy.Standby.end(), {Section.Self, Now}));
    Arm(Lazy);
    if (Lazy.Standby.size() > 2 * STANDBY_SECTIONS) WantPass(Lazy, PASS::Timed);
}

void LeaveStandby(SECTION& Section) {
    if (!std::exchange(Section.Standby, false)) return;
    WRITER& Lazy = Writer();
    std::lock_guard Lock(Lazy.Mutex);
    Lazy.Standby.erase(Lazy.StandbyPlaces.extract(&Section).mapped());
}

void RunInBackground(std::function<void()> Work) {
    WRITER& Lazy = Writer();
    {
        std::lock_guard Lock(Lazy.Mutex);
        if (Lazy.Held) return Lazy.HeldWork.push_back(std::move(Work));
    }
    auto* Background = new BACKGROUND_WORK{{}, std::move(Work)};
    const auto Run = [](void* Own) { std::unique_ptr<BACKGROUND_WORK>(static_cast<BACKGROUND_WORK*>(Own))->Routine(); };
    ExInitializeWorkItem(&Background->Item, Run, Background);
    ExQueueWorkItem(&Background->Item, CriticalWorkQueue);
}

}  // namespace Cache

using namespace Cache;

// A write that comes back after it was deferred has waited its turn.
bool CcCanIWrite(FILE_OBJECT*, uint32_t BytesToWrite, bool Wait, bool Retrying) {
    if (UnwrittenPages() > DirtyLimit() / 4 * 3) HurryLazyWriter();
    if (Retrying || (HasRoomFor(BytesToWrite) && !Writer().HasDeferred)) return true;
    if (Wait) AwaitRoom(BytesToWrite);
    return Wait;
}

void CcDeferWrite(FILE_OBJECT*, POST_DEFERRED_WRITE* PostRoutine, void* Context1, void* Context2, uint32_t BytesToWrite,
                  bool) {
    WRITER& Lazy = Writer();
    {
        std::lock_guard Lock(Lazy.Mutex);
        if (!Lazy.Deferred.empty() || !HasRoomFor(BytesToWrite)) {
            Lazy.Deferred.push_back({PostRoutine, Context1, Context2});
            Lazy.HasDeferred = true;
            return WantPass(Lazy, PASS::Hurried);
        }
    }
    PostRoutine(Context1, Context2);
}

void CcHoldLazyWriter(bool Hold) {
    WRITER& Lazy = Writer();
    {
        std::lock_guard Lock(Lazy.Mutex);
        Lazy.Held = Hold;
        Arm(Lazy);
        if (!Lazy.Deferred.empty() || !Lazy.HeldWork.empty()) WantPass(Lazy, PASS::Hurried);
    }
    if (Hold) std::lock_guard PassIsOver(Lazy.PassMutex);
}

void CcRunLazyWriter() {
    SystemWaitForWorkers();  // a file system turns the lazy writer away from a volume that one of them holds
    std::lock_guard Pass(Writer().PassMutex);
    RunPass(PASS::Asked);
}

void CcEmptyCache() {
    WRITER& Lazy = Writer();
    for (int Passes = 0; Passes < PASSES_TO_EMPTY; ++Passes) {
        CcRunLazyWriter();
        ExpireStandby(true);
        EvictAll();
        SystemWaitForWorkers();
        std::lock_guard Lock(Lazy.Mutex);
        if (Lazy.Queue.empty() && Lazy.Standby.empty()) return;
    }
}

CACHE_STATISTICS CcQueryStatistics() {
    int64_t Pins = 0;
    for (STRIPE& Stripe : AllStripes()) {
        std::lock_guard Lock(Stripe.Mutex);
        Pins += Stripe.Pins;
    }
    return {SectionCount(), ViewCount(), Pins, ChargedPages() * PAGE_SIZE, UnwrittenPages()};
}
