// Querying and setting a file's security descriptor. The I/O manager has checked the handle's rights, and only a
// handle on the file itself will do: the descriptor is not a named stream's to show or change.
#include "requests/seinfo.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "ondisk/secursup/descriptors.h"

namespace {

bool IsWholeFileOpen(const DECODED_OPEN& Open) {
    return (Open.TypeOfOpen == UserFileOpen || Open.TypeOfOpen == UserDirectoryOpen) &&
           FlagOn(Open.Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN);
}

// Exclusive only if the descriptor has yet to be read and attached.
void AcquireForQuery(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    NtfsAcquireSharedFcb(IrpContext, Fcb);
    if (Fcb->SharedSecurity != nullptr) return;
    NtfsReleaseFcb(IrpContext, Fcb);
    NtfsAcquireExclusiveFcb(IrpContext, Fcb);
}

NTSTATUS QueryDescriptor(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* Fcb) {
    AcquireForQuery(IrpContext, Fcb);
    const ScopeExit Release([&] { NtfsReleaseFcb(IrpContext, Fcb); });

    const auto& Query = IoGetCurrentIrpStackLocation(Irp)->Parameters.QuerySecurity;
    uint32_t Length = Query.Length;
    NTSTATUS Status = NtfsQuerySecurityInfo(IrpContext, Fcb, Query.SecurityInformation, Irp->UserBuffer, &Length);

    // Only a warning lets the length that is needed reach the caller.
    if (Status == STATUS_BUFFER_TOO_SMALL) Status = STATUS_BUFFER_OVERFLOW;
    if (!NT_ERROR(Status)) Irp->IoStatus.Information = Length;
    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    return Status;
}

}  // namespace

NTSTATUS NtfsDispatchQuerySecurity(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformQuerySecurity); }

NTSTATUS NtfsDispatchSetSecurity(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformSetSecurity); }

NTSTATUS NtfsPerformQuerySecurity(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (!IsWholeFileOpen(Open)) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    return NtfsFinishRequest(IrpContext, Irp, QueryDescriptor(IrpContext, Irp, Open.Fcb));
}

NTSTATUS NtfsPerformSetSecurity(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IrpSp->FileObject);
    if (!IsWholeFileOpen(Open)) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    // A raise leaves the file on the request's queue, with the snapshots that the rollback needs.
    NtfsAcquireExclusiveFcb(IrpContext, Open.Fcb);
    const auto& Set = IrpSp->Parameters.SetSecurity;
    NtfsSetSecurityInfo(IrpContext, Open.Fcb, Set.SecurityInformation, Set.SecurityDescriptor);
    NtfsRaiseIfRollbackNeeded(IrpContext, STATUS_SUCCESS);

    SetFlag(Open.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
    NtfsReleaseFcb(IrpContext, Open.Fcb);
    return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
}
