// Oplocks: promises to a handle that it will hear before anyone else touches its stream.
//
// A stream has no oplock, any number of level 2 oplocks, or one exclusive oplock (level 1, batch or filter). Each is
// held as a pending IRP, whose completion announces the break. A level 2 break is over at once. An exclusive one lasts
// until the owner acknowledges it or closes, and only during it are there waiters.
//
// One lock serves all streams. A waiter gives up its hold on the stream in its post routine, after which the OPLOCK
// may be freed at any time, so the lock that settles who resumes the waiter cannot be part of it. Streams without
// oplocks never take it.
#include <mutex>

#include "fsrtl/pending.h"
#include "platform/fsrtl.h"

enum class OPLOCK_KIND : uint8_t { None, LevelTwo, LevelOne, Batch, Filter };

enum class OPLOCK_PHASE : uint8_t {
    Granted,
    Reserved,  // a filter oplock that was asked for by an open, and has no IRP yet
    BreakingToTwo,
    BreakingToTwoThenNone,  // the owner was offered level 2, which it can no longer have
    BreakingToNone,
    ClosePending,
};

namespace {

using KIND = OPLOCK_KIND;
using PHASE = OPLOCK_PHASE;

enum class BREAK { Nothing, ToTwo, ToNone };

constexpr uint8_t SUMMARY_ANY = 0x1;
constexpr uint8_t SUMMARY_BATCH = 0x2;
constexpr uint8_t SUMMARY_NO_FAST_IO = 0x4;

constexpr ACCESS_MASK ATTRIBUTE_ACCESS = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK READER_ACCESS = ATTRIBUTE_ACCESS | FILE_READ_DATA | FILE_READ_EA | FILE_EXECUTE | READ_CONTROL;
constexpr uint32_t DISPOSITION_SHIFT = 24;

// What a waiting IRP keeps in its driver context.
enum WAITER_SLOT { SlotRoutine = 1, SlotContext, SlotPosting };

constinit std::mutex OplockMutex;

bool IsExclusive(const OPLOCK* Oplock) { return Oplock->Kind > KIND::LevelTwo; }
bool IsBatch(const OPLOCK* Oplock) { return Oplock->Kind == KIND::Batch || Oplock->Kind == KIND::Filter; }
bool IsBreaking(const OPLOCK* Oplock) { return Oplock->Phase > PHASE::Reserved; }
bool IsOwnedBy(const OPLOCK* Oplock, const IRP* Irp) {
    return IsExclusive(Oplock) && Oplock->Owner == FileObjectOf(Irp);
}

void SetState(OPLOCK* Oplock, KIND Kind, PHASE Phase = PHASE::Granted, FILE_OBJECT* Owner = nullptr) {
    Oplock->Kind = Kind;
    Oplock->Phase = Phase;
    Oplock->Owner = Owner;
    // A fast write would not break level 2 oplocks, and a fast transfer would not wait for a break.
    uint8_t Summary = 0;
    AssignFlag(Summary, SUMMARY_ANY, Kind != KIND::None);
    AssignFlag(Summary, SUMMARY_BATCH, IsBatch(Oplock));
    AssignFlag(Summary, SUMMARY_NO_FAST_IO, Kind == KIND::LevelTwo || IsBreaking(Oplock));
    Oplock->Summary.Publish(Summary);
}

void SetPhase(OPLOCK* Oplock, PHASE Phase) { SetState(Oplock, Oplock->Kind, Phase, Oplock->Owner); }

void*& Slot(IRP* Irp, WAITER_SLOT Which) { return Irp->Tail.Overlay.DriverContext[Which]; }

void ResumeWaiter(IRP* Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    reinterpret_cast<OPLOCK_WAIT_COMPLETE_ROUTINE>(Slot(Irp, SlotRoutine))(Slot(Irp, SlotContext), Irp);
}

// Holds the lock. What is put on its lists is completed or resumed once the lock has been released.
class OPLOCK_CHANGE : NOT_COPYABLE {
public:
    OPLOCK_CHANGE() {
        Resumed.Initialize();
        OplockMutex.lock();
    }
    ~OPLOCK_CHANGE() {
        OplockMutex.unlock();
        while (IRP* Irp = Resumed.RemoveHead()) ResumeWaiter(Irp, STATUS_SUCCESS);
    }

    COMPLETION_BATCH Completions;
    IRP_LIST Resumed;
};

// ---- Grants

// An IRP that is still queued is one whose OPLOCK still exists.
void CancelGrant(DEVICE_OBJECT*, IRP* Irp) {
    auto* Oplock = BeginCancel<OPLOCK>(Irp);
    OPLOCK_CHANGE Change;
    if (IsQueued(Irp)) {
        IRP_LIST::Remove(Irp);
        if (Oplock->Grants.IsEmpty()) SetState(Oplock, KIND::None);
    }
    Change.Completions.Add(Irp, STATUS_CANCELLED);
}

NTSTATUS Grant(OPLOCK_CHANGE& Change, OPLOCK* Oplock, IRP* Irp, KIND Kind) {
    if (!KeepIrp(Oplock->Grants, Irp, CancelGrant, Oplock)) return Change.Completions.Add(Irp, STATUS_CANCELLED);
    SetState(Oplock, Kind, PHASE::Granted, Kind == KIND::LevelTwo ? nullptr : FileObjectOf(Irp));
    return STATUS_PENDING;
}

// Tells one handle, or with null all, that its oplock is broken. False when there was nobody to tell.
bool AnnounceBreak(OPLOCK_CHANGE& Change, OPLOCK* Oplock, const FILE_OBJECT* Holder, uintptr_t BrokenTo) {
    bool Told = false;
    for (IRP* Irp : Oplock->Grants) {
        if ((Holder != nullptr && FileObjectOf(Irp) != Holder) || !ClaimIrp(Irp)) continue;
        Change.Completions.Add(Irp, STATUS_SUCCESS, BrokenTo);
        Told = true;
    }
    return Told;
}

void ReleaseWaiters(OPLOCK_CHANGE& Change, OPLOCK* Oplock) {
    for (IRP* Irp : Oplock->Waiters) {
        if (Slot(Irp, SlotPosting) != nullptr) {
            IRP_LIST::Remove(Irp);  // its own thread notices, once the post routine has returned
        } else if (ClaimIrp(Irp)) {
            Change.Resumed.InsertTail(Irp);
        }
    }
}

void EndOplocks(OPLOCK_CHANGE& Change, OPLOCK* Oplock) {
    AnnounceBreak(Change, Oplock, nullptr, FILE_OPLOCK_BROKEN_TO_NONE);
    ReleaseWaiters(Change, Oplock);
    SetState(Oplock, KIND::None);
}

// ---- Waiters

void WithdrawWaiter(IRP* Irp) {
    const std::lock_guard Hold(OplockMutex);
    if (IsQueued(Irp)) IRP_LIST::Remove(Irp);
}

void CancelWaiter(DEVICE_OBJECT*, IRP* Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    WithdrawWaiter(Irp);
    ResumeWaiter(Irp, STATUS_CANCELLED);
}

// Takes the IRP's place in the queue. Nobody else resumes it before HandOverWaiter.
void QueueWaiter(OPLOCK* Oplock, IRP* Irp) {
    Slot(Irp, SlotPosting) = Irp;
    Oplock->Waiters.InsertTail(Irp);
}

void HandOverWaiter(IRP* Irp, OPLOCK_WAIT_COMPLETE_ROUTINE Routine, void* Context) {
    NTSTATUS Status = STATUS_SUCCESS;
    {
        const std::lock_guard Hold(OplockMutex);
        Slot(Irp, SlotRoutine) = reinterpret_cast<void*>(Routine);
        Slot(Irp, SlotContext) = Context;
        Slot(Irp, SlotPosting) = nullptr;
        if (IsQueued(Irp)) {
            if (MakeCancellable(Irp, CancelWaiter)) return;
            IRP_LIST::Remove(Irp);
            Status = STATUS_CANCELLED;
        }
    }
    ResumeWaiter(Irp, Status);
}

NTSTATUS BlockUntilBroken(IRP* Irp) {
    KEVENT Resumed;
    KeInitializeEvent(&Resumed, NotificationEvent, false);
    HandOverWaiter(
        Irp, [](void* Event, IRP*) { KeSetEvent(static_cast<KEVENT*>(Event)); }, &Resumed);
    KeWaitForSingleObject(&Resumed);
    return Irp->IoStatus.Status;
}

NTSTATUS PendUntilBroken(IRP* Irp, void* Context, OPLOCK_WAIT_COMPLETE_ROUTINE Complete, OPLOCK_PREPOST_ROUTINE Post) {
    ScopeExit Withdraw([&] { WithdrawWaiter(Irp); });
    if (Post != nullptr) Post(Context, Irp);
    Withdraw.Dismiss();
    IoMarkIrpPending(Irp);
    HandOverWaiter(Irp, Complete, Context);
    return STATUS_PENDING;
}

// ---- Breaks

BREAK BreakForCreate(const OPLOCK* Oplock, const IO_STACK_LOCATION* IrpSp) {
    const auto& Create = IrpSp->Parameters.Create;
    const uint32_t Disposition = Create.Options >> DISPOSITION_SHIFT;
    const ACCESS_MASK Access = Create.SecurityContext->DesiredAccess;

    if (Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE || Disposition == FILE_OVERWRITE_IF ||
        FlagOn(Create.Options, FILE_RESERVE_OPFILTER)) {
        return BREAK::ToNone;
    }
    if (!FlagOn(Access, ~ATTRIBUTE_ACCESS)) return BREAK::Nothing;
    if (Oplock->Kind != KIND::Filter) return BREAK::ToTwo;
    // A filter is a reader that steps aside only for those whom it would be in the way of.
    const bool CanCoexist = !FlagOn(Access, ~READER_ACCESS) && FlagOn(Create.ShareAccess, FILE_SHARE_READ);
    return CanCoexist ? BREAK::Nothing : BREAK::ToNone;
}

BREAK BreakForSetInformation(const OPLOCK* Oplock, const IO_STACK_LOCATION* IrpSp) {
    switch (IrpSp->Parameters.SetFile.FileInformationClass) {
        case FileEndOfFileInformation:
            return IrpSp->Parameters.SetFile.AdvanceOnly ? BREAK::Nothing : BREAK::ToNone;
        case FileAllocationInformation:
            return BREAK::ToNone;
        case FileRenameInformation:
        case FileLinkInformation:
            return IsBatch(Oplock) ? BREAK::ToNone : BREAK::Nothing;
        default:
            return BREAK::Nothing;
    }
}

BREAK BreakFor(const OPLOCK* Oplock, const IRP* Irp) {
    if (IsOwnedBy(Oplock, Irp) || FlagOn(Irp->Flags, IRP_PAGING_IO)) return BREAK::Nothing;
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    switch (IrpSp->MajorFunction) {
        case IRP_MJ_CREATE:
            return BreakForCreate(Oplock, IrpSp);
        case IRP_MJ_READ:
            return Oplock->Kind == KIND::Filter ? BREAK::Nothing : BREAK::ToTwo;
        case IRP_MJ_LOCK_CONTROL:
            return Oplock->Kind == KIND::Filter ? BREAK::Nothing : BREAK::ToNone;
        case IRP_MJ_WRITE:
            return BREAK::ToNone;
        case IRP_MJ_SET_INFORMATION:
            return BreakForSetInformation(Oplock, IrpSp);
        default:
            return BREAK::Nothing;
    }
}

// Starts or deepens a break. True when it lasts until the owner answers.
bool StartBreak(OPLOCK_CHANGE& Change, OPLOCK* Oplock, BREAK Break) {
    if (Break == BREAK::Nothing) return false;
    const bool ToNone = Break == BREAK::ToNone;

    if (!IsExclusive(Oplock)) {
        if (ToNone) EndOplocks(Change, Oplock);
    } else if (IsBreaking(Oplock)) {
        if (ToNone && Oplock->Phase == PHASE::BreakingToTwo) SetPhase(Oplock, PHASE::BreakingToTwoThenNone);
    } else if (AnnounceBreak(Change, Oplock, nullptr,
                             ToNone ? FILE_OPLOCK_BROKEN_TO_NONE : FILE_OPLOCK_BROKEN_TO_LEVEL_2)) {
        SetPhase(Oplock, ToNone ? PHASE::BreakingToNone : PHASE::BreakingToTwo);
    } else {
        // A mere reservation, or a grant that is being cancelled: no answer would ever come.
        EndOplocks(Change, Oplock);
    }
    return IsBreaking(Oplock);
}

void CleanUpHandle(OPLOCK_CHANGE& Change, OPLOCK* Oplock, const IRP* Irp) {
    if (Oplock->Kind == KIND::LevelTwo) {
        AnnounceBreak(Change, Oplock, FileObjectOf(Irp), FILE_OPLOCK_BROKEN_TO_NONE);
        if (Oplock->Grants.IsEmpty()) SetState(Oplock, KIND::None);
    } else if (IsOwnedBy(Oplock, Irp)) {
        EndOplocks(Change, Oplock);
    }
}

// ---- Control codes

// A grant pends for as long as it lasts, which a synchronous handle could not survive.
bool CanHoldOplock(const IRP* Irp) {
    return !IoIsOperationSynchronous(Irp) && !FlagOn(FileObjectOf(Irp)->Flags, FO_CLEANUP_COMPLETE);
}

// The stream's only handle may trade in its level 2 oplocks; a reservation that is not its own was left behind by an
// open that failed.
bool ClearForExclusive(OPLOCK_CHANGE& Change, OPLOCK* Oplock, uint32_t OpenCount) {
    if (OpenCount != 1 || (IsExclusive(Oplock) && Oplock->Phase != PHASE::Reserved)) return false;
    EndOplocks(Change, Oplock);
    return true;
}

NTSTATUS RequestExclusive(OPLOCK* Oplock, IRP* Irp, KIND Kind, uint32_t OpenCount) {
    OPLOCK_CHANGE Change;
    const bool Reserved = Kind == KIND::Filter && IsOwnedBy(Oplock, Irp) && Oplock->Phase == PHASE::Reserved;
    if (CanHoldOplock(Irp) && (Reserved || ClearForExclusive(Change, Oplock, OpenCount))) {
        return Grant(Change, Oplock, Irp, Kind);
    }
    return Change.Completions.Add(Irp, STATUS_OPLOCK_NOT_GRANTED);
}

NTSTATUS RequestLevelTwo(OPLOCK* Oplock, IRP* Irp, bool HasByteRangeLocks) {
    OPLOCK_CHANGE Change;
    if (CanHoldOplock(Irp) && !HasByteRangeLocks && !IsExclusive(Oplock)) {
        return Grant(Change, Oplock, Irp, KIND::LevelTwo);
    }
    return Change.Completions.Add(Irp, STATUS_OPLOCK_NOT_GRANTED);
}

NTSTATUS ReserveFilter(OPLOCK* Oplock, const IRP* Irp, uint32_t OpenCount) {
    OPLOCK_CHANGE Change;
    if (!ClearForExclusive(Change, Oplock, OpenCount)) return STATUS_OPLOCK_NOT_GRANTED;
    SetState(Oplock, KIND::Filter, PHASE::Reserved, FileObjectOf(Irp));
    return STATUS_SUCCESS;
}

NTSTATUS Acknowledge(OPLOCK* Oplock, IRP* Irp, uint32_t Code) {
    OPLOCK_CHANGE Change;
    const PHASE Phase = Oplock->Phase;
    if (!IsOwnedBy(Oplock, Irp) || !IsBreaking(Oplock) || Phase == PHASE::ClosePending) {
        return Change.Completions.Add(Irp, STATUS_INVALID_OPLOCK_PROTOCOL);
    }
    if (Code == FSCTL_OPBATCH_ACK_CLOSE_PENDING && IsBatch(Oplock)) {
        SetPhase(Oplock, PHASE::ClosePending);
        return Change.Completions.Add(Irp, STATUS_SUCCESS);
    }

    if (Code == FSCTL_OPLOCK_BREAK_ACKNOWLEDGE && Phase == PHASE::BreakingToTwo) {
        // Straight to level 2: a writer that saw no oplock in between would not break it.
        ReleaseWaiters(Change, Oplock);
        const NTSTATUS Status = Grant(Change, Oplock, Irp, KIND::LevelTwo);
        if (Status != STATUS_PENDING) SetState(Oplock, KIND::None);
        return Status;
    }
    EndOplocks(Change, Oplock);
    return Change.Completions.Add(Irp, STATUS_SUCCESS, FILE_OPLOCK_BROKEN_TO_NONE);
}

NTSTATUS NotifyWhenBroken(OPLOCK* Oplock, IRP* Irp) {
    {
        OPLOCK_CHANGE Change;
        if (!IsBreaking(Oplock)) return Change.Completions.Add(Irp, STATUS_SUCCESS);
        QueueWaiter(Oplock, Irp);
    }
    return PendUntilBroken(
        Irp, nullptr, [](void*, IRP* Waiter) { IoCompleteRequest(Waiter); }, nullptr);
}

}  // namespace

void FsRtlInitializeOplock(OPLOCK* Oplock) {
    SetState(Oplock, KIND::None);
    Oplock->Grants.Initialize();
    Oplock->Waiters.Initialize();
}

void FsRtlUninitializeOplock(OPLOCK* Oplock) {
    if (!FlagOn(Oplock->Summary.Acquire(), SUMMARY_ANY)) return;
    OPLOCK_CHANGE Change;
    EndOplocks(Change, Oplock);
}

NTSTATUS FsRtlOplockFsctrl(OPLOCK* Oplock, IRP* Irp, uint32_t OpenCount) {
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    if (IrpSp->MajorFunction == IRP_MJ_CREATE) return ReserveFilter(Oplock, Irp, OpenCount);

    switch (const uint32_t Code = IrpSp->Parameters.FileSystemControl.FsControlCode) {
        case FSCTL_REQUEST_OPLOCK_LEVEL_1:
            return RequestExclusive(Oplock, Irp, KIND::LevelOne, OpenCount);
        case FSCTL_REQUEST_BATCH_OPLOCK:
            return RequestExclusive(Oplock, Irp, KIND::Batch, OpenCount);
        case FSCTL_REQUEST_FILTER_OPLOCK:
            return RequestExclusive(Oplock, Irp, KIND::Filter, OpenCount);
        case FSCTL_REQUEST_OPLOCK_LEVEL_2:
            return RequestLevelTwo(Oplock, Irp, OpenCount != 0);
        case FSCTL_OPLOCK_BREAK_ACKNOWLEDGE:
        case FSCTL_OPLOCK_BREAK_ACK_NO_2:
        case FSCTL_OPBATCH_ACK_CLOSE_PENDING:
            return Acknowledge(Oplock, Irp, Code);
        case FSCTL_OPLOCK_BREAK_NOTIFY:
            return NotifyWhenBroken(Oplock, Irp);
        default:
            return CompleteIrp(Irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS FsRtlCheckOplock(OPLOCK* Oplock, IRP* Irp, void* Context, OPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          OPLOCK_PREPOST_ROUTINE PostIrpRoutine) {
    if (!FlagOn(Oplock->Summary.Acquire(), SUMMARY_ANY)) return STATUS_SUCCESS;
    {
        OPLOCK_CHANGE Change;
        const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
        if (IrpSp->MajorFunction == IRP_MJ_CLEANUP) CleanUpHandle(Change, Oplock, Irp);
        if (!StartBreak(Change, Oplock, BreakFor(Oplock, Irp))) return STATUS_SUCCESS;
        if (IrpSp->MajorFunction == IRP_MJ_CREATE &&
            FlagOn(IrpSp->Parameters.Create.Options, FILE_COMPLETE_IF_OPLOCKED)) {
            return STATUS_OPLOCK_BREAK_IN_PROGRESS;
        }
        QueueWaiter(Oplock, Irp);
    }
    return CompletionRoutine == nullptr ? BlockUntilBroken(Irp)
                                        : PendUntilBroken(Irp, Context, CompletionRoutine, PostIrpRoutine);
}

bool FsRtlOplockIsFastIoPossible(const OPLOCK* Oplock) { return !FlagOn(Oplock->Summary, SUMMARY_NO_FAST_IO); }

bool FsRtlCurrentBatchOplock(const OPLOCK* Oplock) { return FlagOn(Oplock->Summary, SUMMARY_BATCH); }
