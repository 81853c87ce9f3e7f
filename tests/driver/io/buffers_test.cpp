// The rules by which the reserved buffers are shared between threads.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/records.h"
#include "io/deviosup/buffers.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using ReservedBuffers = VolumeTest;

// Asks for one page and expects a grant to raise Length to LARGE_BUFFER_SIZE. A null result stands
// for a refusal, and AnotherThreadGets reads it that way.
void* TakeBuffer(FCB* Fcb, BUFFER_NEED Need) {
    void* Buffer = nullptr;
    uint32_t Length = PAGE_SIZE;
    if (NtfsAcquireReservedBuffer(Fcb, &Buffer, &Length, Need)) {
        EXPECT_EQ(Length, LARGE_BUFFER_SIZE);
    }
    return Buffer;
}

// The thread is new and joined at once, so the answer depends on thread identity and not on
// timing. It gives back what it got before it ends, so a probe leaves the buffers as it found
// them. True means that both the acquisition and the release succeeded.
bool AnotherThreadGets(FCB* Fcb, BUFFER_NEED Need) {
    bool Got = false;
    std::thread([&] {
        if (void* Buffer = TakeBuffer(Fcb, Need)) Got = NtfsReleaseReservedBuffer(Buffer);
    }).join();
    return Got;
}

TEST_F(ReservedBuffers, ThePairBelongsToOneThreadUntilItsLastRelease) {
    FCB Files[2];
    void* First = TakeBuffer(&Files[0], BUFFER_NEED::FirstOfTwo);
    void* Second = TakeBuffer(&Files[0], BUFFER_NEED::SecondOfTwo);
    EXPECT_NE(First, Second);
    // The owner may ask again for the same file and is given its second buffer once more. That
    // makes three holds on two buffers, which is why the loop below releases Second twice.
    EXPECT_EQ(TakeBuffer(&Files[0], BUFFER_NEED::Single), Second);
    EXPECT_FALSE(AnotherThreadGets(&Files[0], BUFFER_NEED::Single));
    EXPECT_TRUE(AnotherThreadGets(&Files[1], BUFFER_NEED::Single));

    // The pair is refused to others before each of the three releases, so neither the return of
    // First nor the first return of Second is enough to free it.
    for (void* Held : {First, Second, Second}) {
        EXPECT_FALSE(AnotherThreadGets(&Files[1], BUFFER_NEED::FirstOfTwo));
        EXPECT_TRUE(NtfsReleaseReservedBuffer(Held));
    }
    EXPECT_TRUE(AnotherThreadGets(&Files[1], BUFFER_NEED::FirstOfTwo));
    // The address of a local array is not a reserved buffer, so the release must report false.
    EXPECT_FALSE(NtfsReleaseReservedBuffer(Files));
}

// With pool gone and every reserved buffer held, a thread waits for one in 10 ms steps, unless the holder of the pair
// could be waiting for it: then its request backs off with STATUS_FILE_LOCK_CONFLICT, to be repeated.
TEST_F(ReservedBuffers, ThoseWhoCannotHaveOneWaitOrBackOff) {
    // Allocations under this tag fail from the first one on, which leaves
    // NtfsAllocateTransferBuffer only the reserved buffers.
    SystemFailAllocation(1, MAXULONG, PoolTag("Ntf9"));
    FCB Files[2];
    SCB Streams[2];
    for (int Index = 0; Index < 2; ++Index) Streams[Index].Fcb = &Files[Index];
    void* const First = TakeBuffer(&Files[0], BUFFER_NEED::FirstOfTwo);
    void* const Second = TakeBuffer(&Files[0], BUFFER_NEED::SecondOfTwo);
    void* Third = nullptr;
    // Taken on a thread that has ended by the time of the test proper, and released by the main
    // thread further down.
    std::thread([&] { Third = TakeBuffer(&Files[1], BUFFER_NEED::Single); }).join();
    ASSERT_TRUE(First != nullptr && Second != nullptr && Third != nullptr);

    std::atomic<bool> Done = false;
    const auto Allocate = [&](SCB* Scb, BUFFER_NEED Need, bool LazyWriter) {
        IRP_CONTEXT IrpContext{};
        IrpContext.TopLevelIrpContext = &IrpContext;
        // Marks this thread as the stream's lazy writer for the one call. The mark is cleared
        // afterwards because Streams[1] is used again by the waiter, which must not count as one.
        if (LazyWriter) Scb->LazyWriteThread[0] = KeGetCurrentThread();
        uint32_t Length = PAGE_SIZE;
        void* Buffer = nullptr;
        const NTSTATUS Status = TryStatus(
            [&] { NtfsAllocateTransferBuffer(&IrpContext, Scb, Need, &Length, nullptr, &Buffer); }, HandleEverything);
        Scb->LazyWriteThread[0] = nullptr;
        if (NT_SUCCESS(Status)) {
            EXPECT_EQ(Length, LARGE_BUFFER_SIZE);
        }
        NtfsFreeTransferBuffer(nullptr, Buffer);
        Done = true;
        return Status;
    };

    const struct {
        const char* Who;
        int Stream;
        BUFFER_NEED Need;
        bool LazyWriter;
    } BackingOff[] = {
        {"a second pair", 1, BUFFER_NEED::FirstOfTwo, false},
        {"the lazy writer", 1, BUFFER_NEED::Single, true},
        {"the pair's own file", 0, BUFFER_NEED::Single, false},
    };
    for (const auto& [Who, Stream, Need, LazyWriter] : BackingOff) {
        NTSTATUS Status = STATUS_SUCCESS;
        // Third is released only later, so a request that waited here instead of backing off would
        // hang the join.
        std::thread([&] { Status = Allocate(&Streams[Stream], Need, LazyWriter); }).join();
        EXPECT_STATUS(Status, STATUS_FILE_LOCK_CONFLICT) << Who;
    }

    // The calls above have already set Done. Without this reset the check that the waiter is still
    // waiting would fail at once.
    Done = false;
    NTSTATUS Waited = STATUS_PENDING;
    std::thread Waiter([&] { Waited = Allocate(&Streams[1], BUFFER_NEED::Single, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Done) << "waits while every buffer is held";
    EXPECT_TRUE(NtfsReleaseReservedBuffer(Third));
    // Waited is a plain variable, so it may be read only after the join.
    Waiter.join();
    EXPECT_STATUS(Waited, STATUS_SUCCESS);
    for (void* Held : {First, Second}) EXPECT_TRUE(NtfsReleaseReservedBuffer(Held));
}

}  // namespace
}  // namespace orvane
