// The checks of an open. None of them changes the file, so a create can always start over after one.
#include "requests/create/checks.h"

#include "core/filobsup/fileobject.h"
#include "core/ntfsdata/exception.h"
#include "core/workque.h"
#include "ondisk/secursup/access.h"
#include "requests/create/acquire.h"

namespace {

// What a read-only file withholds.
constexpr ACCESS_MASK MODIFYING_ACCESS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD;

void CheckDescriptor(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    FCB* const Parent = Create.Lcb != nullptr && Create.Lcb->Scb != nullptr ? Create.Lcb->Scb->Fcb : nullptr;

    // The parent's descriptor can grant some rights, and must not be replaced while it is read.
    std::optional<RESOURCE_HOLD> ParentHold;
    // FILE_DELETE_CHILD on the parent can stand in for DELETE, and the right to list it for
    // FILE_READ_ATTRIBUTES; MAXIMUM_ALLOWED may take in both. Other opens do without the parent's
    // lock.
    if (Parent != nullptr && FlagOn(Create.DesiredAccess(), DELETE | FILE_READ_ATTRIBUTES | MAXIMUM_ALLOWED))
        ParentHold.emplace(Parent->Resource, ResourceShared);
    NtfsCheckOpenAccess(IrpContext, Create.Fcb, Parent, Create.Irp, Create.DesiredAccess(), false);
}

// STATUS_SUCCESS also for a break that the caller asked not to wait for; the create's own status tells of that.
NTSTATUS CheckOplock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SCB* Scb) {
    const NTSTATUS Status = FsRtlCheckOplock(&Scb->ScbType.Data.Oplock, Create.Irp, IrpContext, NtfsOplockComplete,
                                             NtfsPrePostCreateRequest);
    // By now NtfsPrePostCreateRequest has emptied Create and the IRP belongs to the oplock
    // package, so neither Create nor the SCB may be touched.
    if (Status == STATUS_PENDING) return Status;

    NtfsUpdateFastIoState(Scb);
    if (Status != STATUS_OPLOCK_BREAK_IN_PROGRESS) return Status;
    Create.OplockBreakInProgress = true;
    return STATUS_SUCCESS;
}

// The type is tested first, as the oplock lives in the part of ScbType that is for data streams.
bool HasBatchOplock(const SCB* Scb) { return NtfsIsDataScb(Scb) && FsRtlCurrentBatchOplock(&Scb->ScbType.Data.Oplock); }

NTSTATUS BreakBatch(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SCB* Scb) {
    // Set before the check, since a pending IRP is out of reach afterwards. NtfsBreakBatchOplock
    // resets it when its own break needs no wait.
    Create.Irp->IoStatus.Information = FILE_OPBATCH_BREAK_UNDERWAY;
    return CheckOplock(IrpContext, Create, Scb);
}

// Deletion is shared across the whole file, so handles to the other kind of stream can be in the way too.
NTSTATUS BreakOtherStreams(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    const FCB* const Fcb = Create.Fcb;
    const bool Named = Create.AttrName.Length != 0;
    // A named stream opened without FILE_SHARE_DELETE collides with handles that may delete; an
    // unnamed one that wants DELETE collides with handles that deny it.
    const bool Collides = Named ? Fcb->DeleteAccessCount != 0 && !Create.Shares(FILE_SHARE_DELETE)
                                : Fcb->DenyDeleteCount != 0 &&
                                      FlagOn(Create.AccessState->RemainingDesiredAccess, DELETE | MAXIMUM_ALLOWED);
    if (!Collides) return STATUS_SUCCESS;

    for (SCB* Scb : Fcb->ScbQueue) {
        // Streams of the same kind as this open are skipped; its own is left to
        // NtfsBreakBatchOplock.
        if (Scb->AttributeTypeCode != $DATA || (Scb->AttributeName.Length != 0) == Named || !HasBatchOplock(Scb))
            continue;
        if (const NTSTATUS Status = BreakBatch(IrpContext, Create, Scb); Status != STATUS_SUCCESS) return Status;
    }
    return STATUS_SUCCESS;
}

void RefuseCrowdedFilterOplock(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    // This open is not in CleanupCount yet: one other handle passes here, as its oplock may still
    // be broken, and two do not.
    if (Create.HasOption(FILE_RESERVE_OPFILTER) && Create.Scb->CleanupCount > 1)
        NtfsRaiseStatus(IrpContext, STATUS_OPLOCK_NOT_GRANTED);
}

NTSTATUS CheckRunningImage(const CREATE_REQUEST& Create) {
    SECTION_OBJECT_POINTERS* const Sections = &Create.Scb->NonpagedScb->SegmentObject;
    const bool Deletes = Create.HasOption(FILE_DELETE_ON_CLOSE);
    if (Sections->ImageSectionObject == nullptr || (!Deletes && !FlagOn(Create.DesiredAccess(), FILE_WRITE_DATA)))
        return STATUS_SUCCESS;

    // Flushing an image section can let go of its file object, and the close that follows must not
    // remove the records in use here.
    CREATE_RECORDS_HOLD Records(Create);
    if (MmFlushImageSection(Sections, MmFlushForWrite)) return STATUS_SUCCESS;
    return Deletes ? STATUS_CANNOT_DELETE : STATUS_SHARING_VIOLATION;
}

}  // namespace

// Added keeps just the rights that the caller did not ask for. With FILE_READ_DATA (1) asked and
// FILE_WRITE_DATA (2) given it is 2; had the caller asked for both (3), it would be 0 and Withdraw
// would take nothing away. A paging file gets nothing added.
ADDED_ACCESS::ADDED_ACCESS(CREATE_REQUEST& Create, ACCESS_MASK Rights)
    : Create(Create), Added(Create.PagingFile ? 0 : Rights & ~Create.DesiredAccess()) {
    SetFlag(Create.DesiredAccess(), Added);
}

void ADDED_ACCESS::Withdraw() {
    ClearFlag(Create.DesiredAccess(), Added);
    // A caller with MAXIMUM_ALLOWED is entitled to whatever the check granted, so the right stays
    // granted.
    if (!FlagOn(Create.DesiredAccess(), MAXIMUM_ALLOWED)) ClearFlag(Create.GrantedAccess(), Added);
}

NTSTATUS NtfsCheckExistingFileAccess(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    const FCB* const Fcb = Create.Fcb;
    const bool ReadOnly = FlagOn(Fcb->Info.FileAttributes, FILE_ATTRIBUTE_READONLY);
    if (ReadOnly && FlagOn(Create.DesiredAccess(), MODIFYING_ACCESS)) return STATUS_ACCESS_DENIED;
    if (ReadOnly && Create.HasOption(FILE_DELETE_ON_CLOSE)) return STATUS_CANNOT_DELETE;

    CheckDescriptor(IrpContext, Create);
    // MAXIMUM_ALLOWED is not refused on a read-only file; the handle merely gets less than the
    // descriptor allows.
    if (ReadOnly && FlagOn(Create.DesiredAccess(), MAXIMUM_ALLOWED))
        ClearFlag(Create.GrantedAccess(), MODIFYING_ACCESS);

    // These counts span the file, so a conflict over deletion shows even between handles to
    // different streams, which the share check of one SCB cannot see.
    if ((Fcb->DeleteAccessCount != 0 && NtfsDeniesDelete(Create)) ||
        (Fcb->DenyDeleteCount != 0 && NtfsMayDelete(Create)))
        return STATUS_SHARING_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS NtfsBreakBatchOplock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (const NTSTATUS Status = BreakOtherStreams(IrpContext, Create); Status != STATUS_SUCCESS) return Status;

    SCB* const Scb = NtfsGetCreateScb(IrpContext, Create);
    if (!NtfsIsDataScb(Scb)) return STATUS_SUCCESS;

    // Such an open will flush the cache, for which it needs a worker: better to go there before any oplock is broken.
    if (NtfsLeavesCacheUnused(Create) && !FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_IN_FSP))
        NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_POST_ON_RETRY);
    if (!HasBatchOplock(Scb)) return STATUS_SUCCESS;

    RefuseCrowdedFilterOplock(IrpContext, Create);
    const NTSTATUS Status = BreakBatch(IrpContext, Create, Scb);
    if (Status == STATUS_SUCCESS) Create.Irp->IoStatus.Information = 0;
    return Status;
}

NTSTATUS NtfsCheckShareAndOplock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create,
                                 SHARE_MODIFICATION* ShareModificationType) {
    SCB* const Scb = Create.Scb;
    *ShareModificationType = Scb->CleanupCount == 0 ? SetShareAccess : UpdateShareAccess;

    if (Scb->CleanupCount != 0) {
        // The last argument makes this a test only. Recording the access is left to
        // NtfsOpenAttribute, so a create that is refused or starts over leaves no trace in the
        // counts.
        NTSTATUS Status = IoCheckShareAccess(Create.GrantedAccess(), Create.ShareAccess(), Create.FileObject,
                                             &Scb->ShareAccess, false);
        // An open that sharing already refuses breaks no oplock here.
        if (NT_SUCCESS(Status) && NtfsIsDataScb(Scb)) {
            RefuseCrowdedFilterOplock(IrpContext, Create);
            Status = CheckOplock(IrpContext, Create, Scb);
        }
        if (Status != STATUS_SUCCESS) return Status;
    }
    return CheckRunningImage(Create);
}

// FsRtlCheckOplock calls this before it makes the IRP wait. The create must let go of its state
// here, because the IRP may afterwards be resumed on another thread at once.
void NtfsPrePostCreateRequest(void* Context, IRP* Irp) {
    auto* const IrpContext = static_cast<IRP_CONTEXT*>(Context);
    auto& Create =
        static_cast<CREATE_REQUEST&>(*std::exchange(IrpContext->RequestExtension.CreateNameContext, nullptr));

    // The oplock's holder keeps the file's records in memory, so there is nothing to tear down.
    NtfsRestoreCreateRequest(Create);
    NtfsForgetDirectory(Create);
    // With these empty and the directory forgotten, a later NtfsTeardownCreate finds nothing to
    // remove.
    Create.Fcb = nullptr;
    Create.Lcb = nullptr;
    Create.Scb = nullptr;

    IrpContext->RequestIrp = Irp;
    NtfsPrePostRequest(IrpContext, Irp);
}
