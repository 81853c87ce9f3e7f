// Kernel services: threads and processes, the IRQL, spin locks, events, time, timers and stacks.
#pragma once

#include "platform/base.h"
#include "platform/raise.h"

// ---- Threads and processes. Their records are never freed, so a pointer to one stays a valid identity.

struct KTHREAD;
struct KPROCESS;

KTHREAD* KeGetCurrentThread();
inline KTHREAD* PsGetCurrentThread() { return KeGetCurrentThread(); }
KPROCESS* PsGetCurrentProcess();
KPROCESS* IoThreadToProcess(const KTHREAD* Thread);
bool IoIsSystemThread(const KTHREAD* Thread);

// Starts a thread of the system process that runs for as long as Routine does.
void PsCreateSystemThread(void (*Routine)(void* Context), void* Context);

uint32_t KeNumberProcessors();
uint32_t KeGetCurrentProcessorNumber();  // below KeNumberProcessors()

// ---- The IRQL and critical regions. Nothing is masked here: they are tracked, so that misuse shows.

using KIRQL = uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

inline constinit thread_local KIRQL KiCurrentIrql = PASSIVE_LEVEL;
inline constinit thread_local uint32_t KiCriticalRegionDepth = 0;

inline KIRQL KeGetCurrentIrql() { return KiCurrentIrql; }
// Returns the previous level.
inline KIRQL KeRaiseIrql(KIRQL Irql) { return std::exchange(KiCurrentIrql, Max(KiCurrentIrql, Irql)); }
inline void KeLowerIrql(KIRQL Irql) { KiCurrentIrql = Irql; }

inline void KeEnterCriticalRegion() { ++KiCriticalRegionDepth; }
inline void KeLeaveCriticalRegion() {
    ASSERT(KiCriticalRegionDepth != 0);
    --KiCriticalRegionDepth;
}

struct CRITICAL_REGION : NOT_COPYABLE {
    CRITICAL_REGION() { KeEnterCriticalRegion(); }
    ~CRITICAL_REGION() { KeLeaveCriticalRegion(); }
};

[[gnu::cold]] void KiPagedCodeAtRaisedIrql(const char* File, uint32_t Line);
#define PAGED_CODE() (KeGetCurrentIrql() > APC_LEVEL ? KiPagedCodeAtRaisedIrql(__FILE__, __LINE__) : void())

// ---- Spin locks. Zero is unlocked.

struct KSPIN_LOCK {
    uint32_t Held;

    // The bare lock, which leaves the IRQL alone; named for the standard library's guards.
    bool try_lock() { return __atomic_exchange_n(&Held, 1, __ATOMIC_ACQUIRE) == 0; }
    void lock() {
        if (!try_lock()) Contend();
    }
    void unlock() { __atomic_store_n(&Held, 0, __ATOMIC_RELEASE); }
    void Contend();
};

inline void KeInitializeSpinLock(KSPIN_LOCK* Lock) { *Lock = {}; }
// Raises to DISPATCH_LEVEL and returns the previous level.
inline KIRQL KeAcquireSpinLock(KSPIN_LOCK* Lock) {
    Lock->lock();
    return KeRaiseIrql(DISPATCH_LEVEL);
}
inline void KeReleaseSpinLock(KSPIN_LOCK* Lock, KIRQL Previous) {
    Lock->unlock();
    KeLowerIrql(Previous);
}

class SPIN_LOCK_HOLD : NOT_COPYABLE {
public:
    explicit SPIN_LOCK_HOLD(KSPIN_LOCK* Lock) : Lock(Lock), Previous(KeAcquireSpinLock(Lock)) {}
    ~SPIN_LOCK_HOLD() { KeReleaseSpinLock(Lock, Previous); }

private:
    KSPIN_LOCK* Lock;
    KIRQL Previous;
};

// ---- Events. A waiter may destroy an event as soon as its wait returns.

// Threads that sleep on an object, oldest first; guarded by the object's lock.
struct KWAIT_QUEUE {
    KTHREAD* First;
    KTHREAD* Last;
};

// A notification event stays set and wakes everyone; a synchronization event wakes one waiter and resets.
enum EVENT_TYPE : uint8_t { NotificationEvent, SynchronizationEvent };

struct KEVENT {
    KSPIN_LOCK Lock;
    EVENT_TYPE Type;
    bool Signaled;
    KWAIT_QUEUE Waiters;
};

inline void KeInitializeEvent(KEVENT* Event, EVENT_TYPE Type, bool Signaled) { *Event = {{}, Type, Signaled, {}}; }
void KeSetEvent(KEVENT* Event);
void KeClearEvent(KEVENT* Event);
bool KeReadStateEvent(KEVENT* Event);
// Waits are never alerted and have no time-out, so they cannot fail.
void KeWaitForSingleObject(KEVENT* Event);

// ---- Time, in units of 100 ns since the start of 1601

constexpr int64_t TICKS_PER_MILLISECOND = 10'000;
constexpr int64_t TICKS_PER_SECOND = 10'000'000;
constexpr int64_t TICKS_BEFORE_1970 = 11'644'473'600 * TICKS_PER_SECOND;

int64_t KeQuerySystemTime();
// Interval is negative, meaning relative. The delay is real even while the clock is frozen.
void KeDelayExecutionThread(int64_t Interval);

struct KDPC;
using KDEFERRED_ROUTINE = void(KDPC* Dpc, void* Context);

struct KDPC {
    KDEFERRED_ROUTINE* Routine;  // runs at DISPATCH_LEVEL
    void* Context;
};

struct KTIMER {
    LIST_ENTRY Links;  // linked while armed
    int64_t DueTime;
    KDPC* Dpc;
};

inline void KeInitializeDpc(KDPC* Dpc, KDEFERRED_ROUTINE* Routine, void* Context) { *Dpc = {Routine, Context}; }
inline void KeInitializeTimer(KTIMER* Timer) { *Timer = {}; }
// A negative DueTime is relative. Both return whether the timer was armed before.
bool KeSetTimer(KTIMER* Timer, int64_t DueTime, KDPC* Dpc);
bool KeCancelTimer(KTIMER* Timer);

// ---- Stacks

void IoGetStackLimits(uintptr_t* Low, uintptr_t* High);

// The stack that remains, in the bytes of a 32-bit kernel stack: our frames are larger by a fixed factor, so
// the true figure is scaled down and callers keep their customary thresholds.
uint32_t IoGetRemainingStackSize();

// Runs Routine(Context, Event) on a thread with a fresh stack. The routine sets the event.
using FSRTL_STACK_OVERFLOW_ROUTINE = void(void* Context, KEVENT* Event);
void FsRtlPostStackOverflow(void* Context, KEVENT* Event, FSRTL_STACK_OVERFLOW_ROUTINE* Routine);
void FsRtlPostPagingFileStackOverflow(void* Context, KEVENT* Event, FSRTL_STACK_OVERFLOW_ROUTINE* Routine);
