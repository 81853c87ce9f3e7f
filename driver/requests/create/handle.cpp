// Making and unmaking an open. An open is in every count exactly while it has a CCB.
#include "requests/create/handle.h"

#include "core/filobsup/fileobject.h"
#include "core/ntfsdata/exception.h"
#include "core/strucsup/ccb.h"
#include "core/strucsup/teardown.h"
#include "io/flush.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/load.h"
#include "requests/create/names.h"

namespace {

bool IsNonCached(const FILE_OBJECT* FileObject) { return FlagOn(FileObject->Flags, FO_NO_INTERMEDIATE_BUFFERING); }
bool IsReadOnly(const FILE_OBJECT* FileObject) { return !FileObject->WriteAccess && !FileObject->DeleteAccess; }
bool IsPagingFile(const FCB* Fcb) { return FlagOn(Fcb->FcbState, FCB_STATE_PAGING_FILE); }

NTSTATUS TakeShareAccess(const CREATE_REQUEST& Create, SHARE_MODIFICATION Modification) {
    SHARE_ACCESS* const Share = &Create.Scb->ShareAccess;
    if (Modification == CheckShareAccess)
        return IoCheckShareAccess(Create.GrantedAccess(), Create.ShareAccess(), Create.FileObject, Share, true);

    if (Modification == UpdateShareAccess) {
        IoUpdateShareAccess(Create.FileObject, Share);
    } else {
        IoSetShareAccess(Create.GrantedAccess(), Create.ShareAccess(), Create.FileObject, Share);
    }
    return STATUS_SUCCESS;
}

CCB* MakeCcb(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    uint32_t Flags = Create.CcbFlags;
    if (Create.OpenById) SetFlag(Flags, CCB_FLAG_OPENED_BY_FILE_ID);
    if (Create.DosOnlyComponent) SetFlag(Flags, CCB_FLAG_USE_PARENT_NORMALIZED_NAME);
    if (NtfsDeniesDelete(Create)) SetFlag(Flags, CCB_FLAG_DENY_DELETE_COUNTED);
    if (NtfsMayDelete(Create)) SetFlag(Flags, CCB_FLAG_DELETE_ACCESS_COUNTED);

    UNICODE_STRING Path = Create.FileObject->FileName;
    Path.Length = Create.FullPathNameLength;
    return NtfsCreateCcb(IrpContext, Create.Fcb, Create.IndexedAttribute, Create.Fcb->EaModificationCount, Flags, Path,
                         Create.OpenById ? 0 : NtfsLastComponentOffset(Path.View()));
}

void CountDeletion(FCB* Fcb, const CCB* Ccb, int32_t Change) {
    if (FlagOn(Ccb->Flags, CCB_FLAG_DENY_DELETE_COUNTED)) Fcb->DenyDeleteCount += Change;
    if (FlagOn(Ccb->Flags, CCB_FLAG_DELETE_ACCESS_COUNTED)) Fcb->DeleteAccessCount += Change;
}

void BindOpen(const CREATE_REQUEST& Create, TYPE_OF_OPEN TypeOfOpen) {
    FILE_OBJECT* const FileObject = Create.FileObject;
    SCB* const Scb = Create.Scb;

    if (Create.Lcb != nullptr) NtfsLinkCcbToLcb(Create.Ccb, Create.Lcb);
    CountDeletion(Create.Fcb, Create.Ccb, 1);
    NtfsIncrementCleanupCounts(Scb, Create.Lcb, IsNonCached(FileObject));
    NtfsIncrementCloseCounts(Scb, IsPagingFile(Create.Fcb), IsReadOnly(FileObject));

    if (Create.IsWholeFile() && FlagOn(Create.Fcb->Info.FileAttributes, FILE_ATTRIBUTE_TEMPORARY))
        SetFlag(Scb->ScbState, SCB_STATE_TEMPORARY);
    if (TypeOfOpen != UserDirectoryOpen) FileObject->SectionObjectPointer = &Scb->NonpagedScb->SegmentObject;
    NtfsSetFileObject(FileObject, TypeOfOpen, Scb, Create.Ccb);
}

// Every non-cached transfer would otherwise have to flush and purge its range first.
void DropUnusedCache(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    SCB* const Scb = Create.Scb;
    SECTION_OBJECT_POINTERS* const Sections = &Scb->NonpagedScb->SegmentObject;
    if (Create.AttrTypeCode != $DATA || !NtfsLeavesCacheUnused(Create) || Sections->ImageSectionObject != nullptr ||
        Scb->CompressionUnit != 0 || !MmCanFileBeTruncated(Sections, nullptr)) {
        return;
    }
    if (!FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_IN_FSP))
        NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_POST_ON_RETRY);
    NtfsFlushAndPurgeStream(IrpContext, Scb, Create.ParentScb);
}

}  // namespace

bool NtfsLeavesCacheUnused(const CREATE_REQUEST& Create) {
    const SCB* const Scb = Create.Scb;
    return IsNonCached(Create.FileObject) && Scb->CleanupCount == Scb->NonCachedCleanupCount &&
           Scb->NonpagedScb->SegmentObject.DataSectionObject != nullptr;
}

NTSTATUS NtfsCheckStreamOpenable(const CREATE_REQUEST& Create) {
    const SCB* const Scb = Create.Scb;
    if (FlagOn(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE)) return STATUS_DELETE_PENDING;
    if (!Create.HasOption(FILE_RESERVE_OPFILTER)) return STATUS_SUCCESS;

    if (!NtfsIsDataScb(Scb)) return STATUS_INVALID_PARAMETER;
    const bool Unobtrusive = Scb->CleanupCount == 0 && !FlagOn(Create.OriginalDesired, ~FILE_READ_ATTRIBUTES) &&
                             Create.ShareAccess() == FILE_SHARE_VALID_FLAGS;
    return Unobtrusive ? STATUS_SUCCESS : STATUS_OPLOCK_NOT_GRANTED;
}

NTSTATUS NtfsOpenAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SHARE_MODIFICATION ShareModificationType,
                           TYPE_OF_OPEN TypeOfOpen) {
    SCB* const Scb = NtfsGetCreateScb(IrpContext, Create);
    NTSTATUS Status = NtfsCheckStreamOpenable(Create);
    if (!NT_SUCCESS(Status) || Create.NetworkInformation != nullptr) return Status;

    Status = TakeShareAccess(Create, ShareModificationType);
    if (!NT_SUCCESS(Status)) return Status;
    ScopeExit Unshare([&] { IoRemoveShareAccess(Create.FileObject, &Scb->ShareAccess); });

    if (Create.FileObject->WriteAccess) Status = NtfsChargeCompressionReservation(Scb);
    if (!NT_SUCCESS(Status)) return Status;
    Create.Ccb = MakeCcb(IrpContext, Create);
    Unshare.Dismiss();

    BindOpen(Create, TypeOfOpen);
    DropUnusedCache(IrpContext, Create);
    return STATUS_SUCCESS;
}

void NtfsUndoFailedOpen(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.Ccb == nullptr) return;
    FILE_OBJECT* const FileObject = Create.FileObject;
    SCB* const Scb = Create.Scb;
    CREATE_RECORDS_HOLD Records(Create);

    FileObject->FsContext = nullptr;
    FileObject->FsContext2 = nullptr;
    FileObject->SectionObjectPointer = nullptr;
    ClearFlag(FileObject->Flags, FO_CACHE_SUPPORTED | FO_TEMPORARY_FILE | FO_FILE_MODIFIED | FO_FILE_FAST_IO_READ);

    IoRemoveShareAccess(FileObject, &Scb->ShareAccess);
    CountDeletion(Create.Fcb, Create.Ccb, -1);
    NtfsDeleteCcb(IrpContext, Create.Fcb, &Create.Ccb);
    NtfsDecrementCleanupCounts(Scb, Create.Lcb, IsNonCached(FileObject));
    NtfsDecrementCloseCounts(IrpContext, Scb, Create.Lcb, IsPagingFile(Create.Fcb), IsReadOnly(FileObject), true);
}

void NtfsPrepareStreamForIo(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    if (!FlagOn(Create.Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsLoadScbFromAttribute(IrpContext, Create.Scb);
    if (!Create.HasOption(FILE_NO_INTERMEDIATE_BUFFERING)) SetFlag(Create.FileObject->Flags, FO_CACHE_SUPPORTED);
}

void NtfsMapPagingFile(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (!IsPagingFile(Scb->Fcb) || Scb->Header.AllocationSize == 0 ||
        FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT))
        return;

    const VCN LastVcn = ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize) - 1;
    NtfsPreloadAllocation(IrpContext, Scb, 0, LastVcn);

    VCN MappedVcn;
    LCN MappedLcn;
    if (!NtfsLookupLastMcbEntry(&Scb->Mcb, &MappedVcn, &MappedLcn) || MappedVcn != LastVcn)
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
}

NTSTATUS NtfsReserveFilterOplock(const CREATE_REQUEST& Create) {
    if (!Create.HasOption(FILE_RESERVE_OPFILTER) || Create.Ccb == nullptr) return STATUS_SUCCESS;

    const NTSTATUS Status = FsRtlOplockFsctrl(&Create.Scb->ScbType.Data.Oplock, Create.Irp, 1);
    NtfsUpdateFastIoState(Create.Scb);
    return Status;
}
