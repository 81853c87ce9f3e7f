// The dispositions, as they apply to one attribute of a file that exists.
#include "requests/create/attribute.h"

#include "ondisk/attrsup/lookup.h"
#include "requests/create/allocation.h"
#include "requests/create/checks.h"
#include "requests/create/overwrite.h"

namespace {

bool NeedsEaKnowledge(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    ATTRIBUTE_CURSOR Context;
    // The value is read only when the attribute exists; a file without extended attributes needs
    // no knowledge of them.
    return NtfsFindAttributeByType(IrpContext, Fcb, $EA_INFORMATION, &Context) &&
           NtfsFoundValue<EA_INFORMATION>(IrpContext, Fcb, &Context)->NeedEaCount != 0;
}

// A stream that is found gives the name its stored case, by which its SCB is known.
bool FindStream(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.IsWholeFile()) return true;

    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByName(IrpContext, Create.Fcb, Create.AttrTypeCode, Create.AttrName, Create.IgnoreCase,
                                 &Context))
        return false;

    const UNICODE_STRING Stored = NtfsAttributeName(NtfsFoundAttribute(&Context));
    // Stored points into the file record, so the copy is made while the cursor lives. The smaller
    // length keeps it within both buffers.
    RtlCopyMemory(Create.AttrName.Buffer, Stored.Buffer, Min(Stored.Length, Create.AttrName.Length));
    return true;
}

NTSTATUS AddStream(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    // Adding a stream is writing to the file, whatever the new handle is wanted for.
    ADDED_ACCESS Writing(Create, FILE_WRITE_DATA);
    NTSTATUS Status = NtfsCheckExistingFileAccess(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;
    // The added right was only for the check. Withdrawn before the open, it does not reach the new
    // handle: one asked for reading only stays so.
    Writing.Withdraw();

    Status = NtfsOpenNewAttribute(IrpContext, Create, true);
    if (!NT_SUCCESS(Status)) return Status;

    SetFlag(Create.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsOpenAttributeInExistingFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.HasOption(FILE_NO_EA_KNOWLEDGE) && Create.IsWholeFile() && NeedsEaKnowledge(IrpContext, Create.Fcb))
        return STATUS_ACCESS_DENIED;

    // May be left set by an earlier attempt of the same request.
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM);
    if (!FindStream(IrpContext, Create))
        return Create.MustExist() ? STATUS_OBJECT_NAME_NOT_FOUND : AddStream(IrpContext, Create);
    if (Create.OnlyOpens()) return NtfsOpenExistingAttribute(IrpContext, Create);

    // A directory's index can be neither made again nor overwritten; for the root this is reported
    // as denied access, for others as a collision.
    if (Create.IndexedAttribute && NtfsFileNumber(Create.Fcb) == ROOT_FILE_NAME_INDEX_NUMBER)
        return STATUS_ACCESS_DENIED;
    if (Create.IndexedAttribute || !Create.Overwrites()) return STATUS_OBJECT_NAME_COLLISION;

    const NTSTATUS Status = NtfsOverwriteAttribute(IrpContext, Create);
    // Not NT_SUCCESS, which STATUS_PENDING would also pass, although nothing has been overwritten
    // then.
    if (Status == STATUS_SUCCESS) {
        SetFlag(Create.FileObject->Flags, FO_FILE_MODIFIED);
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM);
    }
    return Status;
}

NTSTATUS NtfsOpenExistingAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    // Directories and opens that only query network information skip the oplock and share checks,
    // but not the access check.
    const bool StreamHandle = !Create.IndexedAttribute && Create.NetworkInformation == nullptr;
    SHARE_MODIFICATION ShareModificationType = NtfsShareModificationFor(Create.Fcb);

    // The batch break comes first because the oplock's holder may answer it by closing, which
    // removes a sharing conflict before the share check looks for one. It also gets the SCB that
    // NtfsCheckShareAndOplock then uses.
    NTSTATUS Status = StreamHandle ? NtfsBreakBatchOplock(IrpContext, Create) : STATUS_SUCCESS;
    if (Status == STATUS_SUCCESS) Status = NtfsCheckExistingFileAccess(IrpContext, Create);
    if (Status == STATUS_SUCCESS && StreamHandle)
        Status = NtfsCheckShareAndOplock(IrpContext, Create, &ShareModificationType);
    // Compared with STATUS_SUCCESS, so a pending break leaves here too; the IRP then waits for the
    // oplock and must not be touched.
    if (Status != STATUS_SUCCESS) return Status;

    Status = NtfsOpenAttribute(IrpContext, Create, ShareModificationType,
                               Create.IndexedAttribute ? UserDirectoryOpen : UserFileOpen);
    if (NT_SUCCESS(Status)) Create.Irp->IoStatus.Information = FILE_OPENED;
    return Status;
}

NTSTATUS NtfsOpenNewAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool LogIt) {
    // The SCB may be left from an attempt that was rolled back.
    SCB* const Scb = NtfsGetCreateScb(IrpContext, Create);
    // With these bits cleared, the SCB is loaded afresh from the new attribute instead of keeping
    // the sizes of one that no longer exists.
    ClearFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT | SCB_STATE_HEADER_INITIALIZED | SCB_STATE_FILE_SIZE_LOADED);
    // Called for its check alone: a size beyond the limit raises before the attribute is created.
    NtfsRequestedClusters(IrpContext, Create);
    NtfsCreateAttributeWithAllocation(IrpContext, Create, Create.Irp->Overlay.AllocationSize, LogIt);

    const NTSTATUS Status = NtfsOpenAttribute(IrpContext, Create, NtfsShareModificationFor(Create.Fcb), UserFileOpen);
    if (!NT_SUCCESS(Status)) return Status;

    FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    SetFlag(Scb->ScbState, SCB_STATE_NOTIFY_ADD_STREAM | SCB_STATE_TRUNCATE_ON_CLEANUP);
    if (FlagOn(Create.FileAttributes(), FILE_ATTRIBUTE_TEMPORARY)) {
        SetFlag(Scb->ScbState, SCB_STATE_TEMPORARY);
        SetFlag(Create.FileObject->Flags, FO_TEMPORARY_FILE);
    }
    Create.Irp->IoStatus.Information = FILE_CREATED;
    return STATUS_SUCCESS;
}
