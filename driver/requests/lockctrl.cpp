// Byte-range locks. The platform's package keeps them; the driver makes the stream's FILE_LOCK, with the file held
// exclusive, and keeps the fast-I/O state in step. No lock outlives the handle through which it was taken.
#include "requests/lockctrl.h"

#include <optional>

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/scb.h"
#include "core/workque.h"

namespace {

FILE_LOCK* FileLockOf(const SCB* Scb) { return Scb->ScbType.Data.FileLock.Acquire(); }

bool CanBeLocked(const DECODED_OPEN& Open) { return Open.TypeOfOpen == UserFileOpen && NtfsIsDataScb(Open.Scb); }

bool IsCleanedUp(const FILE_OBJECT* FileObject) { return FlagOn(FileObject->Flags, FO_CLEANUP_COMPLETE); }

void SettleLocks(FILE_OBJECT* FileObject, SCB* Scb, KPROCESS* Process) {
    // No resource keeps cleanup out. It marks the handle before it unlocks, so one of the two finds the new lock.
    if (IsCleanedUp(FileObject)) FsRtlFastUnlockAll(FileLockOf(Scb), FileObject, Process);

    // Always, because a look at the old state could be overtaken by another thread's update.
    NtfsUpdateFastIoState(Scb);
}

enum FAST_LOCK_HOLD { HoldNothing, HoldFileShared };

// Operation(FILE_LOCK*) returns whether it has put the outcome into IoStatus.
template <class OPERATION>
bool RunFastLockRequest(FILE_OBJECT* FileObject, KPROCESS* Process, IO_STATUS_BLOCK* IoStatus, FAST_LOCK_HOLD Hold,
                        OPERATION Operation) {
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    IoStatus->Information = 0;
    if (!CanBeLocked(Open)) {
        IoStatus->Status = STATUS_INVALID_PARAMETER;
        return true;
    }

    SCB* const Scb = Open.Scb;
    const CRITICAL_REGION Region;
    std::optional<RESOURCE_HOLD> File;
    const bool First = FileLockOf(Scb) == nullptr;
    if (First || Hold == HoldFileShared) File.emplace(Open.Fcb->Resource, First ? ResourceExclusive : ResourceShared);

    if (IsCleanedUp(FileObject) || !FsRtlOplockIsFastIoPossible(&Scb->ScbType.Data.Oplock)) return false;
    if (First && !NtfsCreateFileLock(Scb, /*RaiseOnError=*/false)) return false;
    if (!Operation(FileLockOf(Scb))) return false;
    SettleLocks(FileObject, Scb, Process);
    return true;
}

// Unlock(FILE_LOCK*) returns a status, and never has to wait.
template <class UNLOCK>
bool RunFastUnlock(FILE_OBJECT* FileObject, KPROCESS* Process, IO_STATUS_BLOCK* IoStatus, FAST_LOCK_HOLD Hold,
                   UNLOCK Unlock) {
    return RunFastLockRequest(FileObject, Process, IoStatus, Hold, [&](FILE_LOCK* FileLock) {
        IoStatus->Status = Unlock(FileLock);
        return true;
    });
}

}  // namespace

NTSTATUS NtfsDispatchLockControl(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformLockControl); }

NTSTATUS NtfsPerformLockControl(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    FILE_OBJECT* const FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, FileObject);
    if (!CanBeLocked(Open)) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (IsCleanedUp(FileObject)) return NtfsFinishRequest(IrpContext, Irp, STATUS_FILE_CLOSED);

    // Both a raise and the hand-over to the oplock package release the file, through the request's queue.
    SCB* const Scb = Open.Scb;
    const bool First = FileLockOf(Scb) == nullptr;
    if (First) NtfsAcquireExclusiveFcb(IrpContext, Open.Fcb, Scb);

    NTSTATUS Status =
        FsRtlCheckOplock(&Scb->ScbType.Data.Oplock, Irp, IrpContext, NtfsOplockComplete, NtfsPrePostRequest);
    if (Status != STATUS_SUCCESS) return Status;

    if (First) {
        NtfsCreateFileLock(Scb, /*RaiseOnError=*/true);
        NtfsReleaseFcb(IrpContext, Open.Fcb);
    }

    // The package completes the IRP, whose reference may be the last that keeps the stream.
    KPROCESS* const Process = IoGetRequestorProcess(Irp);
    ObReferenceObject(FileObject);
    Status = FsRtlProcessFileLock(FileLockOf(Scb), Irp);
    SettleLocks(FileObject, Scb, Process);
    NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
    ObDereferenceObject(FileObject);
    return Status;
}

bool NtfsDispatchFastIoLock(FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length, KPROCESS* ProcessId,
                            uint32_t Key, bool FailImmediately, bool ExclusiveLock, IO_STATUS_BLOCK* IoStatus,
                            DEVICE_OBJECT*) {
    PAGED_CODE();
    return RunFastLockRequest(FileObject, ProcessId, IoStatus, HoldNothing, [&](FILE_LOCK* FileLock) {
        return FsRtlPrivateLock(FileLock, FileObject, FileOffset, Length, ProcessId, Key, FailImmediately,
                                ExclusiveLock, IoStatus);
    });
}

bool NtfsDispatchFastIoUnlockSingle(FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length, KPROCESS* ProcessId,
                                    uint32_t Key, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT*) {
    PAGED_CODE();
    return RunFastUnlock(FileObject, ProcessId, IoStatus, HoldNothing, [&](FILE_LOCK* FileLock) {
        return FsRtlFastUnlockSingle(FileLock, FileObject, FileOffset, Length, ProcessId, Key);
    });
}

bool NtfsDispatchFastIoUnlockAll(FILE_OBJECT* FileObject, KPROCESS* ProcessId, IO_STATUS_BLOCK* IoStatus,
                                 DEVICE_OBJECT*) {
    PAGED_CODE();
    return RunFastUnlock(FileObject, ProcessId, IoStatus, HoldFileShared,
                         [&](FILE_LOCK* FileLock) { return FsRtlFastUnlockAll(FileLock, FileObject, ProcessId); });
}

bool NtfsDispatchFastIoUnlockAllByKey(FILE_OBJECT* FileObject, KPROCESS* ProcessId, uint32_t Key,
                                      IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT*) {
    PAGED_CODE();
    return RunFastUnlock(FileObject, ProcessId, IoStatus, HoldFileShared, [&](FILE_LOCK* FileLock) {
        return FsRtlFastUnlockAllByKey(FileLock, FileObject, ProcessId, Key);
    });
}
