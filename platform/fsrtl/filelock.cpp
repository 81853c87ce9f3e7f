// Byte-range locks: an array of the granted locks in order of offset, and a queue of the IRPs that wait for one.
// Whenever the mutex is free, every waiter conflicts with some granted lock.
#include <algorithm>
#include <span>

#include "fsrtl/pending.h"
#include "platform/cache.h"
#include "platform/fsrtl.h"

// Keeps the byte-range locks of a stream and tells whether a read or write may pass them. A lock
// request, from an IRP or from FsRtlPrivateLock, runs through RequestLock, which grants it,
// refuses it or queues the IRP. The unlock calls remove entries, repair Reach and let GrantWaiters
// retry the queue. The transfer checks search the same array through AnyOverlapping. The mutex
// guards array and queue, while FastIoIsQuestionable lets a transfer skip it when no lock is
// granted.
struct BYTE_RANGE_LOCK {
    struct RANGE {
        uint64_t Offset;
        uint64_t Length;

        bool operator==(const RANGE&) const = default;
        // Subtracts instead of adding, so the end cannot overflow. For offset 10 and length 5,
        // position 14 gives 4 < 5 and is true, 15 gives 5 < 5 and is false. An empty range at 10
        // ends after 9 but not after 10, so it overlaps bytes 5 to 14 and not bytes 10 to 14.
        bool EndsAfter(uint64_t Position) const { return Position < Offset || Position - Offset < Length; }
        // An empty range overlaps only one that has bytes on both sides of it.
        bool Overlaps(const RANGE& Other) const { return EndsAfter(Other.Offset) && Other.EndsAfter(Offset); }
        // Tests the last byte, not the end: offset UINT64_MAX with length 1 is valid, with length
        // 2 it wraps.
        bool Wraps() const { return Length != 0 && Length - 1 > UINT64_MAX - Offset; }
        // A range that holds the very last byte gets UINT64_MAX as its end, which is that byte
        // itself. AnyOverlapping therefore stops at Reach < Offset and not at equality.
        uint64_t SaturatedEnd() const { return Offset + Min(Length, UINT64_MAX - Offset); }
    };
    // All three fields must match: the same file object and process with another key is another
    // owner.
    struct OWNER {
        FILE_OBJECT* FileObject;
        KPROCESS* Process;
        uint32_t Key;

        bool operator==(const OWNER&) const = default;
    };

    RANGE Range;
    OWNER Owner;
    bool Exclusive;
    uint64_t Reach;  // the furthest end of this lock and all before it, which bounds a search backwards
};

namespace {

using RANGE = BYTE_RANGE_LOCK::RANGE;
using OWNER = BYTE_RANGE_LOCK::OWNER;

constexpr uint32_t LOCK_TAG = PoolTag("FSlk");
constexpr uint32_t FIRST_CAPACITY = 4;

RANGE MakeRange(int64_t Offset, int64_t Length) {
    return {static_cast<uint64_t>(Offset), static_cast<uint64_t>(Length)};
}

BYTE_RANGE_LOCK LockWantedBy(const IRP* Irp) {
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const auto& Parameters = IrpSp->Parameters.LockControl;
    return {MakeRange(Parameters.ByteOffset, Parameters.Length),
            {IrpSp->FileObject, IoGetRequestorProcess(Irp), Parameters.Key},
            FlagOn(IrpSp->Flags, SL_EXCLUSIVE_LOCK)};
}

std::span<BYTE_RANGE_LOCK> GrantedLocks(const FILE_LOCK* FileLock) {
    return {FileLock->Granted, FileLock->GrantedCount};
}

// Needs the order by offset. With offsets 0, 10, 10, 20 and position 10 it gives 3, which is also
// where Grant inserts, behind the equals.
size_t CountStartingBy(const FILE_LOCK* FileLock, uint64_t Position) {
    const auto Locks = GrantedLocks(FileLock);
    const auto StartsBy = [&](const BYTE_RANGE_LOCK& Lock) { return Lock.Range.Offset <= Position; };
    return std::ranges::partition_point(Locks, StartsBy) - Locks.begin();
}

template <class PREDICATE>
bool AnyOverlapping(const FILE_LOCK* FileLock, const RANGE& Range, PREDICATE Objects) {
    // Goes backwards from the last lock that starts by the end of the range; later ones cannot
    // overlap.
    for (size_t Index = CountStartingBy(FileLock, Range.SaturatedEnd()); Index-- != 0;) {
        const BYTE_RANGE_LOCK& Lock = FileLock->Granted[Index];
        // Nothing from here back gets as far as the range. With locks on bytes 0-99 and 200-209
        // and a range of 150-159, the search starts at the first lock and stops at once, its Reach
        // being 100.
        if (Lock.Reach < Range.Offset) break;
        if (Lock.Range.Overlaps(Range) && Objects(Lock)) return true;
    }
    return false;
}

// An owner may put a shared lock over its own exclusive one, but an exclusive lock over nothing.
bool MustWait(const FILE_LOCK* FileLock, const BYTE_RANGE_LOCK& Wanted) {
    return AnyOverlapping(FileLock, Wanted.Range, [&](const BYTE_RANGE_LOCK& Held) {
        return Wanted.Exclusive || (Held.Exclusive && Held.Owner != Wanted.Owner);
    });
}

// Entries before From stay right, since each Reach depends on its own lock and those before it.
void RecomputeReach(FILE_LOCK* FileLock, size_t From) {
    uint64_t Reach = From == 0 ? 0 : FileLock->Granted[From - 1].Reach;
    for (BYTE_RANGE_LOCK& Lock : GrantedLocks(FileLock).subspan(From)) {
        Lock.Reach = Reach = Max(Reach, Lock.Range.SaturatedEnd());
    }
}

bool MakeRoom(FILE_LOCK* FileLock) {
    if (FileLock->GrantedCount < FileLock->Capacity) return true;
    const uint32_t Capacity = Max(FIRST_CAPACITY, FileLock->Capacity * 2);
    auto* Grown = static_cast<BYTE_RANGE_LOCK*>(
        ExAllocatePoolWithTag(NonPagedPool, Capacity * sizeof(BYTE_RANGE_LOCK), LOCK_TAG));
    if (Grown == nullptr) return false;
    std::ranges::copy(GrantedLocks(FileLock), Grown);
    ExFreePool(std::exchange(FileLock->Granted, Grown));
    FileLock->Capacity = Capacity;
    return true;
}

// The caller holds the mutex and has found no conflict. Wanted must not lie in the array, which
// MakeRoom may free and the copy shifts.
NTSTATUS Grant(FILE_LOCK* FileLock, const BYTE_RANGE_LOCK& Wanted) {
    if (!MakeRoom(FileLock)) return STATUS_INSUFFICIENT_RESOURCES;
    const size_t Index = CountStartingBy(FileLock, Wanted.Range.Offset);
    BYTE_RANGE_LOCK* const End = FileLock->Granted + FileLock->GrantedCount++;
    std::copy_backward(FileLock->Granted + Index, End, End + 1);
    FileLock->Granted[Index] = Wanted;
    RecomputeReach(FileLock, Index);
    FileLock->FastIoIsQuestionable = true;
    return STATUS_SUCCESS;
}

// Follows the removal of locks.
void GrantWaiters(FILE_LOCK* FileLock, COMPLETION_BATCH& Completions) {
    for (IRP* Irp : FileLock->Waiters) {
        const BYTE_RANGE_LOCK Wanted = LockWantedBy(Irp);
        // Each grant counts against the waiters behind it, so the earlier of two that conflict
        // goes first. The claim follows the test, so that an IRP which must wait on is left as it
        // is.
        if (!MustWait(FileLock, Wanted) && ClaimIrp(Irp)) Completions.Add(Irp, Grant(FileLock, Wanted));
    }
    FileLock->FastIoIsQuestionable = FileLock->GrantedCount != 0;
}

// The IRP's reference to its file object keeps the stream, and so the FILE_LOCK, alive.
void CancelWaiter(DEVICE_OBJECT*, IRP* Irp) {
    auto* FileLock = BeginCancel<FILE_LOCK>(Irp);
    COMPLETION_BATCH Completions;
    const FAST_MUTEX_HOLD Hold(&FileLock->Mutex);
    if (IsQueued(Irp)) IRP_LIST::Remove(Irp);
    Completions.Add(Irp, STATUS_CANCELLED);
}

// STATUS_PENDING when the lock must be waited for; the IRP, if there is one, has then been queued.
NTSTATUS RequestLock(FILE_LOCK* FileLock, const BYTE_RANGE_LOCK& Wanted, bool FailImmediately, IRP* Irp) {
    if (Wanted.Range.Wraps()) return STATUS_INVALID_LOCK_RANGE;
    const FAST_MUTEX_HOLD Hold(&FileLock->Mutex);
    // A request that arrives after its handle's cleanup would leave a lock that nobody can remove.
    if (FlagOn(Wanted.Owner.FileObject->Flags, FO_CLEANUP_COMPLETE)) return STATUS_FILE_CLOSED;
    // Test and outcome share one hold of the mutex. Otherwise the last conflicting lock could go
    // in between, and the IRP would be queued with no unlock left to grant it.
    if (!MustWait(FileLock, Wanted)) return Grant(FileLock, Wanted);
    if (FailImmediately) return STATUS_LOCK_NOT_GRANTED;
    // Without an IRP nothing is queued, and STATUS_PENDING just reports the conflict.
    return Irp == nullptr || KeepIrp(FileLock->Waiters, Irp, CancelWaiter, FileLock) ? STATUS_PENDING
                                                                                     : STATUS_CANCELLED;
}

template <class PREDICATE>
NTSTATUS UnlockOwners(FILE_LOCK* FileLock, PREDICATE IsOwner) {
    // Declared before Hold and so destroyed after the mutex is released.
    COMPLETION_BATCH Completions;
    const FAST_MUTEX_HOLD Hold(&FileLock->Mutex);
    // The owner's waiting requests go first, or GrantWaiters below could give a new lock to an
    // owner that is giving up all of them.
    for (IRP* Irp : FileLock->Waiters) {
        if (IsOwner(LockWantedBy(Irp).Owner) && ClaimIrp(Irp)) Completions.Add(Irp, STATUS_RANGE_NOT_LOCKED);
    }
    const auto Locks = GrantedLocks(FileLock);
    const auto IsOwned = [&](const BYTE_RANGE_LOCK& Lock) { return IsOwner(Lock.Owner); };
    // remove_if keeps the order of the rest, which the searches need.
    const auto Removed = Locks.end() - std::remove_if(Locks.begin(), Locks.end(), IsOwned);
    // No lock went, so no waiter has become free to go.
    if (Removed == 0) return STATUS_RANGE_NOT_LOCKED;
    FileLock->GrantedCount -= static_cast<uint32_t>(Removed);
    RecomputeReach(FileLock, 0);
    GrantWaiters(FileLock, Completions);
    return STATUS_SUCCESS;
}

// Another's exclusive lock bars any transfer. A shared lock bars writing, even to its owner.
bool TransferMayPass(FILE_LOCK* FileLock, const RANGE& Range, const OWNER& Caller, bool Writing) {
    if (Range.Length == 0 || !FileLock->FastIoIsQuestionable) return true;
    const FAST_MUTEX_HOLD Hold(&FileLock->Mutex);
    return !AnyOverlapping(FileLock, Range, [&](const BYTE_RANGE_LOCK& Held) {
        // An empty lock holds no bytes and bars no transfer, though it may conflict with other
        // locks.
        return Held.Range.Length != 0 && (Held.Exclusive ? Held.Owner != Caller : Writing);
    });
}

NTSTATUS PerformLockControl(FILE_LOCK* FileLock, IRP* Irp) {
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const auto& Parameters = IrpSp->Parameters.LockControl;
    KPROCESS* const Process = IoGetRequestorProcess(Irp);
    switch (IrpSp->MinorFunction) {
        case IRP_MN_LOCK:
            return RequestLock(FileLock, LockWantedBy(Irp), FlagOn(IrpSp->Flags, SL_FAIL_IMMEDIATELY), Irp);
        case IRP_MN_UNLOCK_SINGLE:
            return FsRtlFastUnlockSingle(FileLock, IrpSp->FileObject, Parameters.ByteOffset, Parameters.Length, Process,
                                         Parameters.Key);
        case IRP_MN_UNLOCK_ALL:
            return FsRtlFastUnlockAll(FileLock, IrpSp->FileObject, Process);
        case IRP_MN_UNLOCK_ALL_BY_KEY:
            return FsRtlFastUnlockAllByKey(FileLock, IrpSp->FileObject, Process, Parameters.Key);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

void FsRtlInitializeFileLock(FILE_LOCK* FileLock) {
    // MakeRoom starts from these zeros: no array and a capacity of 0.
    RtlZeroMemory(FileLock, sizeof(*FileLock));
    ExInitializeFastMutex(&FileLock->Mutex);
    FileLock->Waiters.Initialize();
}

void FsRtlUninitializeFileLock(FILE_LOCK* FileLock) {
    // Locks still granted are dropped with the array, but a waiting IRP would be lost.
    ASSERT(FileLock->Waiters.IsEmpty());
    ExFreePool(FileLock->Granted);
    FsRtlInitializeFileLock(FileLock);
}

NTSTATUS FsRtlProcessFileLock(FILE_LOCK* FileLock, IRP* Irp) {
    const NTSTATUS Status = PerformLockControl(FileLock, Irp);
    // A pending IRP has been queued and another thread may already have completed it, so it is not
    // touched again.
    return Status == STATUS_PENDING ? Status : CompleteIrp(Irp, Status);
}

bool FsRtlPrivateLock(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length,
                      KPROCESS* ProcessId, uint32_t Key, bool FailImmediately, bool ExclusiveLock,
                      IO_STATUS_BLOCK* IoStatus) {
    const BYTE_RANGE_LOCK Wanted{MakeRange(FileOffset, Length), {FileObject, ProcessId, Key}, ExclusiveLock};
    const NTSTATUS Status = RequestLock(FileLock, Wanted, FailImmediately, nullptr);
    // False means that the lock must be waited for, and IoStatus is left alone. True includes
    // refusals and errors, so the caller must look at the status.
    if (Status == STATUS_PENDING) return false;
    *IoStatus = {Status, 0};
    return true;
}

NTSTATUS FsRtlFastUnlockSingle(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length,
                               KPROCESS* ProcessId, uint32_t Key) {
    const RANGE Range = MakeRange(FileOffset, Length);
    const OWNER Owner{FileObject, ProcessId, Key};
    COMPLETION_BATCH Completions;
    const FAST_MUTEX_HOLD Hold(&FileLock->Mutex);

    // Of an owner's locks on one range, the exclusive one goes first.
    const auto Locks = GrantedLocks(FileLock);
    auto Found = Locks.end();
    // Steps back over the locks with this offset, newest first. If the owner took the range
    // exclusively and then shared, the shared lock is found first and the exclusive one replaces
    // it.
    for (auto Lock = Locks.begin() + static_cast<ptrdiff_t>(CountStartingBy(FileLock, Range.Offset));
         Lock != Locks.begin() && (--Lock)->Range.Offset == Range.Offset;) {
        if (Lock->Range == Range && Lock->Owner == Owner && (Found == Locks.end() || Lock->Exclusive)) Found = Lock;
    }
    if (Found == Locks.end()) return STATUS_RANGE_NOT_LOCKED;

    std::copy(Found + 1, Locks.end(), Found);
    --FileLock->GrantedCount;
    RecomputeReach(FileLock, Found - Locks.begin());
    GrantWaiters(FileLock, Completions);
    return STATUS_SUCCESS;
}

NTSTATUS FsRtlFastUnlockAll(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, KPROCESS* ProcessId) {
    return UnlockOwners(
        FileLock, [&](const OWNER& Owner) { return Owner.FileObject == FileObject && Owner.Process == ProcessId; });
}

NTSTATUS FsRtlFastUnlockAllByKey(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, KPROCESS* ProcessId, uint32_t Key) {
    return UnlockOwners(FileLock, [&](const OWNER& Owner) { return Owner == OWNER{FileObject, ProcessId, Key}; });
}

bool FsRtlFastCheckLockForRead(FILE_LOCK* FileLock, int64_t StartingByte, int64_t Length, uint32_t Key,
                               FILE_OBJECT* FileObject, KPROCESS* ProcessId) {
    return TransferMayPass(FileLock, MakeRange(StartingByte, Length), {FileObject, ProcessId, Key}, false);
}

bool FsRtlFastCheckLockForWrite(FILE_LOCK* FileLock, int64_t StartingByte, int64_t Length, uint32_t Key,
                                FILE_OBJECT* FileObject, KPROCESS* ProcessId) {
    // Must come before MakeRange, which would take the marker for an offset. FsContext has to
    // point at an FSRTL_COMMON_FCB_HEADER.
    if (StartingByte == FILE_WRITE_TO_END_OF_FILE) {
        StartingByte = static_cast<const FSRTL_COMMON_FCB_HEADER*>(FileObject->FsContext)->FileSize;
    }
    return TransferMayPass(FileLock, MakeRange(StartingByte, Length), {FileObject, ProcessId, Key}, true);
}

bool FsRtlCheckLockForReadAccess(FILE_LOCK* FileLock, IRP* Irp) {
    const IO_TRANSFER_PARAMETERS& Read = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read;
    return FsRtlFastCheckLockForRead(FileLock, Read.ByteOffset, Read.Length, Read.Key, FileObjectOf(Irp),
                                     IoGetRequestorProcess(Irp));
}

// A write to the end of the file keeps its marker here; FsRtlFastCheckLockForWrite resolves it.
bool FsRtlCheckLockForWriteAccess(FILE_LOCK* FileLock, IRP* Irp) {
    const IO_TRANSFER_PARAMETERS& Write = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write;
    return FsRtlFastCheckLockForWrite(FileLock, Write.ByteOffset, Write.Length, Write.Key, FileObjectOf(Irp),
                                      IoGetRequestorProcess(Irp));
}
