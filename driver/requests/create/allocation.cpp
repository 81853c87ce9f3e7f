// The initial allocation. A create that cannot have all of it leaves no new file or named stream behind.
#include "requests/create/allocation.h"

#include "core/ntfsdata/context.h"
#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/verfysup/verify.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"

namespace {

// The attribute flags hold the compression format less one: LZNT1 is 2, which gives 1, and 0
// stands for no compression.
constexpr uint16_t DEFAULT_COMPRESSION_FLAGS = COMPRESSION_FORMAT_LZNT1 - 1;

// Reverses NtfsMarkUnfinishedAllocation with the same choice of cases, so an overwritten unnamed
// stream, which was never marked, is left alone. A new file has just the link it was created with,
// so its count goes back to 1.
void TakeMarksBack(const CREATE_REQUEST& Create) {
    if (Create.FileCreated) {
        Create.Fcb->LinkCount = 1;
        ClearFlag(Create.Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE);
        if (FlagOn(Create.Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS))
            ClearFlag(Create.Fcb->FcbState, FCB_STATE_NAME_PAIR_DELETED);
    } else if (!Create.IsWholeFile()) {
        ClearFlag(Create.Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
    }
}

}  // namespace

uint16_t NtfsInheritedCompression(const CREATE_REQUEST& Create, const SCB* ParentScb) {
    if (Create.PagingFile || Create.HasOption(FILE_NO_COMPRESSION)) return 0;
    // A volume whose mask lacks the compression bits turns the result into 0, whatever the
    // directory or the file says.
    const uint16_t Allowed = Create.Vcb->AttributeFlagsMask & ATTRIBUTE_FLAG_COMPRESSION_MASK;
    if (ParentScb != nullptr) return ParentScb->AttributeFlags & Allowed;
    return FlagOn(Create.Fcb->Info.FileAttributes, FILE_ATTRIBUTE_COMPRESSED) ? DEFAULT_COMPRESSION_FLAGS & Allowed : 0;
}

int64_t NtfsRequestedClusters(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    const int64_t Clusters = ClustersFromBytes(Create.Vcb, Create.Irp->Overlay.AllocationSize);
    if (Clusters > NTFS_VCN_LIMIT) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    return Clusters;
}

void NtfsCreateAttributeWithAllocation(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, int64_t AllocationSize,
                                       bool LogIt) {
    SCB* const Scb = Create.Scb;
    const SCB* ParentScb = Create.Lcb != nullptr ? Create.Lcb->Scb : nullptr;
    // The root has no directory above it, so it inherits from its own index.
    if (Create.Lcb == Create.Vcb->RootLcb) ParentScb = Create.Vcb->RootIndexScb;
    const uint16_t Flags =
        NtfsIsTypeCodeCompressible(Create.AttrTypeCode) ? NtfsInheritedCompression(Create, ParentScb) : 0;

    // Without clusters the stream starts as an empty resident value. The SCB is loaded from the
    // attribute under the cursor, so the cursor must live until then.
    if (ClustersFromBytes(Create.Vcb, AllocationSize) == 0) {
        ATTRIBUTE_CURSOR Context;
        NtfsCreateResidentAttribute(IrpContext, Create.Fcb, Create.AttrTypeCode, &Scb->AttributeName, nullptr, 0, Flags,
                                    false, LogIt, &Context);
        NtfsLoadScbFromAttribute(IrpContext, Scb, NtfsFoundAttribute(&Context));
        return;
    }

    ClearFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT);
    // False means that part of the allocation is still to come; NtfsSetCreateAllocationSize asks
    // for the whole size again later.
    if (!NtfsCreateNonresidentAttribute(IrpContext, Scb, Create.AttrTypeCode, &Scb->AttributeName, Flags, false, LogIt,
                                        AllocationSize)) {
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED);
    }
    SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
    NtfsLoadScbFromAttribute(IrpContext, Scb);
}

void NtfsMarkUnfinishedAllocation(const CREATE_REQUEST& Create) {
    // A file cannot be without its unnamed stream, so an overwritten one stays, empty.
    if (Create.FileCreated) {
        // Once the duplicate information is loaded, a count of 0 makes NtfsIsDeletePending turn
        // other creates away while the file is unlocked.
        Create.Fcb->LinkCount = 0;
        SetFlag(Create.Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE);
    } else if (!Create.IsWholeFile()) {
        SetFlag(Create.Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
    }
}

NTSTATUS NtfsSetCreateAllocationSize(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    FILE_OBJECT* const FileObject = Create.FileObject;
    // The size request below enters the file system again and takes its own locks, so this create
    // must have committed and released its own first.
    NtfsCommitRequest(IrpContext);
    NtfsReleaseRequestResources(IrpContext);

    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_SELF_REQUEST);
    ScopeExit EndSelfRequests([&] { ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_SELF_REQUEST); });

    FILE_ALLOCATION_INFORMATION Allocation{Create.Irp->Overlay.AllocationSize};
    const NTSTATUS Status = IoSetInformation(FileObject, FileAllocationInformation, sizeof(Allocation), &Allocation);
    if (!NT_SUCCESS(Status)) {
        // The marks are still set here, so the unfinished file or stream goes away with this
        // handle. The close must follow the cleanup.
        NtfsSendFileObjectIrpSync(IrpContext, FileObject, IRP_MJ_CLEANUP);
        NtfsSendFileObjectIrpSync(IrpContext, FileObject, IRP_MJ_CLOSE);
        Create.Irp->IoStatus.Information = 0;
        return Status;
    }

    RESOURCE_HOLD Volume(&Create.Vcb->Resource, ResourceExclusive);
    // The marks go only after the whole size was granted, and under the exclusive volume lock,
    // since the file itself is not held here.
    TakeMarksBack(Create);
    NtfsApplyDeleteOnClose(Create);
    return STATUS_SUCCESS;
}

void NtfsApplyDeleteOnClose(const CREATE_REQUEST& Create) {
    if (Create.HasOption(FILE_DELETE_ON_CLOSE) && !FlagOn(Create.Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID))
        SetFlag(Create.Ccb->Flags, CCB_FLAG_DELETE_ON_CLOSE);
}
