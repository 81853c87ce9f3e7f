// Fast mutexes and resources. A resource is handed to its waiters before they wake, so it is free only when
// nobody waits.
#include <cstdlib>
#include <mutex>

#include "kernel/thread.h"
#include "platform/executive.h"

namespace {

// Takes and gives back two kinds of lock. A fast mutex is one word changed by atomic operations: a
// thread that finds it held spins, then sleeps on the word until a release wakes it. A resource
// keeps, under its own spin lock, a table of owners with their hold counts and a queue for each
// kind of waiter. The release that removes the last owner picks the next ones, enters them in the
// table and then wakes them.
enum MUTEX_STATE : uint32_t { Free, Held, HeldWithWaiters };

bool TryMutex(FAST_MUTEX* Mutex) {
    uint32_t Expected = Free;
    return __atomic_compare_exchange_n(&Mutex->State, &Expected, Held, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The first owner lies in the resource itself, so a single owner needs no heap; index 3 is
// MoreOwners[2]. An exclusive owner is entered while the table is empty and is therefore
// FirstOwner, which the tests of Exclusive rely on.
RESOURCE_OWNER& OwnerAt(ERESOURCE* Resource, uint32_t Index) {
    return Index == 0 ? Resource->FirstOwner : Resource->MoreOwners[Index - 1];
}

RESOURCE_OWNER* FindOwner(ERESOURCE* Resource, ERESOURCE_THREAD Thread) {
    for (uint32_t Index = 0; Index < Resource->OwnerCount; ++Index)
        if (OwnerAt(Resource, Index).Thread == Thread) return &OwnerAt(Resource, Index);
    return nullptr;
}

void AddHold(ERESOURCE* Resource, ERESOURCE_THREAD Thread) {
    if (RESOURCE_OWNER* Owner = FindOwner(Resource, Thread)) {
        ++Owner->Holds;
        return;
    }
    // The table holds MoreCapacity + 1 owners. The second owner finds 1 > 0 and grows the array to
    // 3, the fifth finds 4 > 3 and grows it to 9.
    if (Resource->OwnerCount > Resource->MoreCapacity) {
        Resource->MoreCapacity = static_cast<uint16_t>(Resource->MoreCapacity * 2 + 3);
        void* Grown = std::realloc(Resource->MoreOwners, Resource->MoreCapacity * sizeof(RESOURCE_OWNER));
        if (Grown == nullptr) KeBugCheck(MUST_SUCCEED_POOL_EMPTY);
        Resource->MoreOwners = static_cast<RESOURCE_OWNER*>(Grown);
    }
    OwnerAt(Resource, Resource->OwnerCount++) = {Thread, 1};
}

KTHREAD* Grant(ERESOURCE* Resource, KTHREAD* Chain, bool Exclusive) {
    for (KTHREAD* Thread = Chain; Thread != nullptr; Thread = Thread->NextWaiter)
        AddHold(Resource, reinterpret_cast<ERESOURCE_THREAD>(Thread));
    Resource->Exclusive = Exclusive && Chain != nullptr;
    return Chain;
}

// The two kinds of waiter take turns, so neither starves.
KTHREAD* GrantToNext(ERESOURCE* Resource) {
    const bool SharedWaiting = Resource->SharedWaiters.First != nullptr;
    // Exclusive still tells how the last owner held the resource. With both kinds waiting, an
    // exclusive release admits all sharers, and the last shared release admits one exclusive
    // waiter. An empty chain makes Grant clear Exclusive.
    if (SharedWaiting && (Resource->Exclusive || Resource->ExclusiveWaiters.First == nullptr))
        return Grant(Resource, KiDequeueAll(&Resource->SharedWaiters), false);
    return Grant(Resource, KiDequeueOne(&Resource->ExclusiveWaiters), true);
}

bool WaitInQueue(std::unique_lock<KSPIN_LOCK>& Hold, KWAIT_QUEUE* Queue, bool Wait) {
    if (!Wait) return false;
    // Queued before the lock is dropped, or a release in between would miss this thread. After the
    // sleep nothing is checked again, as the waker has entered the hold already.
    KiEnqueueCurrentThread(Queue);
    Hold.unlock();
    KiSleep();
    return true;
}

// Whether a shared request may join other sharers while exclusive waiters are queued. IfOwner
// serves repeated acquires: queued behind an exclusive waiter, an owner would wait for its own
// hold to go.
enum class PASSES_EXCLUSIVE_WAITERS { Always, IfOwner, Never };

bool AcquireShared(ERESOURCE* Resource, bool Wait, PASSES_EXCLUSIVE_WAITERS Passes) {
    const ERESOURCE_THREAD Self = ExGetCurrentResourceThread();
    std::unique_lock Hold(Resource->Lock);
    const bool Granted =
        Resource->Exclusive
            ? Resource->FirstOwner.Thread == Self
            : Resource->ExclusiveWaiters.First == nullptr || Passes == PASSES_EXCLUSIVE_WAITERS::Always ||
                  (Passes == PASSES_EXCLUSIVE_WAITERS::IfOwner && FindOwner(Resource, Self) != nullptr);
    if (!Granted) return WaitInQueue(Hold, &Resource->SharedWaiters, Wait);
    AddHold(Resource, Self);
    return true;
}

uint32_t CountWaiters(ERESOURCE* Resource, const KWAIT_QUEUE& Queue) {
    const std::lock_guard Hold(Resource->Lock);
    uint32_t Count = 0;
    for (const KTHREAD* Thread = Queue.First; Thread != nullptr; Thread = Thread->NextWaiter) ++Count;
    return Count;
}

}  // namespace

void ExAcquireFastMutexUnsafe(FAST_MUTEX* Mutex) {
    const auto TakeIfFree = [&] { return __atomic_load_n(&Mutex->State, __ATOMIC_RELAXED) == Free && TryMutex(Mutex); };
    if (!TryMutex(Mutex) && !KiSpinUntil(TakeIfFree)) {
        ASSERTMSG("A fast mutex is not recursive.", Mutex->Owner != KeGetCurrentThread());
        // A thread that has waited cannot know whether others still do, so it takes the mutex as
        // HeldWithWaiters, at the price of perhaps one needless wake. If A holds it, B's exchange
        // returns Held and B sleeps; A's release swaps in Free, sees HeldWithWaiters and wakes B,
        // whose next exchange returns Free.
        while (__atomic_exchange_n(&Mutex->State, HeldWithWaiters, __ATOMIC_ACQUIRE) != Free)
            KiWaitOnWord(&Mutex->State, HeldWithWaiters);
    }
    Mutex->Owner = KeGetCurrentThread();
}

void ExReleaseFastMutexUnsafe(FAST_MUTEX* Mutex) {
    ASSERT(Mutex->Owner == KeGetCurrentThread());
    // Cleared before the word is freed, as the next holder may set Owner right after.
    Mutex->Owner = nullptr;
    if (__atomic_exchange_n(&Mutex->State, Free, __ATOMIC_RELEASE) == HeldWithWaiters) KiWakeOneOnWord(&Mutex->State);
}

void ExAcquireFastMutex(FAST_MUTEX* Mutex) {
    ASSERT(KeGetCurrentIrql() <= APC_LEVEL);
    ExAcquireFastMutexUnsafe(Mutex);
    // The field belongs to the holder, so it is written after the mutex is taken and read back
    // before it is released.
    Mutex->PreviousIrql = KeRaiseIrql(APC_LEVEL);
}

bool ExTryToAcquireFastMutex(FAST_MUTEX* Mutex) {
    if (!TryMutex(Mutex)) return false;
    Mutex->Owner = KeGetCurrentThread();
    Mutex->PreviousIrql = KeRaiseIrql(APC_LEVEL);
    return true;
}

void ExReleaseFastMutex(FAST_MUTEX* Mutex) {
    KeLowerIrql(Mutex->PreviousIrql);
    ExReleaseFastMutexUnsafe(Mutex);
}

void ExReinitializeResourceLite(ERESOURCE* Resource) {
    const std::lock_guard Hold(Resource->Lock);
    ASSERT(Resource->SharedWaiters.First == nullptr && Resource->ExclusiveWaiters.First == nullptr);
    std::free(std::exchange(Resource->MoreOwners, nullptr));
    Resource->MoreCapacity = Resource->OwnerCount = 0;
    Resource->Exclusive = false;
}

void ExDeleteResourceLite(ERESOURCE* Resource) { ExReinitializeResourceLite(Resource); }

bool ExAcquireResourceExclusiveLite(ERESOURCE* Resource, bool Wait) {
    const ERESOURCE_THREAD Self = ExGetCurrentResourceThread();
    std::unique_lock Hold(Resource->Lock);
    // A thread that holds the resource shared is not upgraded: it must release first, or it waits
    // for its own hold.
    if (Resource->OwnerCount != 0 && !(Resource->Exclusive && Resource->FirstOwner.Thread == Self))
        return WaitInQueue(Hold, &Resource->ExclusiveWaiters, Wait);
    Resource->Exclusive = true;
    AddHold(Resource, Self);
    return true;
}

bool ExAcquireResourceSharedLite(ERESOURCE* Resource, bool Wait) {
    return AcquireShared(Resource, Wait, PASSES_EXCLUSIVE_WAITERS::IfOwner);
}

bool ExAcquireSharedStarveExclusive(ERESOURCE* Resource, bool Wait) {
    return AcquireShared(Resource, Wait, PASSES_EXCLUSIVE_WAITERS::Always);
}

bool ExAcquireSharedWaitForExclusive(ERESOURCE* Resource, bool Wait) {
    return AcquireShared(Resource, Wait, PASSES_EXCLUSIVE_WAITERS::Never);
}

void ExReleaseResourceForThreadLite(ERESOURCE* Resource, ERESOURCE_THREAD Thread) {
    KTHREAD* Granted = nullptr;
    {
        const std::lock_guard Hold(Resource->Lock);
        RESOURCE_OWNER* Owner = FindOwner(Resource, Thread);
        if (Owner == nullptr) KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<uintptr_t>(Resource), Thread, 0, 0);
        // After the last hold, the table's final entry fills the gap, so the table stays dense but
        // keeps no order.
        if (--Owner->Holds != 0) return;
        *Owner = OwnerAt(Resource, --Resource->OwnerCount);
        // Done under the same lock as the removal, so no newcomer gets in ahead of the queue.
        if (Resource->OwnerCount == 0) Granted = GrantToNext(Resource);
    }
    if (Granted != nullptr) KiWake(Granted);
}

void ExReleaseResourceLite(ERESOURCE* Resource) {
    ExReleaseResourceForThreadLite(Resource, ExGetCurrentResourceThread());
}

void ExConvertExclusiveToSharedLite(ERESOURCE* Resource) {
    ASSERT(ExIsResourceAcquiredExclusiveLite(Resource));
    std::unique_lock Hold(Resource->Lock);
    // Even an empty chain clears Exclusive. The caller's holds all stay, and exclusive waiters
    // wait on.
    KTHREAD* Granted = Grant(Resource, KiDequeueAll(&Resource->SharedWaiters), false);
    Hold.unlock();
    KiWake(Granted);
}

bool ExIsResourceAcquiredExclusiveLite(ERESOURCE* Resource) {
    const std::lock_guard Hold(Resource->Lock);
    return Resource->Exclusive && Resource->FirstOwner.Thread == ExGetCurrentResourceThread();
}

// An exclusive owner's holds count too: one exclusive and one shared acquire give 2.
uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE* Resource) {
    const std::lock_guard Hold(Resource->Lock);
    const RESOURCE_OWNER* Owner = FindOwner(Resource, ExGetCurrentResourceThread());
    return Owner != nullptr ? Owner->Holds : 0;
}

uint32_t ExGetExclusiveWaiterCount(ERESOURCE* Resource) { return CountWaiters(Resource, Resource->ExclusiveWaiters); }
uint32_t ExGetSharedWaiterCount(ERESOURCE* Resource) { return CountWaiters(Resource, Resource->SharedWaiters); }
