// Byte-range locks, by the fast path and by request.
#include "driver/requests/observe.h"

namespace orvane {
namespace {

using RangeLock = VolumeTest;

// Exercises byte-range locks: who is kept out, who may unlock, and how a waiting request ends.
// TryLock asks for 10 bytes at Offset and fails at once on a conflict; tests that need a waiter
// call SysLockFile with that flag off and a PendingCall. Locks belong to the handle that took
// them, so the tests use two handles on one file and probe the result with reads, writes or
// another TryLock.
NTSTATUS TryLock(const File& F, int64_t Offset, bool Exclusive = true, uint32_t Key = 0) {
    return SysLockFile(F.Handle(), {}, Offset, 10, Key, true, Exclusive);
}

TEST_F(RangeLock, KeepsOtherHandlesOutUntilItIsGivenUp) {
    Volume.WriteFile(u"\\f", Noise(100));
    const File Holder = Volume.Open(u"\\f"), Other = Volume.Open(u"\\f");
    Other.ReadAll();  // from now on it reads by the fast path

    ASSERT_STATUS(TryLock(Holder, 0), STATUS_SUCCESS);
    ASSERT_STATUS(TryLock(Holder, 20, false), STATUS_SUCCESS);
    ASSERT_STATUS(TryLock(Holder, 40, true, 7), STATUS_SUCCESS);
    // Covers bytes 9 to 18 and so meets the first lock in its last byte.
    EXPECT_STATUS(TryLock(Other, 9), STATUS_LOCK_NOT_GRANTED);
    EXPECT_STATUS(Other.Read(9, 1), STATUS_FILE_LOCK_CONFLICT);
    // Bytes 10 to 29 start just past the exclusive lock and touch the shared one, which permits
    // reads but not the write below.
    EXPECT_STATUS(Other.Read(10, 20), STATUS_SUCCESS);
    EXPECT_STATUS(Other.Write(20, "x"), STATUS_FILE_LOCK_CONFLICT);

    EXPECT_STATUS(SysUnlockFile(Other.Handle(), 0, 10, 0), STATUS_RANGE_NOT_LOCKED);
    EXPECT_STATUS(SysUnlockFile(Holder.Handle(), 0, 10, 0), STATUS_SUCCESS);
    // Drops the lock at 40 alone, the one taken with key 7. The shared lock at 20 has key 0 and
    // still stops the write.
    EXPECT_STATUS(SysUnlockAll(Holder.Handle(), 7), STATUS_SUCCESS);
    EXPECT_STATUS(Other.Read(0, 100), STATUS_SUCCESS);
    EXPECT_STATUS(Other.Write(20, "x"), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_STATUS(SysUnlockAll(Holder.Handle()), STATUS_SUCCESS);
    EXPECT_STATUS(Other.Write(20, "x"), STATUS_SUCCESS);
}

TEST_F(RangeLock, PassesToAWaiterWhenItsHandleIsClosed) {
    Volume.WriteFile(u"\\f", Noise(100));
    File Holder = Volume.Open(u"\\f");
    const File Waiter = Volume.Open(u"\\f", {.Asynchronous = true});
    ASSERT_STATUS(TryLock(Holder, 0), STATUS_SUCCESS);
    PendingCall Granted;
    ASSERT_STATUS(SysLockFile(Waiter.Handle(), Granted, 0, 10, 0, false, true), STATUS_PENDING);
    Holder.Close();
    EXPECT_STATUS(Granted.Wait(), STATUS_SUCCESS);
    // ReadFile uses a handle of its own, so the conflict shows that the lock passed to Waiter and
    // was not just released.
    EXPECT_STATUS(Volume.ReadFile(u"\\f"), STATUS_FILE_LOCK_CONFLICT);
}

TEST_F(RangeLock, IsNotGrantedToAHandleThatWasClosedWhileItWaited) {
    const File Holder = Volume.Create(u"\\f");
    File Waiter = Volume.Open(u"\\f", {.Asynchronous = true});
    ASSERT_STATUS(TryLock(Holder, 0), STATUS_SUCCESS);
    PendingCall Ended;
    ASSERT_STATUS(SysLockFile(Waiter.Handle(), Ended, 0, 10, 0, false, true), STATUS_PENDING);
    Waiter.Close();
    // Releasing the range would grant the queued request if closing its handle had left it in the
    // queue.
    SysUnlockAll(Holder.Handle());
    EXPECT_TRUE(NT_ERROR(Ended.Wait()));
    // Succeeds only if nobody holds the range now.
    EXPECT_STATUS(TryLock(Holder, 0), STATUS_SUCCESS);
}

TEST_F(RangeLock, WaitsForAnOplockBreakWithoutHoldingTheFile) {
    Volume.Create(u"\\f");
    BatchOplock Oplock(Volume, u"\\f");
    // FILE_COMPLETE_IF_OPLOCKED lets this open finish without waiting for the oplock holder.
    const File Other = Volume.Open(u"\\f", {.Options = FILE_COMPLETE_IF_OPLOCKED, .Asynchronous = true});
    PendingCall Granted;
    // Pending although it asked to fail at once: the wait is for the oplock break, not for another
    // lock.
    ASSERT_STATUS(SysLockFile(Other.Handle(), Granted, 0, 10, 0, true, true), STATUS_PENDING);
    EXPECT_FALSE(Granted.IsDone());
    // The holder's close needs the file, so a lock request that kept it while waiting would never
    // finish.
    Oplock.CloseWhenAsked();
    EXPECT_STATUS(Granted.Wait(), STATUS_SUCCESS);
    EXPECT_STATUS(TryLock(Volume.Open(u"\\f"), 0), STATUS_LOCK_NOT_GRANTED);
}

TEST_F(RangeLock, IsForDataStreamsOnly) {
    EXPECT_STATUS(TryLock(Volume.CreateDirectory(u"\\d"), 0), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(TryLock(Volume.OpenVolume(), 0), STATUS_INVALID_PARAMETER);
    // A named stream holds data even when its file is a directory.
    EXPECT_STATUS(TryLock(Volume.Create(u"\\d:s"), 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orvane
