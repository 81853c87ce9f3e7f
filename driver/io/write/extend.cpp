// The sizes of a growing stream. The allocation moves first and is committed, then the file size, and the valid data
// length only after the data. No transaction is open while the cache copies, and no failure makes a file shorter.
#include "io/write/extend.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/value.h"

namespace {

// Converting a value pins its page with the file held. A reader that was paging it in just then would be waiting for
// the file in turn, so the page is brought in beforehand. No reader can start caching the stream meanwhile, since that
// takes the end-of-file advance.
void HoldResidentPage(const WRITE_REQUEST& Write, BCB** Map) {
    if (!FlagOn(Write.Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT) || Write.Scb->Header.FileSize == 0 ||
        !CcIsFileCached(Write.CacheObject)) {
        return;
    }
    FILE_OBJECT* FileObject = Write.CacheObject;
    if (FileObject->PrivateCacheMap == nullptr) {
        NtfsCreateInternalStream(Write.IrpContext, Write.Scb, /*UpdateScb=*/false);
        FileObject = Write.Scb->FileObject;
    }
    void* Page;
    if (!CcMapData(FileObject, 0, 1, Write.Wait(), Map, &Page)) NtfsRaiseStatus(Write.IrpContext, STATUS_CANT_WAIT);
}

void ResizeValue(const WRITE_REQUEST& Write, int64_t Length, ATTRIBUTE_CONTEXT* Context) {
    NtfsModifyAttributeValue(Write.IrpContext, Write.Fcb, static_cast<uint32_t>(Length), nullptr, 0,
                             /*SetNewLength=*/true, /*LogNonresidentWrites=*/false, /*CreateSectionUnderway=*/false,
                             /*PreserveContext=*/true, Context);
}

void GrowResidentValue(const WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFindScbAttribute(Write.IrpContext, Scb, &Context);
    if (!NtfsIsAttributeResident(Attribute))
        NtfsRaiseStatus(Write.IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Write.Fcb);

    const uint32_t ValueLength = Attribute->Form.Resident.ValueLength;
    if (Write.End() <= NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&Context)) + QuadAlign(ValueLength)) {
        ResizeValue(Write, Write.End(), &Context);
        Scb->Header.AllocationSize = QuadAlign(Write.End());
        Scb->TotalAllocated = QuadAlign(Write.End());
        return;
    }

    // The conversion takes the value's length for the file size, which may have moved on in the cache alone.
    if (ValueLength != Scb->Header.FileSize) ResizeValue(Write, Scb->Header.FileSize, &Context);

    // For a non-cached write the value goes straight to its cluster: left in the cache, it would land on the new data.
    NtfsMakeAttributeNonresident(Write.IrpContext, Write.Fcb, NtfsFoundAttribute(&Context),
                                 /*CreateSectionUnderway=*/Write.NonCachedIo, &Context);
}

void GrowAllocation(const WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    const uint32_t Unit = Scb->CompressionUnit;
    int64_t From = Scb->Header.AllocationSize;

    // Whole units of zeros need no clusters.
    if (Unit != 0 && Write.StartingVbo - Scb->Header.ValidDataLength > 2 * int64_t{Unit})
        From = Max(From, AlignDown(Write.StartingVbo, Unit));

    const VCN FirstVcn = ClustersFromBytes(Write.Vcb, From);
    NtfsExtendAllocation(Write.IrpContext, Write.CacheObject, Scb, FirstVcn,
                         ClustersFromBytes(Write.Vcb, Write.End()) - FirstVcn, /*AskForMore=*/Unit == 0);
}

void MakeRoom(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    SCB* const Scb = Write.Scb;
    PINNED ResidentPage;
    if (!Write.NonCachedIo) HoldResidentPage(Write, &ResidentPage);

    // After a failure the file stays with the request, for the rollback.
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) GrowResidentValue(Write);
    if (Write.End() > Scb->Header.AllocationSize) GrowAllocation(Write);
    SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);

    NtfsCommitRequest(IrpContext);
    Write.OldFileSize = Scb->Header.FileSize;
    NtfsReleaseScb(IrpContext, Scb);
    NtfsReleaseCommittedFcbs(IrpContext);
    NtfsReleaseSharedResources(IrpContext);
}

// Writing through the cache sends the whole of the last page, with whatever a mapping has put in the rest of it.
int64_t EndOfValidData(const WRITE_REQUEST& Write) {
    const FSRTL_ADVANCED_FCB_HEADER& Header = Write.Scb->Header;
    if (Write.WroteNothing) return Header.ValidDataLength;
    return Write.WriteThrough && !Write.NonCachedIo ? Min(AlignUp(Write.End(), PAGE_SIZE), Header.FileSize)
                                                    : Write.End();
}

// A recorded valid data length vouches for all below it, so it stops at a page that only the cache has. After a crash
// the file would show what that page's clusters held before. The lazy writer records the rest in its time.
int64_t DurableEnd(const WRITE_REQUEST& Write, int64_t ValidEnd) {
    if (Write.CacheFlushed) return ValidEnd;
    const int64_t Unwritten = CcGetFirstUnwrittenOffset(&Write.Scb->NonpagedScb->SegmentObject);
    return Unwritten < Write.StartingVbo ? Min(Unwritten, ValidEnd) : ValidEnd;
}

bool IsRecordedAsValid(const WRITE_REQUEST& Write) {
    const RESOURCE_HOLD Main(Write.Scb->Header.Resource, ResourceShared);
    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFindScbAttribute(Write.IrpContext, Write.Scb, &Context);
    return NtfsIsAttributeResident(Attribute) || Attribute->Form.Nonresident.ValidDataLength >= Write.End();
}

}  // namespace

void NtfsRecordValidDataBelowWrite(WRITE_REQUEST& Write) {
    if (IsRecordedAsValid(Write)) return;
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    NtfsRaiseIfFlushFailed(IrpContext, CcFlushCacheBelow(&Write.Scb->NonpagedScb->SegmentObject, Write.End()));

    NtfsAcquireExclusiveScb(IrpContext, Write.Scb);
    NtfsWriteAttributeSizes(IrpContext, Write.Scb, Write.End(), /*AdvanceOnly=*/true, /*LogIt=*/true);
    NtfsCommitRequest(IrpContext);
    NtfsReleaseScb(IrpContext, Write.Scb);
}

void NtfsExtendForWrite(WRITE_REQUEST& Write) {
    FSRTL_ADVANCED_FCB_HEADER& Header = Write.Scb->Header;
    if (Write.End() > Header.AllocationSize) MakeRoom(Write);

    if (Write.End() > Header.FileSize) {
        const FAST_MUTEX_HOLD Hold(Header.FastMutex);
        Header.FileSize = Write.End();
        SetFlag(Write.FileObject->Flags, FO_FILE_SIZE_CHANGED);
    }

    if (!Write.PagingIo && CcIsFileCached(Write.CacheObject)) {
        CcSetFileSizes(Write.CacheObject, CcFileSizesOf(Header));
    } else {
        Write.SetFileSizesLater = true;
    }
}

void NtfsZeroGapBeforeWrite(WRITE_REQUEST& Write) {
    const int64_t ValidDataLength = Write.Scb->Header.ValidDataLength;
    if (!Write.DoingIoAtEof || Write.StartingVbo <= ValidDataLength) return;

    // A mapping can have written no further than the old end of the file.
    if (!NtfsZeroStreamRange(Write.IrpContext, Write.Scb, Write.CacheObject, ValidDataLength,
                             Write.StartingVbo - ValidDataLength, Write.OldFileSize)) {
        NtfsRaiseStatus(Write.IrpContext, STATUS_CANT_WAIT);
    }
    Write.OldFileSize = Max(Write.OldFileSize, Write.StartingVbo);
    if (Write.NonCachedIo || !FlagOn(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH)) return;

    // Zeroing starts at a sector boundary, so a gap that ends inside the sector holding the valid end sends no page
    // out. Counting that page as valid would page its old clusters in under the write.
    if (AlignUp(ValidDataLength, int64_t{Write.Vcb->BytesPerSector}) >= Write.StartingVbo) return;

    // What a mapping had put in the gap has gone to the disk with the zeros, and must count even if the write fails.
    SetFlag(Write.Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    const FAST_MUTEX_HOLD Hold(Write.Scb->Header.FastMutex);
    Write.Scb->Header.ValidDataLength = Min(AlignUp(Write.StartingVbo, PAGE_SIZE), Write.OldFileSize);
}

void NtfsPublishWrittenSizes(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    SCB* const Scb = Write.Scb;
    const int64_t ValidEnd = EndOfValidData(Write);

    // A stream that is being rolled back must not start another transaction.
    if (Write.WriteThrough && !FlagOn(Scb->ScbState, SCB_STATE_RESTORED)) {
        NtfsAcquireExclusiveScb(IrpContext, Scb);
        NtfsUpdateScbFromFileObject(Write.FileObject, Scb, /*UpdateTimes=*/false);
        NtfsWriteAttributeSizes(IrpContext, Scb, DurableEnd(Write, ValidEnd), /*AdvanceOnly=*/true, /*LogIt=*/true);
        ClearFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);

        // Before the advance is given up, or a rollback could take the next writer's sizes with it.
        NtfsCommitRequest(IrpContext);
        NtfsReleaseScb(IrpContext, Scb);
    } else {
        SetFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    }

    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.ValidDataLength = Max(Scb->Header.ValidDataLength, ValidEnd);
}

void NtfsUndoFileExtension(const WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;

    // A gap that has been zeroed in part counts as valid already.
    const int64_t FileSize = Max(Write.OldFileSize, Scb->Header.ValidDataLength);
    if (Scb->Header.FileSize <= FileSize) return;

    const RESOURCE_HOLD Main(Scb->Header.Resource, ResourceExclusive);
    Scb->ValidDataOnDisk = Min(Scb->ValidDataOnDisk, FileSize);

    // A snapshot taken since the size moved would bring the new size back.
    if (SCB_SNAPSHOT* Snapshot = Scb->ScbSnapshot) {
        Snapshot->FileSize = Min(Snapshot->FileSize, FileSize);
        Snapshot->ValidDataOnDisk = Min(Snapshot->ValidDataOnDisk, FileSize);
    }

    // The lazy writer may have recorded the larger size meanwhile.
    SetFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.FileSize = FileSize;
    CcSetCachedFileSize(Write.CacheObject, FileSize);
}
