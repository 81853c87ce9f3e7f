// The rules by which the reserved buffers are shared between threads.
#include <thread>

#include "core/records.h"
#include "io/deviosup/buffers.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using ReservedBuffers = VolumeTest;

void* TakeBuffer(FCB* Fcb, BUFFER_NEED Need) {
    void* Buffer = nullptr;
    uint32_t Length = PAGE_SIZE;
    if (NtfsAcquireReservedBuffer(Fcb, &Buffer, &Length, Need)) {
        EXPECT_EQ(Length, LARGE_BUFFER_SIZE);
    }
    return Buffer;
}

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
    EXPECT_EQ(TakeBuffer(&Files[0], BUFFER_NEED::Single), Second);
    EXPECT_FALSE(AnotherThreadGets(&Files[0], BUFFER_NEED::Single));
    EXPECT_TRUE(AnotherThreadGets(&Files[1], BUFFER_NEED::Single));

    for (void* Held : {First, Second, Second}) {
        EXPECT_FALSE(AnotherThreadGets(&Files[1], BUFFER_NEED::FirstOfTwo));
        EXPECT_TRUE(NtfsReleaseReservedBuffer(Held));
    }
    EXPECT_TRUE(AnotherThreadGets(&Files[1], BUFFER_NEED::FirstOfTwo));
    EXPECT_FALSE(NtfsReleaseReservedBuffer(Files));
}

}  // namespace
}  // namespace orvane
