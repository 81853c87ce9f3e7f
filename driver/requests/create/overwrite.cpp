// Overwrite and supersede. Every reason to refuse is looked at before the first change, and the cache gives up the old
// data only once its removal is committed.
#include "requests/create/overwrite.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/snapshot.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/sizes.h"
#include "requests/create/acquire.h"
#include "requests/create/allocation.h"
#include "requests/create/checks.h"
#include "requests/create/names.h"
#include "requests/ea.h"
#include "requests/notify.h"

namespace {

// A caller must show that it knows of these by giving them again.
constexpr uint32_t GUARDED_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Empties an existing stream and opens it for overwrite or supersede. NtfsOverwriteAttribute runs
// three stages: CheckOverwrite looks for refusals, EmptyStream replaces the contents, and
// NtfsOpenAttribute makes the handle with the share modification that the first stage chose.
// Within EmptyStream, the extended attributes and idle named streams go before the opened stream
// is replaced, and the file attributes change last. Commits can happen on the way, so
// Create.Overwritten tracks what NtfsUndoFailedOverwrite has to put back in the FCB.
bool IsCompressed(const SCB* Scb) { return FlagOn(Scb->AttributeFlags, ATTRIBUTE_FLAG_COMPRESSION_MASK); }

NTSTATUS CheckOverwrite(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SHARE_MODIFICATION* ShareModificationType) {
    NTSTATUS Status = NtfsBreakBatchOplock(IrpContext, Create);
    // The comparison is with STATUS_SUCCESS and not NT_SUCCESS, since codes such as STATUS_PENDING
    // count as success but must stop the overwrite too.
    if (Status != STATUS_SUCCESS) return Status;

    ACCESS_MASK Implied = Create.Disposition == FILE_SUPERSEDE ? DELETE : FILE_WRITE_DATA;
    if (Create.IsWholeFile()) {
        // These are the bits the file has and the caller did not give. For a hidden archive file,
        // 0x22, a request with 0 drops 0x22 and is refused, while one with 0x2 drops only 0x20 and
        // passes.
        const uint32_t Dropped = Create.Fcb->Info.FileAttributes & ~Create.FileAttributes();
        if (FlagOn(Dropped, GUARDED_ATTRIBUTES) && !Create.PagingFile) return STATUS_ACCESS_DENIED;
        if (Create.HasEas() && Create.HasOption(FILE_NO_EA_KNOWLEDGE)) return STATUS_ACCESS_DENIED;
        // A whole-file overwrite also replaces the extended attributes and file attributes, so it
        // needs the rights to both.
        SetFlag(Implied, FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES);
    } else if (Create.HasEas()) {
        return STATUS_INVALID_PARAMETER;
    }

    // Overwriting needs rights that the caller may not have asked for. They are added for the
    // access and share checks and withdrawn once both have passed.
    ADDED_ACCESS Access(Create, Implied);
    Status = NtfsCheckExistingFileAccess(IrpContext, Create);
    if (Status == STATUS_SUCCESS) Status = NtfsCheckShareAndOplock(IrpContext, Create, ShareModificationType);
    if (Status != STATUS_SUCCESS) return Status;
    Access.Withdraw();
    // NtfsOpenAttribute would refuse for the same reasons, but by then the old data would be gone.
    return NtfsCheckStreamOpenable(Create);
}

void CommitOverwrite(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    NtfsCommitRequest(IrpContext);
    // The new extended attributes are permanent once the commit returns, so a later failure must
    // keep their size. If it was 40 and is now 12, a failure before the commit goes back to 40 and
    // one after it stays at 12. The saved file attributes are left alone, since those change only
    // after the replacement.
    if (Create.Overwritten) Create.Overwritten->PackedEaSize = Create.Fcb->Info.PackedEaSize;
}

// Removes the stream's attribute, which has no clusters, and makes a new one, whose compression may differ.
void RecreateAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, int64_t AllocationSize) {
    SCB* const Scb = Create.Scb;
    {
        ATTRIBUTE_CURSOR Context;
        NtfsFindScbAttribute(IrpContext, Scb, &Context);
        NtfsRemoveAttributeRecord(IrpContext, Create.Fcb, true, false, &Context);
    }

    // A snapshot holds only sizes.
    ScopeExit RestoreCompression([Scb, Flags = Scb->AttributeFlags.Load(), Unit = Scb->CompressionUnit.Load(),
                                  Shift = Scb->CompressionUnitShift.Load()] {
        Scb->AttributeFlags = Flags;
        Scb->CompressionUnit = Unit;
        Scb->CompressionUnitShift = Shift;
        // Reads AttributeFlags through IsCompressed, so it must come after they are restored.
        AssignFlag(Scb->ScbState, SCB_STATE_COMPRESSED, IsCompressed(Scb));
    });
    // The SCB is made to look like an uncompressed, empty stream before the new attribute is
    // created for it.
    Scb->AttributeFlags = 0;
    Scb->CompressionUnit = 0;
    Scb->CompressionUnitShift = 0;
    ClearFlag(Scb->ScbState, SCB_STATE_COMPRESSED);
    Scb->Header.AllocationSize = 0;
    Scb->TotalAllocated = 0;

    NtfsCreateAttributeWithAllocation(IrpContext, Create, AllocationSize, true);
    CommitOverwrite(IrpContext, Create);
    // Waits for the commit, because until then a rollback can still bring the old attribute back.
    RestoreCompression.Dismiss();
}

// Clusters is the final count and not a change. With 10 present, 16 adds 6 from cluster 10 on, and
// 4 removes everything from cluster 4 to the end. An equal count moves nothing but still writes
// the sizes.
void ResizeAllocation(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Clusters) {
    const int64_t Present = ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize);
    if (Clusters > Present) NtfsExtendAllocation(IrpContext, nullptr, Scb, Present, Clusters - Present, false);
    if (Clusters < Present) NtfsRemoveAllocation(IrpContext, nullptr, Scb, Clusters, MAXLONGLONG, true, true);
    NtfsWriteAttributeSizes(IrpContext, Scb, 0, false, true);
}

void ReplaceNonresident(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, int64_t Clusters, bool CommitEmptied) {
    SCB* const Scb = Create.Scb;

    // First, since a large change of the allocation commits on its way.
    NtfsWriteAttributeSizes(IrpContext, Scb, 0, false, true);
    if (CommitEmptied) CommitOverwrite(IrpContext, Create);

    // Clusters that are left in a compressed stream would read as data.
    if (IsCompressed(Scb)) {
        // RecreateAttribute requires a stream without clusters, so they are all removed and that
        // is committed first.
        ResizeAllocation(IrpContext, Scb, 0);
        CommitOverwrite(IrpContext, Create);
        if (Create.PagingFile || Create.HasOption(FILE_NO_COMPRESSION)) {
            RecreateAttribute(IrpContext, Create, Create.Irp->Overlay.AllocationSize);
            return;
        }
    }
    // A compressed stream that stays compressed arrives here empty and gets all its clusters anew.
    // An uncompressed one keeps those it can use, so going from 10 to 4 frees just 6.
    ResizeAllocation(IrpContext, Scb, Clusters);
    CommitOverwrite(IrpContext, Create);
    if (Clusters != 0) SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
}

// Overwrite adds to the old attributes, while supersede keeps nothing but the directory bit. If an
// uncompressed file had 0x100 and the caller gives 0x2, overwrite leaves 0x122 and supersede 0x22.
// The compressed bit follows the stream, so this has to run after NtfsReplaceAttribute. The FCB is
// only marked here; nothing is written to disk.
void ReplaceFileAttributes(const CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    uint32_t Attributes = Fcb->Info.FileAttributes;
    if (Create.Disposition == FILE_SUPERSEDE) Attributes &= DUP_ATTRIBUTE_DIRECTORY;
    Attributes |= (Create.FileAttributes() & (FILE_ATTRIBUTE_READONLY | GUARDED_ATTRIBUTES)) | FILE_ATTRIBUTE_ARCHIVE;
    AssignFlag(Attributes, FILE_ATTRIBUTE_COMPRESSED, IsCompressed(Create.Scb));

    Fcb->Info.FileAttributes = Attributes;
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_ATTRIBUTES);
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

// The named streams that could not be removed go with their last handles.
void DoomOpenStreams(FCB* Fcb) {
    for (SCB* Scb : Fcb->ScbQueue) {
        // The handle count is the test that FindIdleNamedStream applies the other way round: it
        // passes over the streams with handles, and they are marked here.
        if (Scb->AttributeTypeCode == $DATA && Scb->AttributeName.Length != 0 && Scb->CleanupCount != 0)
            SetFlag(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
    }
}

NTSTATUS EmptyStream(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    // The paging resource and the record hold are taken in this order before the stream's sizes
    // are looked at.
    NtfsHoldPagingResource(IrpContext, Create);
    CREATE_RECORDS_HOLD Records(Create);

    const int64_t NewSize = 0;
    // A user mapping prevents truncation to 0. This is asked before the first change, so the
    // refusal leaves the file as it was.
    if (!MmCanFileBeTruncated(&Create.Scb->NonpagedScb->SegmentObject, &NewSize)) return STATUS_USER_MAPPED_FILE;
    // The sizes and the resident flag of the SCB steer everything below, so they must be loaded.
    if (!FlagOn(Create.Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsLoadScbFromAttribute(IrpContext, Create.Scb);

    if (Create.IsWholeFile()) {
        // Saved before the next call can change the size of the extended attributes.
        Create.Overwritten = {Fcb->Info.FileAttributes, Fcb->Info.PackedEaSize};
        NtfsAddEasOnCreate(IrpContext, Create);
        NtfsRemoveDataAttributes(IrpContext, Create);
    }
    NtfsReplaceAttribute(IrpContext, Create);
    if (Create.IsWholeFile()) {
        // Left until the replacement has been committed, so that a failure there leaves no open
        // stream marked for deletion.
        DoomOpenStreams(Fcb);
        ReplaceFileAttributes(Create);
    }
    return STATUS_SUCCESS;
}

// Finds the first named data stream without handles. A removal may move every record, so each search starts afresh.
SCB* FindIdleNamedStream(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $DATA, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $DATA, Context)) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
        // Skips the unnamed stream, which NtfsReplaceAttribute handles, and the continuation
        // records of a stream whose runs fill several. A stream is therefore considered once, at
        // its first record.
        if (Attribute->NameLength == 0 || NtfsAttributeLowestVcn(Attribute) != 0) continue;

        SCB* const Scb = NtfsCreateScb(IrpContext, Fcb, $DATA, NtfsAttributeName(Attribute));
        // Context still stands on this stream's record, and the caller removes the attribute
        // through it.
        if (Scb->CleanupCount == 0) return Scb;
    }
    return nullptr;
}

void ReportRemovedStream(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create, const SCB* Scb) {
    if (Create.OpenById) return;
    // The path stops before any stream suffix, since the stream is reported separately. For
    // "\f::$DATA" it is "\f", 4 bytes.
    const UNICODE_STRING Path{Create.FullPathNameLength, Create.FullPathNameLength, Create.FullName.Buffer};
    NtfsReportChange(IrpContext, Create.Vcb,
                     {.FullName = Path,
                      .LastFileNameOffset = NtfsLastComponentOffset(Path.View()),
                      .ParentScb = Create.Lcb != nullptr ? Create.Lcb->Scb : nullptr,
                      .UseParentNormalizedName = Create.DosOnlyComponent,
                      .Filter = FILE_NOTIFY_CHANGE_STREAM_NAME,
                      .Action = FILE_ACTION_REMOVED_STREAM,
                      .StreamName = &Scb->AttributeName});
}

}  // namespace

NTSTATUS NtfsOverwriteAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    SHARE_MODIFICATION ShareModificationType;
    NTSTATUS Status = CheckOverwrite(IrpContext, Create, &ShareModificationType);
    if (Status == STATUS_SUCCESS) Status = EmptyStream(IrpContext, Create);
    // The open comes last, so no handle is counted on the stream while it is being emptied.
    if (Status == STATUS_SUCCESS) Status = NtfsOpenAttribute(IrpContext, Create, ShareModificationType, UserFileOpen);
    if (Status != STATUS_SUCCESS) return Status;

    SetFlag(Create.Scb->ScbState, SCB_STATE_NOTIFY_RESIZE_STREAM);
    Create.Irp->IoStatus.Information = Create.Disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    return STATUS_SUCCESS;
}

// Without given attributes the list stays empty and replaces the old one, which is how an
// overwrite clears them. An invalid list is raised before the file's own is touched, with the
// offset of the bad entry in Information.
void NtfsAddEasOnCreate(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    EA_LIST_HEADER EaList;
    if (Create.HasEas()) {
        const auto* const Given = static_cast<const FILE_FULL_EA_INFORMATION*>(Create.Irp->AssociatedIrp.SystemBuffer);
        uint32_t ErrorOffset = 0;
        NTSTATUS Status = IoCheckEaBufferValidity(Given, Create.IrpSp->Parameters.Create.EaLength, &ErrorOffset);
        if (NT_SUCCESS(Status)) Status = NtfsBuildEaList(IrpContext, Create.Vcb, &EaList, Given, &ErrorOffset);
        if (!NT_SUCCESS(Status)) {
            Create.Irp->IoStatus.Information = ErrorOffset;
            NtfsRaiseStatus(IrpContext, Status);
        }
    }
    NtfsReplaceFileEas(IrpContext, Create.Fcb, &EaList);
}

void NtfsRemoveDataAttributes(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE);
    // Clears the flag even if a removal raises, so it does not reach the rest of the request.
    ScopeExit ChargeAgain([&] { ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE); });

    ATTRIBUTE_CURSOR Context;
    // The loop ends because each round removes the attribute it found, so the next search cannot
    // find it again.
    while (SCB* const Scb = FindIdleNamedStream(IrpContext, Create.Fcb, &Context)) {
        // Dropping the stream's pages can close its last file object.
        Scb->CleanupCount.InterlockedIncrement();
        ScopeExit Release([Scb] { Scb->CleanupCount.InterlockedDecrement(); });

        NtfsRemoveAttributeRecord(IrpContext, Create.Fcb, true, false, &Context);
        SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
        ReportRemovedStream(IrpContext, Create, Scb);
    }
}

void NtfsReplaceAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    SCB* const Scb = Create.Scb;
    SECTION_OBJECT_POINTERS* const Sections = &Scb->NonpagedScb->SegmentObject;
    const int64_t Clusters = NtfsRequestedClusters(IrpContext, Create);
    // Read now because RecreateAttribute may clear the flags, and the reservation of the old
    // stream must still be dropped at the end.
    const bool WasCompressed = IsCompressed(Scb);

    // The cache is told of new sizes through a file object, and the create's own is not bound yet.
    if (Sections->SharedCacheMap != nullptr) NtfsCreateInternalStream(IrpContext, Scb, false);
    // Must come before the sizes are set to 0, or a failure would restore 0 and not the old sizes.
    NtfsSnapshotScb(IrpContext, Scb);
    {
        FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
        Scb->Header.FileSize = 0;
        Scb->Header.ValidDataLength = 0;
        Scb->ValidDataOnDisk = 0;
    }

    // A failure takes the file back to the request's last commit. Once that is no longer the file as it was, as
    // after the removal of a stream of many runs, which commits on its way, the emptied file is committed before
    // anything that can find the disk full, or the failure would leave part of a stream.
    const bool CommitEmptied = Clusters != 0 && IrpContext->CommittedTransactions != 0;
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) {
        // The first call leaves an empty attribute and commits it; the second replaces that with
        // one that has the requested allocation.
        if (CommitEmptied) RecreateAttribute(IrpContext, Create, 0);
        RecreateAttribute(IrpContext, Create, Create.Irp->Overlay.AllocationSize);
    } else {
        ReplaceNonresident(IrpContext, Create, Clusters, CommitEmptied);
    }

    if (WasCompressed) NtfsDropCompressionReservation(Scb);
    // Without a stream file object there is nothing through which to announce the sizes, so the
    // step is skipped.
    if (FILE_OBJECT* const Stream = Scb->FileObject) CcSetFileSizes(Stream, CcFileSizesOf(Scb->Header));
    CcPurgeCacheSection(Sections);
}

// Touches only the FCB in memory. Without a saved state, as for a named stream or a refusal before
// the first change, there is nothing to put back.
void NtfsUndoFailedOverwrite(const CREATE_REQUEST& Create) {
    if (!Create.Overwritten) return;
    Create.Fcb->Info.FileAttributes = Create.Overwritten->FileAttributes;
    Create.Fcb->Info.PackedEaSize = Create.Overwritten->PackedEaSize;
}
