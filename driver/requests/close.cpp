// Closing a file object, at once or from one of the two close lists.
//
// A close cannot fail and cannot be sent again, so it runs exactly once: it either gets its locks and drops its
// counts, or has touched nothing and is queued. The counts that it still holds keep its records alive meanwhile.
#include "requests/close.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/ccb.h"
#include "core/strucsup/teardown.h"
#include "logging/logsup/commit.h"

namespace {

// Of the closes that come from the driver's own process, one in so many runs at once.
constexpr uint32_t DRIVER_PROCESS_CLOSE_PERIOD = 4;
RELAXED<uint32_t> DriverProcessCloseCount;

// A volume that is held from one close to the next.
struct KEPT_VOLUME {
    VCB* Vcb = nullptr;
    bool Exclusive = false;
    uint32_t Closes = 0;

    void Release() {
        if (Vcb != nullptr) ExReleaseResourceLite(&Vcb->Resource);
        *this = {};
    }
};

bool HasSeveralLinks(const FCB* Fcb) { return Fcb->LcbQueue.First() != Fcb->LcbQueue.Last(); }

bool IsDismounted(const VCB* Vcb) { return FlagOn(Vcb->VcbState, VCB_STATE_DISMOUNTED); }

bool MayKeepVolume(const FCB* Fcb) {
    const int64_t Number = NtfsFileNumber(Fcb);
    return NtfsIsVolumeMounted(Fcb->Vcb) && !FlagOn(Fcb->Vcb->VcbState, VCB_STATE_DISMOUNTED | VCB_STATE_SHUTDOWN) &&
           (NtfsIsUserFile(Fcb) || Number == ROOT_FILE_NAME_INDEX_NUMBER || Number == VOLUME_DASD_NUMBER);
}

// A thread that holds the volume shared further up would wait for itself.
bool AcquireVolume(IRP_CONTEXT* IrpContext, KEPT_VOLUME& Held, bool Exclusive) {
    ERESOURCE* const Resource = &IrpContext->Vcb->Resource;
    const bool Wait = NtfsCanWait(IrpContext);
    const bool Acquired =
        Exclusive ? ExAcquireResourceExclusiveLite(Resource, Wait && ExIsResourceAcquiredSharedLite(Resource) == 0)
                  : ExAcquireResourceSharedLite(Resource, Wait);
    if (Acquired) Held = {IrpContext->Vcb, Exclusive};
    return Acquired;
}

// Teardown climbs every link of a file, and deleting a volume concerns everyone: both need the volume exclusive.
bool AcquireForClose(IRP_CONTEXT* IrpContext, FCB* Fcb, KEPT_VOLUME& Held, bool Exclusive) {
    for (Exclusive = Exclusive || IsDismounted(Fcb->Vcb);; Exclusive = true) {
        if (Exclusive && !Held.Exclusive) Held.Release();
        if (Held.Vcb == nullptr && !AcquireVolume(IrpContext, Held, Exclusive)) return false;
        if (!NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true, !NtfsCanWait(IrpContext))) {
            Held.Release();
            return false;
        }
        if (Held.Exclusive || !(HasSeveralLinks(Fcb) || IsDismounted(Fcb->Vcb))) return true;
        NtfsReleaseFcb(IrpContext, Fcb);
    }
}

void DropCounts(IRP_CONTEXT* IrpContext, QUEUED_CLOSE Close, bool ReadOnly) {
    FCB* const Fcb = Close.Scb->Fcb;
    const bool SystemFile = FlagOn(Fcb->FcbState, FCB_STATE_PAGING_FILE) || Close.TypeOfOpen == StreamFileOpen;
    LCB* const Lcb = Close.Ccb != nullptr ? Close.Ccb->Lcb : nullptr;
    if (Close.Ccb != nullptr) NtfsDeleteCcb(IrpContext, Fcb, &Close.Ccb);
    ExFreePool(Close.NameBuffer);
    NtfsDecrementCloseCounts(IrpContext, Close.Scb, Lcb, SystemFile, ReadOnly, false);
}

void CommitOrForget(IRP_CONTEXT* IrpContext) {
    if (IrpContext->TransactionId == 0) return;
    if (NtfsIgnoreFailure(IrpContext, [&] { NtfsCommitCurrentTransaction(IrpContext); }) != STATUS_SUCCESS)
        NtfsReleaseTransaction(IrpContext, IrpContext->Vcb);
}

// Runs the close that the context describes. STATUS_PENDING says that nothing was done for want of a lock; otherwise
// the context is gone. With Kept the volume may stay held afterwards.
NTSTATUS NtfsPerformClose(IRP_CONTEXT* IrpContext, KEPT_VOLUME* Kept) {
    PAGED_CODE();
    const QUEUED_CLOSE Close = IrpContext->QueuedClose;
    VCB* const Vcb = IrpContext->Vcb;
    FCB* const Fcb = Close.Scb->Fcb;
    KEPT_VOLUME Local;
    KEPT_VOLUME& Held = Kept != nullptr ? *Kept : Local;
    if (!AcquireForClose(IrpContext, Fcb, Held, Kept != nullptr && !MayKeepVolume(Fcb))) return STATUS_PENDING;

    const bool Keep = Kept != nullptr && MayKeepVolume(Fcb);
    const bool ReadOnly = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_CLOSE_NO_ACCESS);
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_CLOSE_NO_ACCESS);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    // A failure undoes what the teardown wrote, but not the counts. The files go before the volume does.
    NtfsRunOnce(IrpContext, nullptr, [&] {
        DropCounts(IrpContext, Close, ReadOnly);
        CommitOrForget(IrpContext);
        return NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
    });
    if (Keep) return STATUS_SUCCESS;

    Held = {};
    if (!IsDismounted(Vcb)) {
        ExReleaseResourceLite(&Vcb->Resource);
        return STATUS_SUCCESS;
    }
    IRP_CONTEXT Deleter;
    NtfsInitializeIrpContext(&Deleter, true);
    Deleter.Vcb = Vcb;
    Deleter.MajorFunction = IRP_MJ_CLOSE;
    NtfsReleaseVcbAndTryDelete(&Deleter, Vcb, IRP_MJ_CLOSE);
    return STATUS_SUCCESS;
}

void NtfsQueueClose(IRP_CONTEXT* IrpContext, bool DelayClose) {
    NtfsDetachFromThread(IrpContext);
    if (DelayClose) IrpContext->QueuedClose.Scb->Fcb->FcbDelayedCloseCount.InterlockedIncrement();
    {
        const SPIN_LOCK_HOLD Hold(&NtfsData.GlobalSpinLock);
        if (DelayClose) {
            NtfsData.DelayedCloseList.InsertTail(IrpContext);
            if (++NtfsData.DelayedCloseCount <= MaxDelayedCloseCount) return;
            NtfsData.DelayedCloseOverLimit = true;
        } else {
            NtfsData.AsyncCloseList.InsertTail(IrpContext);
            ++NtfsData.AsyncCloseCount;
        }
        if (std::exchange(NtfsData.CloseWorkerActive, true)) return;
    }
    ExQueueWorkItem(&NtfsData.CloseWorkItem, CriticalWorkQueue);
}

IRP_CONTEXT* TakeOldest(IRP_CONTEXT_LIST& List, RELAXED<uint32_t>& Count, const VCB* Vcb) {
    for (IRP_CONTEXT* Queued : List) {
        if (Vcb != nullptr && Queued->Vcb != Vcb) continue;
        List.Remove(Queued);
        --Count;
        return Queued;
    }
    return nullptr;
}

// The next close of the volume, or of any volume for null. Only the worker, which gives neither, ends its own turn.
IRP_CONTEXT* NtfsRemoveClose(const VCB* Vcb, bool OneClose) {
    const SPIN_LOCK_HOLD Hold(&NtfsData.GlobalSpinLock);
    if (IRP_CONTEXT* Queued = TakeOldest(NtfsData.AsyncCloseList, NtfsData.AsyncCloseCount, Vcb)) return Queued;

    if (Vcb == nullptr && NtfsData.DelayedCloseCount <= MinDelayedCloseCount) NtfsData.DelayedCloseOverLimit = false;
    IRP_CONTEXT* const Delayed = Vcb != nullptr || NtfsData.DelayedCloseOverLimit
                                     ? TakeOldest(NtfsData.DelayedCloseList, NtfsData.DelayedCloseCount, Vcb)
                                     : nullptr;
    if (Delayed != nullptr) {
        Delayed->QueuedClose.Scb->Fcb->FcbDelayedCloseCount.InterlockedDecrement();
    } else if (Vcb == nullptr && !OneClose) {
        NtfsData.CloseWorkerActive = false;
    }
    return Delayed;
}

// False when the close had to go back to the worker.
bool RunQueuedClose(IRP_CONTEXT* IrpContext, KEPT_VOLUME* Kept) {
    const TOP_LEVEL_SCOPE TopLevel(ForceNested);
    TopLevel.Link(IrpContext);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_IN_FSP);
    if (Kept != nullptr && Kept->Vcb != IrpContext->Vcb) Kept->Release();
    if (NtfsPerformClose(IrpContext, Kept) == STATUS_PENDING) {
        NtfsQueueClose(IrpContext, false);
        return false;
    }
    if (Kept == nullptr || Kept->Vcb == nullptr) return true;

    if (++Kept->Closes > MinDelayedCloseCount) {
        Kept->Release();
    } else if (std::exchange(Kept->Exclusive, false)) {
        ExConvertExclusiveToSharedLite(&Kept->Vcb->Resource);
    }
    return true;
}

void RunQueuedCloses(const VCB* Vcb, bool OneClose) {
    const CRITICAL_REGION Region;
    KEPT_VOLUME Kept;
    while (IRP_CONTEXT* IrpContext = NtfsRemoveClose(Vcb, OneClose)) {
        if (!RunQueuedClose(IrpContext, Vcb == nullptr ? &Kept : nullptr) || (OneClose && Kept.Vcb == nullptr)) break;
    }
    Kept.Release();
}

IRP_CONTEXT* DescribeClose(IRP_CONTEXT* IrpContext, const QUEUED_CLOSE& Close) {
    IrpContext->Vcb = Close.Scb->Vcb;
    IrpContext->MajorFunction = IRP_MJ_CLOSE;
    IrpContext->QueuedClose = Close;
    return IrpContext;
}

// A close that found no pool would be lost, and its file could never be deleted.
IRP_CONTEXT* CreateCloseContext(FILE_OBJECT* FileObject, const DECODED_OPEN& Open) {
    IRP_CONTEXT* IrpContext = NtfsCreateIrpContext(nullptr, /*Wait=*/false, /*MustSucceed=*/true);
    AssignFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_CLOSE_NO_ACCESS,
               !FileObject->WriteAccess && !FileObject->DeleteAccess);
    AssignFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH,
               FlagOn(FileObject->Flags, FO_WRITE_THROUGH) || FlagOn(Open.Vcb->VcbState, VCB_STATE_REMOVABLE_MEDIA));
    return DescribeClose(IrpContext, {Open.Scb, Open.Ccb, Open.TypeOfOpen});
}

bool ShouldDelay(const SCB* Scb) {
    return FlagOn(Scb->ScbState, SCB_STATE_DELAY_CLOSE) && Scb->Fcb->FcbDelayedCloseCount == 0;
}

// Lets the close wait if nothing can be held further up the thread.
bool ShouldRunNow(IRP_CONTEXT* IrpContext, const SCB* Scb) {
    bool RunNow = true;
    if (!NtfsIsTopLevelRequest(IrpContext)) {
        RunNow = ExIsResourceAcquiredExclusiveLite(Scb->Fcb->Resource);
    } else if (PsGetCurrentProcess() == NtfsData.DriverProcess) {
        RunNow = ++DriverProcessCloseCount % DRIVER_PROCESS_CLOSE_PERIOD == 0;
    } else {
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    }
    return RunNow && !ShouldDelay(Scb);
}

}  // namespace

NTSTATUS NtfsDispatchClose(DEVICE_OBJECT* DeviceObject, IRP* Irp) {
    PAGED_CODE();
    if (NtfsIsFileSystemDevice(DeviceObject)) return NtfsCompleteFileSystemDeviceRequest(Irp);
    FILE_OBJECT* const FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    if (Open.TypeOfOpen == UnopenedFileObject) return NtfsFinishRequest(nullptr, Irp, STATUS_SUCCESS);
    if (Open.Ccb != nullptr) SetFlag(Open.Ccb->Flags, CCB_FLAG_CLOSE_STARTED);

    const CRITICAL_REGION Region;
    const TOP_LEVEL_SCOPE TopLevel(JoinTopLevel);
    IRP_CONTEXT* const IrpContext = CreateCloseContext(FileObject, Open);
    TopLevel.Link(IrpContext);

    const NTSTATUS Status = ShouldRunNow(IrpContext, Open.Scb) ? NtfsPerformClose(IrpContext, nullptr) : STATUS_PENDING;
    if (Status == STATUS_PENDING) {
        if (Open.Ccb != nullptr) IrpContext->QueuedClose.NameBuffer = std::exchange(FileObject->FileName, {}).Buffer;
        NtfsQueueClose(IrpContext, ShouldDelay(Open.Scb));
    }
    NtfsFinishRequest(nullptr, Irp, STATUS_SUCCESS);
    return Status;
}

void NtfsProcessQueuedCloses(void* Parameter) { RunQueuedCloses(static_cast<VCB*>(Parameter), false); }

void NtfsProcessOneQueuedClose() { RunQueuedCloses(nullptr, true); }

bool NtfsPostScbClose(IRP_CONTEXT* IrpContext, SCB* Scb, bool DelayClose) {
    IRP_CONTEXT* Close = nullptr;
    NtfsIgnoreFailure(IrpContext, [&] { Close = NtfsCreateIrpContext(nullptr, true); });
    if (Close == nullptr) return false;
    NtfsIncrementCloseCounts(Scb, true, false);
    NtfsQueueClose(DescribeClose(Close, {Scb, nullptr, StreamFileOpen}), DelayClose);
    return true;
}
