// Describing a create, and putting it back as it arrived.
#include "requests/create/request.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/scb.h"

namespace {
constexpr uint32_t DISPOSITION_SHIFT = 24;
}

CREATE_REQUEST::CREATE_REQUEST(IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation)
    : Irp(Irp),
      IrpSp(IoGetCurrentIrpStackLocation(Irp)),
      Vcb(&NtfsVolumeDevice(IrpSp->DeviceObject)->Vcb),
      AccessState(IrpSp->Parameters.Create.SecurityContext->AccessState),
      NetworkInformation(NetworkInformation),
      Disposition(IrpSp->Parameters.Create.Options >> DISPOSITION_SHIFT),
      IgnoreCase(!FlagOn(IrpSp->Flags, SL_CASE_SENSITIVE)),
      PagingFile(FlagOn(IrpSp->Flags, SL_OPEN_PAGING_FILE)),
      CheckTraverse(!FlagOn(AccessState->Flags, TOKEN_HAS_TRAVERSE_PRIVILEGE)),
      OriginalDesired(DesiredAccess()),
      OriginalRemaining(AccessState->RemainingDesiredAccess),
      OriginalGranted(GrantedAccess()) {
    FileObject = IrpSp->FileObject;
    OriginalName = FileObject->FileName;
}

void NtfsRestoreCreateRequest(CREATE_REQUEST& Create) {
    ExFreePool(std::exchange(Create.FullName, {}).Buffer);
    Create.FileObject->FileName = Create.OriginalName;
    Create.DesiredAccess() = Create.OriginalDesired;
    Create.AccessState->RemainingDesiredAccess = Create.OriginalRemaining;
    Create.GrantedAccess() = Create.OriginalGranted;
}

SCB* NtfsGetCreateScb(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.Scb == nullptr) {
        Create.Scb = NtfsCreateScb(IrpContext, Create.Fcb, Create.AttrTypeCode,
                                   Create.IndexedAttribute ? NtfsFileNameIndex : Create.AttrName);
    }
    return Create.Scb;
}

void NtfsRestartCreate(IRP_CONTEXT* IrpContext, uint32_t RetryFlags) {
    SetFlag(IrpContext->Flags, RetryFlags);
    NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
}
