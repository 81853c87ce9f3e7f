// Times, attributes, delete disposition and position. A time that a caller sets on a handle is not stamped over by
// anything done through that handle.
#include "requests/fileinfo/basic.h"

#include <algorithm>

#include "core/filobsup/fileobject.h"
#include "logging/logsup/commit.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/layout/attribute.h"
#include "platform/fileinfo.h"
#include "platform/security.h"
#include "requests/fileinfo/parents.h"
#include "requests/unlink.h"

namespace {

constexpr uint32_t SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr uint32_t KEPT_ATTRIBUTES = DUP_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY;

void NoteChange(FCB* Fcb, uint32_t InfoFlag) {
    SetFlag(Fcb->InfoFlags, InfoFlag);
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

bool AttributesSuit(const SCB* Scb, uint32_t Attributes) {
    if (Scb->AttributeTypeCode == $DATA && FlagOn(Attributes, FILE_ATTRIBUTE_DIRECTORY)) return false;
    return !(NtfsIsDirectory(Scb->Fcb) && FlagOn(Attributes, FILE_ATTRIBUTE_TEMPORARY));
}

void SetAttributes(FILE_OBJECT* FileObject, SCB* Scb, uint32_t Attributes) {
    FCB* const Fcb = Scb->Fcb;
    uint32_t Stored = (Fcb->Info.FileAttributes & KEPT_ATTRIBUTES) | (Attributes & SETTABLE_ATTRIBUTES);
    if (NtfsFileNumber(Fcb) == ROOT_FILE_NAME_INDEX_NUMBER) {
        SetFlag(Stored, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    } else {
        const bool Temporary = FlagOn(Attributes, FILE_ATTRIBUTE_TEMPORARY);
        AssignFlag(Scb->ScbState, SCB_STATE_TEMPORARY, Temporary);
        AssignFlag(FileObject->Flags, FO_TEMPORARY_FILE, Temporary);
    }
    Fcb->Info.FileAttributes = Stored;
    NoteChange(Fcb, FCB_INFO_UPDATE_ATTRIBUTES);
}

void SetTimes(FCB* Fcb, CCB* Ccb, const FILE_BASIC_INFORMATION& Basic) {
    const auto Replace = [&](int64_t* Stored, int64_t Time, uint32_t InfoFlag, uint32_t CcbFlag) {
        if (Time == 0) return;
        *Stored = Time;
        NoteChange(Fcb, InfoFlag);
        SetFlag(Ccb->Flags, CcbFlag);
    };
    DUPLICATED_INFORMATION& Info = Fcb->Info;
    Replace(&Info.LastChangeTime, Basic.ChangeTime, FCB_INFO_UPDATE_CHANGE_TIME, CCB_FLAG_USER_SET_CHANGE_TIME);
    Replace(&Info.CreationTime, Basic.CreationTime, FCB_INFO_UPDATE_CREATION, 0);
    Replace(&Info.LastAccessTime, Basic.LastAccessTime, FCB_INFO_UPDATE_LAST_ACCESS, CCB_FLAG_USER_SET_LAST_ACCESS);
    Replace(&Info.LastModificationTime, Basic.LastWriteTime, FCB_INFO_UPDATE_LAST_WRITE, CCB_FLAG_USER_SET_LAST_WRITE);
    if (Basic.LastAccessTime != 0) Fcb->CurrentLastAccess = Basic.LastAccessTime;

    const bool Changed =
        Basic.FileAttributes != 0 || Basic.CreationTime != 0 || Basic.LastAccessTime != 0 || Basic.LastWriteTime != 0;
    if (Changed && !FlagOn(Ccb->Flags, CCB_FLAG_USER_SET_CHANGE_TIME))
        Replace(&Info.LastChangeTime, KeQuerySystemTime(), FCB_INFO_UPDATE_CHANGE_TIME, 0);
}

void StoreBasicInfo(IRP_CONTEXT* IrpContext, SCB* Scb, CCB* Ccb) {
    FCB* const Fcb = Scb->Fcb;
    NtfsWriteStandardInformation(IrpContext, Fcb);

    // The size of a resident stream is the length of its value, which is left for cleanup to set.
    if (FlagOn(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP) &&
        !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) {
        NtfsWriteAttributeSizes(IrpContext, Scb, Scb->Header.ValidDataLength, false, true);
        ClearFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    }
    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);

    if (FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID)) return;
    NtfsCommitRequest(IrpContext);
    NtfsUpdateParentsAfterSetInfo(IrpContext, Fcb, Ccb);
}

bool IsSystemStream(const SCB* Scb) {
    const VCB* const Vcb = Scb->Vcb;
    return Scb == Vcb->MftBitmapScb ||
           std::ranges::any_of(NtfsSystemScbSlots, [&](auto Slot) { return Vcb->*Slot == Scb; });
}

NTSTATUS MarkForDelete(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, CCB* Ccb) {
    if (FlagOn(Scb->Fcb->Info.FileAttributes, FILE_ATTRIBUTE_READONLY) || IsSystemStream(Scb))
        return STATUS_CANNOT_DELETE;

    if (!FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) {
        SetFlag(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
        return STATUS_SUCCESS;
    }
    if (LcbLinkIsDeleted(Ccb->Lcb)) return STATUS_CANNOT_DELETE;
    return NtfsMarkLinkForDelete(IrpContext, FileObject, Ccb->Lcb) ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
}

void AuditDelete(FILE_OBJECT* FileObject, HANDLE Handle) {
    bool Audited = false;
    if (Handle != NO_HANDLE && NT_SUCCESS(ObQueryObjectAuditingByHandle(Handle, &Audited)) && Audited)
        SeDeleteObjectAuditAlarm(FileObject, Handle);
}

}  // namespace

NTSTATUS NtfsSetBasicInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    const auto& Basic = *static_cast<const FILE_BASIC_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer);
    if (Basic.CreationTime < 0 || Basic.LastAccessTime < 0 || Basic.LastWriteTime < 0 || Basic.ChangeTime < 0 ||
        !AttributesSuit(Scb, Basic.FileAttributes))
        return STATUS_INVALID_PARAMETER;

    // What the handle did earlier is stamped first, so that the caller's values have the last word.
    NtfsUpdateScbFromFileObject(FileObject, Scb, true);
    if (Basic.FileAttributes != 0) SetAttributes(FileObject, Scb, Basic.FileAttributes);
    SetTimes(Scb->Fcb, Ccb, Basic);

    if (FlagOn(Scb->Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) StoreBasicInfo(IrpContext, Scb, Ccb);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsSetDispositionInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    if (Ccb->Lcb == nullptr) return STATUS_INVALID_PARAMETER;

    if (static_cast<const FILE_DISPOSITION_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer)->DeleteFile == 0) {
        if (!FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) {
            ClearFlag(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
        } else if (LcbLinkIsDeleted(Ccb->Lcb)) {
            NtfsUnmarkLinkForDelete(Ccb->Lcb);
        }
        FileObject->DeletePending = false;
        return STATUS_SUCCESS;
    }

    if (const NTSTATUS Status = MarkForDelete(IrpContext, FileObject, Scb, Ccb); Status != STATUS_SUCCESS)
        return Status;
    FileObject->DeletePending = true;
    AuditDelete(FileObject, IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.DeleteHandle);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsSetPositionInfo(FILE_OBJECT* FileObject, IRP* Irp) {
    PAGED_CODE();
    const int64_t Offset =
        static_cast<const FILE_POSITION_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer)->CurrentByteOffset;
    const uint32_t AlignmentMask = IoGetCurrentIrpStackLocation(Irp)->DeviceObject->AlignmentRequirement;
    if (FlagOn(FileObject->Flags, FO_NO_INTERMEDIATE_BUFFERING) && FlagOn(Offset, AlignmentMask))
        return STATUS_INVALID_PARAMETER;

    FileObject->CurrentByteOffset = Offset;
    return STATUS_SUCCESS;
}
