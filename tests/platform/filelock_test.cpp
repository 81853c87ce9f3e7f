// Byte-range locks: who conflicts with whom, and what becomes of waiters.
#include <gtest/gtest.h>

#include <deque>

#include "platform/cache.h"
#include "platform/fsrtl.h"
#include "platform/system.h"

namespace {

constexpr bool SHARED = false;
constexpr bool EXCLUSIVE = true;

// One lock structure is shared by three file objects, which act as rival openers. The helpers all
// pass the same process, so conflicts arise from the file object and the key.
class FileLock : public testing::Test {
protected:
    FileLock() { FsRtlInitializeFileLock(&Locks); }
    ~FileLock() override {
        FsRtlUninitializeFileLock(&Locks);
        // Looked up after the lock is torn down: a lock record still allocated would show under
        // this tag and fail the test that leaked it.
        EXPECT_EQ(SystemPoolUsage().count("FSlk"), 0U);
    }

    // Asks to fail at once instead of waiting. The call returns true even when the lock is
    // refused, and the verdict is in Result.
    NTSTATUS Lock(FILE_OBJECT& File, int64_t Offset, int64_t Length, bool Exclusive, uint32_t Key = 0) {
        IO_STATUS_BLOCK Result{};
        EXPECT_TRUE(FsRtlPrivateLock(&Locks, &File, Offset, Length, Process, Key, true, Exclusive, &Result));
        return Result.Status;
    }
    NTSTATUS Unlock(FILE_OBJECT& File, int64_t Offset, int64_t Length) {
        return FsRtlFastUnlockSingle(&Locks, &File, Offset, Length, Process, 0);
    }
    bool MayRead(FILE_OBJECT& File, int64_t Offset, int64_t Length, uint32_t Key = 0) {
        return FsRtlFastCheckLockForRead(&Locks, Offset, Length, Key, &File, Process);
    }
    bool MayWrite(FILE_OBJECT& File, int64_t Offset, int64_t Length) {
        return FsRtlFastCheckLockForWrite(&Locks, Offset, Length, 0, &File, Process);
    }

    // Status stays pending until the completion routine fills it in. That routine also frees the
    // packet, so Irp may be used only while Status is pending.
    struct WAITER {
        IRP* Irp;
        NTSTATUS Status = STATUS_PENDING;
    };

    // Asks for an exclusive lock on the first byte, and is prepared to wait.
    WAITER& Wait(FILE_OBJECT& File) {
        WAITER& Waiter = Waiters.emplace_back(WAITER{IoAllocateIrp(1)});
        Waiter.Irp->RequestorProcess = Process;
        *IoGetNextIrpStackLocation(Waiter.Irp) = {.MajorFunction = IRP_MJ_LOCK_CONTROL,
                                                  .MinorFunction = IRP_MN_LOCK,
                                                  .Flags = SL_EXCLUSIVE_LOCK,
                                                  .Parameters = {.LockControl = {.Length = 1}},
                                                  .FileObject = &File};
        // The status is copied out before the packet is freed. Returning
        // STATUS_MORE_PROCESSING_REQUIRED then keeps the I/O system from touching the packet
        // again.
        const auto Record = [](DEVICE_OBJECT*, IRP* Irp, void* Context) {
            static_cast<WAITER*>(Context)->Status = Irp->IoStatus.Status;
            IoFreeIrp(Irp);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        // The three flags request the routine on success, on error and on cancellation, so no
        // outcome goes unrecorded.
        IoSetCompletionRoutine(Waiter.Irp, Record, &Waiter, true, true, true);
        // Makes the location filled above the current one, as passing the packet to a driver
        // would; FsRtlProcessFileLock reads its request from there.
        IoSetNextIrpStackLocation(Waiter.Irp);
        // The caller must make sure that the first byte is already locked in conflict, or the
        // request would be granted instead of left pending.
        EXPECT_EQ(FsRtlProcessFileLock(&Locks, Waiter.Irp), STATUS_PENDING);
        return Waiter;
    }

    FILE_LOCK Locks;
    FILE_OBJECT A{}, B{}, C{};
    KPROCESS* const Process = PsGetCurrentProcess();
    // A deque, because adding at its end leaves references to earlier elements valid. The
    // completion routines and the tests both keep such references.
    std::deque<WAITER> Waiters;
};

TEST_F(FileLock, GrantsOnlyWhatDoesNotConflict) {
    ASSERT_EQ(Lock(A, 10, 10, EXCLUSIVE), STATUS_SUCCESS);
    ASSERT_EQ(Lock(A, 100, 1000, SHARED), STATUS_SUCCESS);
    ASSERT_EQ(Lock(A, 110, 1, SHARED), STATUS_SUCCESS);
    // Held are bytes 10 to 19 exclusively and 100 to 1099 shared. Ranges that merely touch these,
    // such as 0+10 and 20+80, are granted. An empty range conflicts strictly inside a lock, at 15,
    // but not at its edge, at 10. Offsets and lengths count as unsigned: -1+1 is the very last
    // byte, and -1+2 wraps round and is invalid.
    const struct {
        FILE_OBJECT& File;
        int64_t Offset, Length;
        bool Exclusive;
        NTSTATUS Expected;
    } Cases[] = {
        {B, 0, 10, EXCLUSIVE, STATUS_SUCCESS},           {B, 20, 80, EXCLUSIVE, STATUS_SUCCESS},
        {B, 19, 1, SHARED, STATUS_LOCK_NOT_GRANTED},     {A, 19, 1, SHARED, STATUS_SUCCESS},
        {A, 19, 1, EXCLUSIVE, STATUS_LOCK_NOT_GRANTED},  {B, 500, 1, SHARED, STATUS_SUCCESS},
        {B, 500, 1, EXCLUSIVE, STATUS_LOCK_NOT_GRANTED}, {B, 15, 0, EXCLUSIVE, STATUS_LOCK_NOT_GRANTED},
        {B, 10, 0, EXCLUSIVE, STATUS_SUCCESS},           {B, 0, -1, SHARED, STATUS_LOCK_NOT_GRANTED},
        {B, -1, 1, EXCLUSIVE, STATUS_SUCCESS},           {B, -1, 2, EXCLUSIVE, STATUS_INVALID_LOCK_RANGE},
    };
    for (const auto& [File, Offset, Length, Exclusive, Expected] : Cases) {
        EXPECT_EQ(Lock(File, Offset, Length, Exclusive), Expected) << Offset << "+" << Length;
        // Each granted lock is removed at once, so the cases don't influence one another. A
        // refused one must have left nothing to unlock.
        EXPECT_EQ(Unlock(File, Offset, Length), Expected == STATUS_SUCCESS ? Expected : STATUS_RANGE_NOT_LOCKED);
    }
}

TEST_F(FileLock, BarsTransfers) {
    Lock(A, 10, 10, EXCLUSIVE);
    Lock(A, 30, 10, SHARED);
    // The owner may read and write under its own exclusive lock, and others may read under a
    // shared one. A transfer of no bytes at 15 passes, although an empty lock there is refused.
    EXPECT_TRUE(MayRead(A, 0, 100) && MayWrite(A, 0, 30) && MayRead(B, 20, 100) && MayRead(B, 15, 0));
    EXPECT_FALSE(MayRead(B, 0, 11));
    // The same file and process, but key 5 instead of the lock's key 0, so the reader does not
    // count as the owner.
    EXPECT_FALSE(MayRead(A, 10, 1, 5));
    // A shared lock bars writing even for the file that holds it.
    EXPECT_FALSE(MayWrite(A, 39, 1));

    FSRTL_COMMON_FCB_HEADER Header{};
    B.FsContext = &Header;
    Header.FileSize = 8;
    // The special offset stands for the file size, 8, taken from the header. Two bytes fill 8 and
    // 9; a third would hit the lock at 10.
    EXPECT_TRUE(MayWrite(B, FILE_WRITE_TO_END_OF_FILE, 2));
    EXPECT_FALSE(MayWrite(B, FILE_WRITE_TO_END_OF_FILE, 3));
}

TEST_F(FileLock, UnlocksExclusiveFirstAndByKey) {
    Lock(A, 0, 5, EXCLUSIVE);
    Lock(A, 0, 5, SHARED);
    Lock(A, 9, 1, EXCLUSIVE, 7);
    EXPECT_EQ(Unlock(A, 0, 5), STATUS_SUCCESS);
    // Two locks cover the same range. Since others can now read but not write, it was the
    // exclusive one that went first.
    EXPECT_TRUE(MayRead(B, 0, 5) && !MayWrite(B, 0, 5));
    EXPECT_EQ(FsRtlFastUnlockAllByKey(&Locks, &A, Process, 7), STATUS_SUCCESS);
    EXPECT_TRUE(MayWrite(B, 9, 1) && FsRtlAreThereCurrentFileLocks(&Locks));
    // Another process owns none of these locks, so nothing is released, though the file object is
    // the right one.
    EXPECT_EQ(FsRtlFastUnlockAll(&Locks, &A, SystemCreateProcess()), STATUS_RANGE_NOT_LOCKED);
    EXPECT_EQ(FsRtlFastUnlockAll(&Locks, &A, Process), STATUS_SUCCESS);
    EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&Locks));
}

TEST_F(FileLock, ServesWaitersInOrder) {
    Lock(A, 0, 1, SHARED);
    IO_STATUS_BLOCK Result{};
    // Here waiting is allowed, but there is no packet to queue, so the call itself returns false.
    EXPECT_FALSE(FsRtlPrivateLock(&Locks, &B, 0, 1, Process, 0, false, EXCLUSIVE, &Result));

    const WAITER &Cancelled = Wait(C), &First = Wait(B), &Second = Wait(C), &Abandoned = Wait(B);
    EXPECT_TRUE(IoCancelIrp(Cancelled.Irp));
    EXPECT_EQ(Cancelled.Status, STATUS_CANCELLED);
    Unlock(A, 0, 1);
    EXPECT_EQ(First.Status, STATUS_SUCCESS);
    EXPECT_EQ(Second.Status, STATUS_PENDING);
    // This drops the lock granted to First and also ends B's request still in the queue, which
    // completes with an error. Second, which was ahead of it, gets the byte.
    FsRtlFastUnlockAll(&Locks, &B, Process);
    EXPECT_EQ(Second.Status, STATUS_SUCCESS);
    EXPECT_EQ(Abandoned.Status, STATUS_RANGE_NOT_LOCKED);
    EXPECT_FALSE(MayRead(A, 0, 1));
}

}  // namespace
