// Raising, resources, workers, timers and pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/executive.h"
#include "platform/system.h"

namespace {

TEST(Raise, AsksFiltersBeforeAnyCleanUp) {
    std::string Trace;
    // Makes a filter that logs its name and then accepts or declines. The log thus shows when each
    // filter was asked in relation to the clean-up.
    const auto Filter = [&](char Name, bool Accept) {
        return [&Trace, Name, Accept](const EXCEPTION_POINTERS&) {
            Trace += Name;
            return HandleIf(Accept);
        };
    };
    const auto Inner = [&] {
        const ScopeExit Guard([&] { Trace += 'g'; });
        ExRaiseStatus(STATUS_DISK_FULL);
    };
    const NTSTATUS Status = TryStatus(
        [&] {
            // '!' marks paths that must not run: the handler whose filter declined, and a normal
            // end of the guarded block.
            TryFinally([&] { TryExcept(Inner, Filter('I', false), [&](NTSTATUS) { Trace += '!'; }); },
                       [&](bool Abnormal) { Trace += Abnormal ? 'f' : '!'; });
        },
        Filter('O', true));
    EXPECT_EQ(Status, STATUS_DISK_FULL);
    // Both filters are asked first, from the inside out. Once 'O' accepts, the stack unwinds: the
    // guard's destructor logs 'g', then the finally block logs 'f'.
    EXPECT_EQ(Trace, "IOgf");
}

TEST(Raise, CleanUpMayRaiseAndReplaceOrHandleItsOwn) {
    const auto Run = [](auto CleanUp) {
        return TryStatus([&] { TryFinally([] { ExRaiseStatus(STATUS_DISK_FULL); }, CleanUp); }, HandleEverything);
    };
    // A status raised by the clean-up takes the place of the one being unwound.
    EXPECT_EQ(Run([](bool) { ExRaiseStatus(STATUS_CANT_WAIT); }), STATUS_CANT_WAIT);
    // Here the second raise is handled within the clean-up, so the first continues on its way
    // unchanged.
    EXPECT_EQ(Run([](bool) { TryStatus([] { ExRaiseStatus(STATUS_CANT_WAIT); }, HandleEverything); }),
              STATUS_DISK_FULL);
    // The chain of filter frames must be empty again, even after a raise in the middle of
    // unwinding.
    EXPECT_EQ(FILTER_FRAME::Innermost, nullptr);
}

TEST(Raise, WithoutATakerIsABugCheck) {
    // HandleExpected declines an access violation, so no filter takes it. The statement runs in a
    // child process, and the dot in the pattern matches whichever character precedes the code.
    EXPECT_DEATH(TryStatus([] { ProbeForRead(nullptr, 1); }, HandleExpected), "Bug check 0x1E .0xC0000005");
}

class Resource : public testing::Test {
protected:
    ~Resource() override {
        // Clearing the vector joins the threads. They use Lock, so this must come before it is
        // deleted.
        Threads.clear();
        ExDeleteResourceLite(&Lock);
    }

    uint32_t Waiters() { return ExGetExclusiveWaiterCount(&Lock) + ExGetSharedWaiterCount(&Lock); }

    // Returns once the new thread is waiting.
    void Queue(RESOURCE_MODE Mode, char Name) {
        // The count is read before the thread starts, so a change proves that the thread has
        // queued. Successive calls therefore fix the order of arrival. The lock must be held in a
        // conflicting mode, or the loop below never ends.
        const uint32_t Before = Waiters();
        Threads.emplace_back([=, this] {
            const RESOURCE_HOLD Hold(&Lock, Mode);
            // Several readers can hold the resource together, so appending to the string needs a
            // mutex of its own.
            const FAST_MUTEX_HOLD Logging(&OrderLock);
            Order += Name;
        });
        while (Waiters() == Before) std::this_thread::yield();
    }

    // Ownership belongs to a thread, so a rival's view needs a second one. It never waits, gives
    // back what it got, and is joined before the result is read.
    bool AnotherThreadGets(bool (*Acquire)(ERESOURCE*, bool)) {
        bool Granted = false;
        std::jthread([&] {
            Granted = Acquire(&Lock, false);
            if (Granted) ExReleaseResourceLite(&Lock);
        }).join();
        return Granted;
    }

    ERESOURCE Lock{};
    FAST_MUTEX OrderLock{};
    std::string Order;
    std::vector<std::jthread> Threads;
};

TEST_F(Resource, ReadersAndWritersTakeTurns) {
    ExAcquireResourceSharedLite(&Lock, true);
    Queue(ResourceExclusive, 'A');
    Queue(ResourceExclusive, 'B');
    Queue(ResourceShared, 's');
    Queue(ResourceShared, 's');
    ExReleaseResourceLite(&Lock);
    Threads.clear();
    // B queued before both readers, yet they go first: when a writer leaves, the waiting readers
    // get their turn before the next writer.
    EXPECT_EQ(Order, "AssB");
}

TEST_F(Resource, SharedModesDifferInPassingAWaitingWriter) {
    ExAcquireResourceSharedLite(&Lock, true);
    Queue(ResourceExclusive, 'A');
    EXPECT_FALSE(AnotherThreadGets(ExAcquireResourceSharedLite));
    EXPECT_TRUE(AnotherThreadGets(ExAcquireSharedStarveExclusive));
    // This thread already holds the lock shared, but this mode still gives way to the waiting
    // writer. The plain shared call in the next line is granted as a second hold.
    EXPECT_FALSE(ExAcquireSharedWaitForExclusive(&Lock, false));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&Lock, false));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Lock), 2u);

    ExReleaseResourceLite(&Lock);
    // The argument is evaluated here, so the new thread releases the hold of this one. With both
    // holds gone, 'A' can proceed.
    std::jthread(ExReleaseResourceForThreadLite, &Lock, ExGetCurrentResourceThread()).join();
    Threads.clear();
    EXPECT_EQ(Order, "A");
}

TEST_F(Resource, ConvertingLetsReadersIn) {
    ExAcquireResourceExclusiveLite(&Lock, true);
    // An exclusive owner gets shared access at once. The release that follows takes back just this
    // inner hold.
    EXPECT_TRUE(ExAcquireSharedWaitForExclusive(&Lock, false));
    ExReleaseResourceLite(&Lock);
    Queue(ResourceShared, 's');
    ExConvertExclusiveToSharedLite(&Lock);
    Threads.clear();
    EXPECT_EQ(Order, "s");
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Lock));
    // After the conversion this thread still holds the lock shared, which keeps writers out.
    EXPECT_FALSE(AnotherThreadGets(ExAcquireResourceExclusiveLite));
}

// Thirty-nine items block until the last one sets the event, so a pool with a fixed number of
// threads below forty would hang. A notification event stays set and lets all the waiters go.
TEST(Workers, AnItemRunsThoughAllOthersBlock) {
    KEVENT Gate;
    KeInitializeEvent(&Gate, NotificationEvent, false);
    WORK_QUEUE_ITEM Items[40];
    for (WORK_QUEUE_ITEM& Item : Items) {
        const auto Wait = [](void* Event) { KeWaitForSingleObject(static_cast<KEVENT*>(Event)); };
        const auto Open = [](void* Event) { KeSetEvent(static_cast<KEVENT*>(Event)); };
        // The unary plus turns both lambdas into plain function pointers, giving the conditional a
        // common type.
        ExInitializeWorkItem(&Item, &Item == std::end(Items) - 1 ? +Open : +Wait, &Gate);
        ExQueueWorkItem(&Item, CriticalWorkQueue);
    }
    // Items and Gate live on this stack, so the workers must be done before the test returns.
    SystemWaitForWorkers();
    EXPECT_TRUE(KeReadStateEvent(&Gate));
}

TEST(Timers, FireByTheRunningClockAndThenByHand) {
    KEVENT Fired;
    KeInitializeEvent(&Fired, SynchronizationEvent, false);
    KDPC Dpc;
    KeInitializeDpc(
        &Dpc, [](KDPC*, void* Event) { KeSetEvent(static_cast<KEVENT*>(Event)); }, &Fired);
    KTIMER Timer{};
    KeSetTimer(&Timer, -TICKS_PER_MILLISECOND, &Dpc);
    // A negative due time is relative. The wait also resets the synchronization event, so it
    // starts clear for the second half.
    KeWaitForSingleObject(&Fired);

    SystemFreezeClock(TICKS_BEFORE_1970);
    EXPECT_FALSE(KeSetTimer(&Timer, -TICKS_PER_SECOND, &Dpc));
    // True, because the timer was still queued. The new time replaces the old one-second one,
    // which would otherwise fire during the next advance.
    EXPECT_TRUE(KeSetTimer(&Timer, -5 * TICKS_PER_SECOND, &Dpc));
    SystemAdvanceClock(5 * TICKS_PER_SECOND - 1);
    EXPECT_FALSE(KeReadStateEvent(&Fired));
    SystemAdvanceClock(1);
    EXPECT_TRUE(KeReadStateEvent(&Fired));
}

TEST(Pool, CountsByTagAndFailsOnRequest) {
    LOOKASIDE_LIST List;
    ExInitializeLookasideList(&List, PagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE, 24, PoolTag("Test"), 0);
    // Lets one allocation through and fails the following two: First succeeds, the direct call
    // returns null, and the lookaside list, made with the raising flag, raises.
    SystemFailAllocation(2, 2);
    const POOL_BLOCK<> First(PagedPool, 10, PoolTag("Test"));
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 10, PoolTag("Test")), nullptr);
    EXPECT_EQ(TryStatus([&] { ExAllocateFromLookasideList(&List); }, HandleExpected), STATUS_INSUFFICIENT_RESOURCES);

    void* Last = ExAllocateFromLookasideList(&List);
    EXPECT_EQ(SystemPoolUsage()["Test"], 2);
    ExFreeToLookasideList(&List, Last);
    // An entry given back to the list no longer counts as used; what remains is First.
    EXPECT_EQ(SystemPoolUsage()["Test"], 1);
}

}  // namespace
