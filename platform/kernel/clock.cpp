// The clock and its timers. While the clock runs, a system thread fires the timers; once it is frozen, only the
// thread that advances it does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kernel.h"
#include "platform/system.h"

namespace {

using TICKS = std::chrono::duration<int64_t, std::ratio<1, TICKS_PER_SECOND>>;
using TIMER_LIST = LIST<KTIMER, LINK_AT<offsetof(KTIMER, Links)>>;

constexpr int64_t RUNNING = 0;
// Zero means the clock is running. Another value is the frozen time itself, which is why
// SystemAdvanceClock asserts that it is not zero.
std::atomic<int64_t> FrozenTime = RUNNING;

// Timers fall due by a clock that setting the date does not move.
int64_t TimerNow() {
    if (const int64_t Frozen = FrozenTime; Frozen != RUNNING) return Frozen;
    return std::chrono::duration_cast<TICKS>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TIMERS {
    std::mutex Mutex;  // guards the rest
    std::condition_variable Changed;
    TIMER_LIST Armed;  // earliest first
    bool ThreadStarted = false;

    TIMERS() { Armed.Initialize(); }

    // Expects the mutex held and a non-empty list, and returns with the mutex held again. The
    // timer is unlinked and its Dpc read before the lock is dropped, so the routine may set or
    // cancel timers, its own included, without deadlock. The list may have changed meanwhile, so
    // callers look at its head afresh.
    void FireFirst(std::unique_lock<std::mutex>& Hold) {
        KDPC* Dpc = Armed.RemoveHead()->Dpc;
        Hold.unlock();
        const KIRQL Previous = KeRaiseIrql(DISPATCH_LEVEL);
        if (Dpc != nullptr) Dpc->Routine(Dpc, Dpc->Context);
        KeLowerIrql(Previous);
        Hold.lock();
    }
};

void RunTimers(void*) {
    auto& Timers = Everlasting<TIMERS>();
    std::unique_lock Hold(Timers.Mutex);
    // Conditions are tested again after each wait, since a wake-up may mean an earlier timer, a
    // freeze or nothing. The thread ends once the clock is frozen.
    while (FrozenTime == RUNNING) {
        if (Timers.Armed.IsEmpty()) {
            Timers.Changed.wait(Hold);
        } else if (const int64_t Left = Timers.Armed.First()->DueTime - TimerNow(); Left > 0) {
            Timers.Changed.wait_for(Hold, TICKS(Left));
        } else {
            Timers.FireFirst(Hold);
        }
    }
}

// The caller holds the mutex.
bool Disarm(KTIMER* Timer) {
    if (!Timer->Links.IsLinked()) return false;
    TIMER_LIST::Remove(Timer);
    return true;
}

}  // namespace

int64_t KeQuerySystemTime() {
    if (const int64_t Frozen = FrozenTime.load(std::memory_order_relaxed); Frozen != RUNNING) return Frozen;
    const auto Now = std::chrono::system_clock::now().time_since_epoch();
    return TICKS_BEFORE_1970 + std::chrono::duration_cast<TICKS>(Now).count();
}

// Interval is negative, as relative times are: -50 sleeps for 50 ticks. The sleep takes real time
// even while the clock is frozen.
void KeDelayExecutionThread(int64_t Interval) { std::this_thread::sleep_for(TICKS(-Interval)); }

bool KeSetTimer(KTIMER* Timer, int64_t DueTime, KDPC* Dpc) {
    auto& Timers = Everlasting<TIMERS>();
    const std::lock_guard Hold(Timers.Mutex);
    const bool WasArmed = Disarm(Timer);
    // A negative DueTime is a distance, any other a system time. With the system time at 700, both
    // -200 and 900 fall due 200 ticks after TimerNow().
    Timer->DueTime = TimerNow() + (DueTime < 0 ? -DueTime : DueTime - KeQuerySystemTime());
    Timer->Dpc = Dpc;

    // Passing over equal due times makes timers due at the same moment fire in the order they were
    // set.
    KTIMER* Later = Timers.Armed.First();
    while (Later != nullptr && Later->DueTime <= Timer->DueTime) Later = Timers.Armed.Next(Later);
    Later != nullptr ? TIMER_LIST::InsertBefore(Later, Timer) : Timers.Armed.InsertTail(Timer);

    if (FrozenTime == RUNNING && !std::exchange(Timers.ThreadStarted, true)) PsCreateSystemThread(RunTimers, nullptr);
    // The new timer may be due before the one the thread is sleeping for.
    Timers.Changed.notify_one();
    return WasArmed;
}

bool KeCancelTimer(KTIMER* Timer) {
    const std::lock_guard Hold(Everlasting<TIMERS>().Mutex);
    return Disarm(Timer);
}

void SystemFreezeClock(int64_t Time) {
    auto& Timers = Everlasting<TIMERS>();
    const std::lock_guard Hold(Timers.Mutex);
    // Armed timers keep the time they have left. If TimerNow() is 400 and a timer is due at 1000,
    // freezing at 5000 shifts it by 4600 to 5600, still 600 ahead. The shift must be taken before
    // FrozenTime changes what TimerNow() returns.
    const int64_t Shift = Time - TimerNow();
    for (KTIMER* Timer : Timers.Armed) Timer->DueTime += Shift;
    FrozenTime = Time;
    Timers.Changed.notify_one();
}

void SystemAdvanceClock(int64_t Ticks) {
    auto& Timers = Everlasting<TIMERS>();
    std::unique_lock Hold(Timers.Mutex);
    ASSERT(FrozenTime != RUNNING);
    const int64_t End = FrozenTime + Ticks;
    while (!Timers.Armed.IsEmpty() && Timers.Armed.First()->DueTime <= End) {
        // Time moves in steps, so a routine sees its own due time, and a timer it sets before End
        // fires in this same call. From 100, advancing by 50 fires a timer due at 120, leaves one
        // due at 160 and stops at 150. Max keeps an overdue timer from turning the clock back.
        FrozenTime = Max(FrozenTime.load(), Timers.Armed.First()->DueTime);
        Timers.FireFirst(Hold);
    }
    FrozenTime = Max(FrozenTime.load(), End);
}
