// IRP_MJ_SET_INFORMATION: the locks of each class. They are taken in the order volume, paging resource, file. The
// last two belong to the request until it ends or is posted; the volume is always released here.
#include "requests/fileinfo/set.h"

#include <optional>

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "platform/security.h"
#include "requests/fileinfo/basic.h"
#include "requests/fileinfo/link.h"
#include "requests/fileinfo/rename.h"
#include "requests/fileinfo/sizes.h"
#include "requests/fileinfo/target.h"

namespace {

struct SET_REQUEST : DECODED_OPEN {
    IRP* Irp;
    FILE_OBJECT* FileObject;
    FILE_INFORMATION_CLASS Class;
    bool AdvanceOnly;

    bool SetsSize() const { return Class == FileEndOfFileInformation || Class == FileAllocationInformation; }
    bool SetsName() const { return Class == FileRenameInformation || Class == FileLinkInformation; }
};

// Blocks until the oplocks that a new size conflicts with are broken.
NTSTATUS BreakOplocks(IRP_CONTEXT* IrpContext, const SET_REQUEST& Set) {
    if (!Set.SetsSize() || Set.AdvanceOnly || Set.TypeOfOpen != UserFileOpen || !NtfsIsDataScb(Set.Scb) ||
        FlagOn(Set.Fcb->FcbState, FCB_STATE_PAGING_FILE))
        return STATUS_SUCCESS;

    const NTSTATUS Status = FsRtlCheckOplock(&Set.Scb->ScbType.Data.Oplock, Set.Irp, IrpContext, nullptr, nullptr);
    if (Status == STATUS_SUCCESS) NtfsUpdateFastIoState(Set.Scb);
    return Status;
}

// Whether the file's directory entries may show other sizes than the stream has.
bool AreParentSizesStale(const SCB* Scb) {
    const FCB* const Fcb = Scb->Fcb;
    const FAST_MUTEX_HOLD Info(Fcb->FcbMutex);  // the file is not held yet
    const bool Unnamed = FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA);
    if (FlagOn(Fcb->InfoFlags, FCB_INFO_UPDATE_FILE_SIZE) || (Unnamed && Scb->Header.FileSize != Fcb->Info.FileSize))
        return true;

    // A compressed stream's allocation settles only when the last of its data has been written.
    const bool Settled = FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED) && Scb->CleanupCount == 0 &&
                         Scb->Header.ValidDataLength <= Scb->ValidDataOnDisk;
    return Settled && (FlagOn(Fcb->InfoFlags, FCB_INFO_UPDATE_ALLOCATION_SIZE) ||
                       (Unnamed && Scb->TotalAllocated != Fcb->Info.AllocatedLength));
}

// A thread that comes with the paging resource is past the volume in the lock order, and must not wait for it.
NTSTATUS AcquireVcbForEndOfFile(IRP_CONTEXT* IrpContext, const SET_REQUEST& Set, bool* VcbHeld) {
    if (FlagOn(Set.Fcb->FcbState, FCB_STATE_SYSTEM_FILE)) return STATUS_SUCCESS;
    if (Set.AdvanceOnly && !AreParentSizesStale(Set.Scb)) return STATUS_SUCCESS;

    *VcbHeld = ExAcquireResourceSharedLite(&Set.Vcb->Resource, false);
    if (*VcbHeld) return STATUS_SUCCESS;
    if (Set.AdvanceOnly) return STATUS_FILE_LOCK_CONFLICT;

    ERESOURCE* const PagingIo = Set.Scb->Header.PagingIoResource;
    if (PagingIo == nullptr || !ExIsResourceAcquiredExclusiveLite(PagingIo))
        *VcbHeld = NtfsAcquireSharedVcb(IrpContext, Set.Vcb);
    return STATUS_SUCCESS;
}

// The access checks may run in a worker, but are the caller's.
void CaptureSubject(IRP_CONTEXT* IrpContext) {
    if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT)) return;

    auto* const Subject =
        FsRtlAllocatePoolWithTag<SECURITY_SUBJECT_CONTEXT>(PagedPool, sizeof(SECURITY_SUBJECT_CONTEXT), FILE_INFO_TAG);
    SeCaptureSubjectContext(Subject);
    IrpContext->RequestExtension.SubjectContext = Subject;
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT);
}

NTSTATUS AcquireVcb(IRP_CONTEXT* IrpContext, const SET_REQUEST& Set, bool* VcbHeld) {
    if (Set.Class == FileEndOfFileInformation) return AcquireVcbForEndOfFile(IrpContext, Set, VcbHeld);

    if (Set.SetsName()) {
        CaptureSubject(IrpContext);
        if (NtfsIsIndexScb(Set.Scb)) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
        *VcbHeld = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE)
                       ? NtfsAcquireExclusiveVcb(IrpContext, Set.Vcb)
                       : NtfsAcquireSharedVcb(IrpContext, Set.Vcb);
    } else if (Set.Class == FileAllocationInformation || Set.Class == FileBasicInformation ||
               Set.Class == FileDispositionInformation) {
        *VcbHeld = NtfsAcquireSharedVcb(IrpContext, Set.Vcb);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetClass(IRP_CONTEXT* IrpContext, const SET_REQUEST& Set, bool VcbHeld) {
    if (Set.SetsSize() && Set.TypeOfOpen == UserDirectoryOpen) return STATUS_INVALID_PARAMETER;
    if (Set.Ccb == nullptr && !Set.SetsSize() && Set.Class != FilePositionInformation) return STATUS_INVALID_PARAMETER;

    switch (Set.Class) {
        case FileBasicInformation:
            return NtfsSetBasicInfo(IrpContext, Set.FileObject, Set.Irp, Set.Scb, Set.Ccb);
        case FileDispositionInformation:
            return NtfsSetDispositionInfo(IrpContext, Set.FileObject, Set.Irp, Set.Scb, Set.Ccb);
        case FilePositionInformation:
            return NtfsSetPositionInfo(Set.FileObject, Set.Irp);
        case FileRenameInformation:
            return NtfsSetRenameInfo(IrpContext, Set.FileObject, Set.Irp, Set.Vcb, Set.Scb, Set.Ccb);
        case FileLinkInformation:
            return NtfsSetLinkInfo(IrpContext, Set.Irp, Set.Vcb, Set.Scb, Set.Ccb);
        case FileAllocationInformation:
            return NtfsSetAllocationInfo(IrpContext, Set.FileObject, Set.Irp, Set.Scb, Set.Ccb);
        case FileEndOfFileInformation:
            return NtfsSetEndOfFileInfo(IrpContext, Set.FileObject, Set.Irp, Set.Scb, Set.Ccb, VcbHeld);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// After STATUS_PENDING the context and the IRP are a worker's, so the guards here use neither.
NTSTATUS SetUnderLocks(IRP_CONTEXT* IrpContext, const SET_REQUEST& Set) {
    bool VcbHeld = false;
    ScopeExit ReleaseVcb([&] {
        if (VcbHeld) NtfsReleaseVcb(nullptr, Set.Vcb);
    });
    if (const NTSTATUS Status = AcquireVcb(IrpContext, Set, &VcbHeld); Status != STATUS_SUCCESS) return Status;

    std::optional<RESOURCE_HOLD> SharedPagingIo;
    ERESOURCE* const PagingIo = Set.Scb->Header.PagingIoResource;
    if (Set.AdvanceOnly) {
        if (PagingIo != nullptr) SharedPagingIo.emplace(PagingIo, ResourceShared);
        NtfsAcquireEofAdvance(IrpContext, Set.Scb);
    } else if (PagingIo != nullptr && (Set.SetsSize() || Set.SetsName())) {
        NtfsAcquireExclusivePagingIo(IrpContext, Set.Fcb);
    }

    NtfsAcquireExclusiveFcb(IrpContext, Set.Fcb, Set.Scb);
    if (!NtfsIsVolumeMounted(Set.Vcb)) NtfsRaiseStatus(IrpContext, STATUS_FILE_INVALID);

    const NTSTATUS Status = SetClass(IrpContext, Set, VcbHeld);
    if (Status != STATUS_PENDING) NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    return Status;
}

}  // namespace

NTSTATUS NtfsDispatchSetInformation(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformSetInformation, {.MapStatus = NtfsMapFileDeleted});
}

NTSTATUS NtfsPerformSetInformation(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const auto& Parameters = IrpSp->Parameters.SetFile;
    const SET_REQUEST Set{NtfsDecodeFileObject(IrpContext, IrpSp->FileObject), Irp, IrpSp->FileObject,
                          Parameters.FileInformationClass,
                          Parameters.FileInformationClass == FileEndOfFileInformation && Parameters.AdvanceOnly};
    if (Set.TypeOfOpen == UserVolumeOpen || Set.TypeOfOpen == UnopenedFileObject)
        return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    NTSTATUS Status = BreakOplocks(IrpContext, Set);
    if (Status == STATUS_SUCCESS) Status = SetUnderLocks(IrpContext, Set);
    if (Status == STATUS_PENDING) return Status;

    Irp->IoStatus.Information = 0;  // a rename counts oplocks there between its attempts
    return NtfsFinishRequest(IrpContext, Irp, Status);
}
