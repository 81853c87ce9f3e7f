// Top-level contexts, IRP contexts and completion.
//
// A thread's top-level context never names an IRP_CONTEXT that has been freed or handed to another thread: requests
// can still arrive in the thread then, from a completion routine or a last dereference.
#include "core/ntfsdata/context.h"

#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "logging/logsup/commit.h"
#include "ondisk/bitmpsup/freedrecords.h"
#include "platform/raise.h"
#include "platform/security.h"

namespace {

constexpr uint32_t TOP_LEVEL_SIGNATURE = PoolTag("NTFS");

constexpr uint32_t FLAGS_KEPT_FOR_RETRY = IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_WRITE_THROUGH |
                                          IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT | IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT |
                                          IRP_CONTEXT_FLAG_IN_FSP | IRP_CONTEXT_FLAG_TEARING_DOWN |
                                          IRP_CONTEXT_FLAG_VCB_EXCLUSIVE | IRP_CONTEXT_FLAG_FROM_HOT_FIX |
                                          IRP_CONTEXT_FLAG_VOLUME_OPEN | IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE;

// The value may be anybody's, so it is followed only if it points into this thread's stack.
TOP_LEVEL_CONTEXT* AsOwnContext(void* Value) {
    const auto Address = reinterpret_cast<uintptr_t>(Value);
    if (Address <= FSRTL_MAX_TOP_LEVEL_IRP_FLAG || !IsAligned(Address, alignof(TOP_LEVEL_CONTEXT))) return nullptr;

    uintptr_t Low, High;
    IoGetStackLimits(&Low, &High);
    if (Address < Low || Address > High - sizeof(TOP_LEVEL_CONTEXT)) return nullptr;

    auto* const Context = static_cast<TOP_LEVEL_CONTEXT*>(Value);
    return Context->Signature == TOP_LEVEL_SIGNATURE ? Context : nullptr;
}

// The cache, the page writer or a fast-I/O routine is outermost, and may hold resources.
bool IsSystemMarker(void* Value) {
    return Value != nullptr && reinterpret_cast<uintptr_t>(Value) <= FSRTL_MAX_TOP_LEVEL_IRP_FLAG;
}

IRP_CONTEXT* AllocateIrpContext(bool MustSucceed) {
    LOOKASIDE_LIST* const List = &NtfsIrpContextLookasideList;
    const auto Allocate = [=] { return static_cast<IRP_CONTEXT*>(ExAllocateFromLookasideList(List)); };
    if (!MustSucceed) return Allocate();
    return TryExcept(Allocate, HandleExpected, [=](NTSTATUS) {
        return FsRtlAllocatePoolWithTag<IRP_CONTEXT>(NonPagedPoolMustSucceed, sizeof(IRP_CONTEXT), List->Tag);
    });
}

void FreeIrpContext(IRP_CONTEXT* IrpContext) {
    const auto& Extension = IrpContext->RequestExtension;
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT)) {
        if (Extension.IoContext != nullptr) ExFreeToLookasideList(&NtfsIoContextLookasideList, Extension.IoContext);
    } else if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT) &&
               Extension.SubjectContext != nullptr) {
        SeReleaseSubjectContext(Extension.SubjectContext);
        ExFreePool(Extension.SubjectContext);
    }
    NtfsDetachFromThread(IrpContext);
    ExFreeToLookasideList(&NtfsIrpContextLookasideList, IrpContext);
}

}  // namespace

TOP_LEVEL_CONTEXT* NtfsGetTopLevelContext() { return AsOwnContext(IoGetTopLevelIrp()); }

TOP_LEVEL_CONTEXT* NtfsInitializeTopLevelContext(TOP_LEVEL_CONTEXT* NewContext, bool ForceTopLevel, bool SetTopLevel) {
    void* const Previous = IoGetTopLevelIrp();
    TOP_LEVEL_CONTEXT* const Outer = AsOwnContext(Previous);

    bool IsTopLevel = !IsSystemMarker(Previous);
    if (ForceTopLevel) {
        IsTopLevel = SetTopLevel;
    } else if (Outer != nullptr) {
        // With the outer request gone there is nothing to join, but its routine may still hold something.
        const IRP_CONTEXT* const OuterRequest = Outer->TopLevelIrpContext;
        IsTopLevel = OuterRequest != nullptr;
        if (IsTopLevel && !FlagOn(OuterRequest->Flags, IRP_CONTEXT_FLAG_SELF_REQUEST)) return Outer;
    }

    *NewContext = {.IsTopLevel = IsTopLevel, .Signature = TOP_LEVEL_SIGNATURE, .PreviousTopLevel = Previous};
    if (Outer != nullptr) {
        NewContext->NestedInNtfs = true;
        NewContext->StackOverflowRead = Outer->StackOverflowRead;
        NewContext->HotFixVbo = Outer->HotFixVbo;
        NewContext->HotFixScb = Outer->HotFixScb;
    }
    IoSetTopLevelIrp(NewContext);
    return NewContext;
}

void NtfsRestoreTopLevelContext(TOP_LEVEL_CONTEXT* Installed) {
    Installed->Signature = 0;
    IoSetTopLevelIrp(Installed->PreviousTopLevel);
}

bool NtfsIsTopLevelRequest(const IRP_CONTEXT* IrpContext) {
    const TOP_LEVEL_CONTEXT* const Context = NtfsGetTopLevelContext();
    return Context != nullptr && Context->IsTopLevel && IrpContext->TopLevelIrpContext == IrpContext;
}

void NtfsDetachFromThread(IRP_CONTEXT* IrpContext) {
    IrpContext->TopLevelIrpContext = IrpContext;
    TOP_LEVEL_CONTEXT* const Context = NtfsGetTopLevelContext();
    if (Context != nullptr && Context->TopLevelIrpContext == IrpContext) Context->TopLevelIrpContext = nullptr;
}

void NtfsInitializeIrpContext(IRP_CONTEXT* IrpContext, bool Wait) {
    RtlZeroMemory(IrpContext, sizeof(IRP_CONTEXT));
    IrpContext->NodeTypeCode = NTFS_NTC_IRP_CONTEXT;
    IrpContext->NodeByteSize = sizeof(IRP_CONTEXT);
    IrpContext->Flags = Wait ? IRP_CONTEXT_FLAG_WAIT : 0;
    IrpContext->TopLevelIrpContext = IrpContext;
    IrpContext->ExclusiveFcbQueue.Initialize();
    IrpContext->DeallocatedRecordsQueue.Initialize();
    IrpContext->SnapshotQueue.Initialize();
}

IRP_CONTEXT* NtfsCreateIrpContext(IRP* Irp, bool Wait, bool MustSucceed) {
    const IO_STACK_LOCATION* const IrpSp = Irp != nullptr ? IoGetCurrentIrpStackLocation(Irp) : nullptr;
    const bool ForVolume = IrpSp != nullptr && !NtfsIsFileSystemDevice(IrpSp->DeviceObject);
    const FILE_OBJECT* const FileObject = IrpSp != nullptr ? IrpSp->FileObject : nullptr;
    if (FileObject != nullptr && !ForVolume) ExRaiseStatus(STATUS_INVALID_DEVICE_REQUEST);

    IRP_CONTEXT* const IrpContext = AllocateIrpContext(MustSucceed);
    NtfsInitializeIrpContext(IrpContext, Wait);
    if (IrpSp == nullptr) return IrpContext;

    IrpContext->RequestIrp = Irp;
    IrpContext->MajorFunction = IrpSp->MajorFunction;
    IrpContext->MinorFunction = IrpSp->MinorFunction;
    if (ForVolume) IrpContext->Vcb = &NtfsVolumeDevice(IrpSp->DeviceObject)->Vcb;
    if (FileObject != nullptr) {
        IrpContext->FileObjectDevice = FileObject->DeviceObject;
        if (FlagOn(FileObject->Flags, FO_WRITE_THROUGH) || FlagOn(IrpContext->Vcb->VcbState, VCB_STATE_REMOVABLE_MEDIA))
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH);
    }
    return IrpContext;
}

void NtfsReleaseRequestResources(IRP_CONTEXT* IrpContext) {
    ASSERT(IrpContext->TransactionId == 0);
    IrpContext->TransactionId = 0;

    // These two reach into streams, so they go while the files are still held.
    if (!IrpContext->DeallocatedRecordsQueue.IsEmpty()) NtfsFreeDeallocatedRecordLists(IrpContext);
    NtfsFreeSnapshotsForFcb(IrpContext, nullptr);

    NtfsReleasePagingExclusive(IrpContext);
    NtfsReleaseSharedResources(IrpContext);
    while (FCB* const Fcb = IrpContext->ExclusiveFcbQueue.First()) NtfsReleaseFcb(IrpContext, Fcb);
}

void NtfsCleanupIrpContext(IRP_CONTEXT** IrpContext) {
    IRP_CONTEXT* const Context = *IrpContext;
    NtfsReleaseRequestResources(Context);

    if (FlagOn(Context->Flags, IRP_CONTEXT_FLAG_KEEP_CONTEXT)) {
        Context->Flags &= FLAGS_KEPT_FOR_RETRY;
        Context->FreedClusters = 0;
        Context->FreeClusterDelta = 0;
        return;
    }
    FreeIrpContext(Context);
    *IrpContext = nullptr;
}

void NtfsCompleteRequest(IRP_CONTEXT** IrpContext, IRP** Irp, NTSTATUS Status) {
    if (IRP_CONTEXT* const Context = IrpContext != nullptr ? *IrpContext : nullptr) {
        if (Context->TransactionId != 0) NtfsCommitCurrentTransaction(Context);
        Context->ExceptionStatus = Status;

        // Only a failure is passed up: a success must not replace a STATUS_REPARSE that the outer request is raising.
        NTSTATUS& TopLevelStatus = Context->TopLevelIrpContext->ExceptionStatus;
        if (!NT_SUCCESS(Status) && NT_SUCCESS(TopLevelStatus)) TopLevelStatus = Status;
        NtfsCleanupIrpContext(IrpContext);
    }

    if (IRP* const Request = Irp != nullptr ? std::exchange(*Irp, nullptr) : nullptr) {
        if (NT_ERROR(Status) && FlagOn(Request->Flags, IRP_INPUT_OPERATION)) Request->IoStatus.Information = 0;
        Request->IoStatus.Status = Status;
        IoCompleteRequest(Request, IO_DISK_INCREMENT);
    }
}

NTSTATUS NtfsCompleteFileSystemDeviceRequest(IRP* Irp) {
    Irp->IoStatus.Information = FILE_OPENED;
    return NtfsFinishRequest(nullptr, Irp, STATUS_SUCCESS);
}
