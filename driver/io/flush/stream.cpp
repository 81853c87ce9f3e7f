// Flushing and purging the streams and records of one file. No transaction is open while pages are written, because
// the paging writes commit transactions of their own.
#include "io/flush/stream.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "io/flush.h"
#include "logging/logsup/commit.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/sizes.h"

namespace {

// After a flush all the valid data is on the disk.
void CommitSizes(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (FlagOn(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED))
        NtfsWriteAttributeSizes(IrpContext, Scb, Scb->Header.ValidDataLength, /*AdvanceOnly=*/true, /*LogIt=*/true);
    NtfsCommitRequest(IrpContext);
}

}  // namespace

void NtfsRaiseIfFlushFailed(IRP_CONTEXT* IrpContext, NTSTATUS FlushStatus) {
    const NTSTATUS Recorded = IrpContext->TopLevelIrpContext->ExceptionStatus;
    if (!NT_SUCCESS(Recorded)) NtfsRaiseStatus(IrpContext, Recorded);
    if (!NT_SUCCESS(FlushStatus)) NtfsNormalizeAndRaiseStatus(IrpContext, FlushStatus);
}

NTSTATUS NtfsFlushStreamCache(IRP_CONTEXT* IrpContext, SCB* Scb, const int64_t* FileOffset, uint32_t Length) {
    PAGED_CODE();
    NtfsCommitRequest(IrpContext);
    NtfsFreeSnapshotsForFcb(IrpContext, nullptr);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    // Other threads' paging writes, which the flush waits for, may need the file.
    const bool Release =
        Scb->Header.PagingIoResource != nullptr && ExIsResourceAcquiredExclusiveLite(Scb->Header.Resource);
    if (Release) NtfsReleaseScb(IrpContext, Scb);

    const NTSTATUS Status = CcFlushCache(&Scb->NonpagedScb->SegmentObject, FileOffset, Length);

    // The caller counts on holding the file afterwards, deleted or not.
    if (Release) {
        NtfsAcquireExclusiveFcb(IrpContext, Scb->Fcb, Scb, /*NoDeleteCheck=*/true);
        NtfsSnapshotScb(IrpContext, Scb);
    }
    return Status;
}

void NtfsFlushStreamAndSizes(IRP_CONTEXT* IrpContext, SCB* Scb) {
    NtfsRaiseIfFlushFailed(IrpContext, NtfsFlushStreamCache(IrpContext, Scb));
    CommitSizes(IrpContext, Scb);
}

bool NtfsPurgeStream(SCB* Scb) {
    SECTION_OBJECT_POINTERS* const Section = &Scb->NonpagedScb->SegmentObject;
    return MmFlushImageSection(Section, MmFlushForWrite) && CcPurgeCacheSection(Section);
}

void NtfsFlushAndPurgeFileStreams(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    PAGED_CODE();
    // The attribute list goes last, since writing the sizes of the others reads it in again.
    for (const bool AttributeList : {false, true}) {
        NtfsForEachStream(Fcb, [&](SCB* Scb) {
            if ((Scb->AttributeTypeCode == $ATTRIBUTE_LIST) != AttributeList) return;
            if (!FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) NtfsFlushStreamAndSizes(IrpContext, Scb);
            NtfsPurgeStream(Scb);
        });
    }
}

void NtfsFlushAndPurgeStream(IRP_CONTEXT* IrpContext, SCB* Scb, SCB* OtherScb) {
    PAGED_CODE();
    NtfsCommitRequest(IrpContext);

    // Held past the request's queue, so that emptying the queue lets nobody in.
    const RESOURCE_HOLD Stream(Scb->Header.Resource, ResourceExclusive);
    const RESOURCE_HOLD Other((OtherScb != nullptr ? OtherScb : Scb)->Header.Resource, ResourceExclusive);
    NtfsReleaseCommittedFcbs(IrpContext);

    SECTION_OBJECT_POINTERS* const Section = &Scb->NonpagedScb->SegmentObject;
    const NTSTATUS Status = CcFlushCache(Section);
    if (NT_SUCCESS(Status) && NT_SUCCESS(IrpContext->TopLevelIrpContext->ExceptionStatus)) CcPurgeCacheSection(Section);

    // Before any raise, because the caller releases them whatever happens.
    NtfsAcquireExclusiveFcb(IrpContext, Scb->Fcb, Scb, /*NoDeleteCheck=*/true);
    if (OtherScb != nullptr) NtfsAcquireExclusiveFcb(IrpContext, OtherScb->Fcb, OtherScb, /*NoDeleteCheck=*/true);
    NtfsSnapshotScb(IrpContext, Scb);
    if (OtherScb != nullptr) NtfsSnapshotScb(IrpContext, OtherScb);

    NtfsRaiseIfFlushFailed(IrpContext, Status);
    if (!FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) CommitSizes(IrpContext, Scb);
}

NTSTATUS NtfsFlushFileRecords(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    PAGED_CODE();
    const VCB* Vcb = Fcb->Vcb;
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $UNUSED, &Context))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Fcb);

    int64_t Flushed = -1;
    do {
        if (Context.FoundAttribute.MftFileOffset == Flushed) continue;
        Flushed = Context.FoundAttribute.MftFileOffset;
        const NTSTATUS Status =
            CcFlushCache(&Vcb->MftScb->NonpagedScb->SegmentObject, &Flushed, Vcb->BytesPerFileRecordSegment);
        if (!NT_SUCCESS(Status)) return FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR);
    } while (NtfsFindNextAttributeByType(IrpContext, Fcb, $UNUSED, &Context));
    return STATUS_SUCCESS;
}
