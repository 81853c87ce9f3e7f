// A stream's sizes on a caller's demand. Valid data never reaches beyond the file size, nor that beyond the
// allocation. A new end of file reaches the cache only after the commit, because dropped pages do not come back.
#include "requests/fileinfo/sizes.h"

#include "core/filobsup/fileobject.h"
#include "core/strucsup/snapshot.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/value.h"
#include "platform/fileinfo.h"
#include "requests/fileinfo/parents.h"

namespace {

struct RESIZE {
    FILE_OBJECT* FileObject;
    SCB* Scb;
    CCB* Ccb;
    int64_t NewSize;
    bool PagingIo;
    bool VcbHeld;
};

bool IsResident(const SCB* Scb) { return FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT); }
bool IsPagingFile(const SCB* Scb) { return FlagOn(Scb->Fcb->FcbState, FCB_STATE_PAGING_FILE); }

// Gives false for a stream that is gone, whose sizes no longer matter.
bool PrepareStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) return false;
    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsLoadScbFromAttribute(IrpContext, Scb);
    NtfsSnapshotScb(IrpContext, Scb);
    return true;
}

NTSTATUS CheckNewSize(const RESIZE& Resize) {
    if (Resize.NewSize < 0) return STATUS_INVALID_PARAMETER;
    if (Resize.NewSize > MAXLONGLONG - Resize.Scb->Vcb->ClusterMask) return STATUS_DISK_FULL;
    if (Resize.NewSize < Resize.Scb->Header.FileSize &&
        !MmCanFileBeTruncated(Resize.FileObject->SectionObjectPointer, &Resize.NewSize))
        return STATUS_USER_MAPPED_FILE;
    return STATUS_SUCCESS;
}

void MakeNonresident(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    ATTRIBUTE_CURSOR Context;
    ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFindScbAttribute(IrpContext, Resize.Scb, &Context);
    NtfsMakeAttributeNonresident(IrpContext, Resize.Scb->Fcb, Attribute, Resize.PagingIo, &Context);
}

// Keeps the first Kept bytes of a resident value, and zeros after them. A file record without room for that makes
// the stream nonresident.
void ResizeResidentValue(IRP_CONTEXT* IrpContext, const RESIZE& Resize, int64_t Kept, int64_t NewLength) {
    SCB* const Scb = Resize.Scb;
    {
        ATTRIBUTE_CURSOR Context;
        NtfsFindScbAttribute(IrpContext, Scb, &Context);
        NtfsModifyAttributeValue(IrpContext, Scb->Fcb, static_cast<uint32_t>(Kept), nullptr,
                                 static_cast<uint32_t>(NewLength - Kept), true, false, Resize.PagingIo, false,
                                 &Context);
    }

    FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    Scb->Header.FileSize = NewLength;
    if (!IsResident(Scb)) return;
    Scb->Header.ValidDataLength = NewLength;
    Scb->Header.AllocationSize = QuadAlign(NewLength);
    Scb->TotalAllocated = QuadAlign(NewLength);
}

void GrowAllocation(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    const VCB* const Vcb = Resize.Scb->Vcb;
    const VCN End = ClustersFromBytes(Vcb, Resize.Scb->Header.AllocationSize);
    NtfsExtendAllocation(IrpContext, Resize.FileObject, Resize.Scb, End, ClustersFromBytes(Vcb, Resize.NewSize) - End,
                         false);
}

// Transfers to a paging file must never need the file record.
void PreloadPagingFile(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (IsPagingFile(Scb))
        NtfsPreloadAllocation(IrpContext, Scb, 0, ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize));
}

void SetNonresidentAllocation(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    SCB* const Scb = Resize.Scb;
    const int64_t Wanted = ClusterAlign(Scb->Vcb, Resize.NewSize);
    if (Wanted > Scb->Header.AllocationSize) {
        // Set first, because a large allocation is committed in parts and may fail after some of them.
        SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
        GrowAllocation(IrpContext, Resize);
    } else if (Wanted < Scb->Header.AllocationSize) {
        NtfsRemoveAllocation(IrpContext, Resize.FileObject, Scb, ClustersFromBytes(Scb->Vcb, Wanted), MAXLONGLONG, true,
                             true);
    }
    PreloadPagingFile(IrpContext, Scb);
}

void SetNonresidentEndOfFile(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    SCB* const Scb = Resize.Scb;
    const int64_t NewSize = Resize.NewSize;
    if (NewSize > Scb->Header.AllocationSize) GrowAllocation(IrpContext, Resize);
    PreloadPagingFile(IrpContext, Scb);

    // A paging file is only read where it has been written, so all of it counts as valid.
    const bool AllValid = IsPagingFile(Scb);
    {
        FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
        if (NewSize < Scb->Header.FileSize) SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
        if (AllValid || NewSize < Scb->Header.ValidDataLength) Scb->Header.ValidDataLength = NewSize;
        if (AllValid || NewSize < Scb->ValidDataOnDisk) Scb->ValidDataOnDisk = NewSize;
        Scb->Header.FileSize = NewSize;
    }
    NtfsWriteAttributeSizes(IrpContext, Scb, Scb->Header.ValidDataLength, AllValid, true);
}

void ForgetPendingSizes(SCB* Scb) {
    FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    ClearFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
}

// Folds what the file object has noted into the file, commits, and passes the result on to the directory.
void CommitFileChanges(IRP_CONTEXT* IrpContext, const RESIZE& Resize, bool SizesWritten) {
    FCB* const Fcb = Resize.Scb->Fcb;
    NtfsUpdateScbFromFileObject(Resize.FileObject, Resize.Scb, Resize.VcbHeld);
    if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) NtfsWriteStandardInformation(IrpContext, Fcb);

    NtfsCommitRequest(IrpContext);
    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    if (SizesWritten) ForgetPendingSizes(Resize.Scb);
    if (Resize.VcbHeld) NtfsUpdateParentsAfterSetInfo(IrpContext, Fcb, Resize.Ccb);
}

// Setting a size counts as writing to the file, even if it is the size that the stream had.
void CommitResize(IRP_CONTEXT* IrpContext, const RESIZE& Resize, bool SizeChanged) {
    if (SizeChanged) SetFlag(Resize.FileObject->Flags, FO_FILE_SIZE_CHANGED);
    if (Resize.Ccb != nullptr) {
        SetFlag(Resize.Ccb->Flags, CCB_FLAG_UPDATE_LAST_WRITE | CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
    } else {
        SetFlag(Resize.FileObject->Flags, FO_FILE_MODIFIED);
    }
    CommitFileChanges(IrpContext, Resize, SizeChanged);
}

// It is the cache that zeroes what lies behind a new end of file, so the stream needs a cache map.
void EnsureCacheMap(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    if (!CcIsFileCached(Resize.FileObject) && !IsPagingFile(Resize.Scb) && !Resize.PagingIo)
        NtfsCreateInternalStream(IrpContext, Resize.Scb, false);
}

// The cache may read the last page, and that nested request must not join the directory's transaction.
void CommitParentUpdate(IRP_CONTEXT* IrpContext) {
    if (IrpContext->TransactionId != 0) NtfsCommitRequest(IrpContext);
}

void PassSizesToCache(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    SCB* const Scb = Resize.Scb;
    if (CcIsFileCached(Resize.FileObject)) {
        CommitParentUpdate(IrpContext);
        CcSetFileSizes(Resize.FileObject, CcFileSizesOf(Scb->Header));
    }

    // No cleanup is left to come that would release it.
    if (Scb->CleanupCount == 0 && Scb->FileObject != nullptr) NtfsDeleteInternalStreams(Scb, false);
}

// The stream may have been cut since the lazy writer wrote it.
int64_t ValidLengthToRecord(SCB* Scb, int64_t Written) {
    FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    const int64_t FileSize = Scb->Header.FileSize;
    const int64_t Valid = Scb->Header.ValidDataLength;
    if (Valid >= FileSize || Written <= Valid || Valid >= Scb->ValidDataOnDisk) return Min(Written, FileSize);

    // Writes through a mapping have put more on the disk than the header knows of.
    Scb->Header.ValidDataLength = Min(Scb->ValidDataOnDisk, FileSize);
    return Scb->Header.ValidDataLength;
}

void AdvanceValidData(IRP_CONTEXT* IrpContext, const RESIZE& Resize) {
    SCB* const Scb = Resize.Scb;
    if (!IsResident(Scb))
        NtfsWriteAttributeSizes(IrpContext, Scb, ValidLengthToRecord(Scb, Resize.NewSize), true, true);
    if (Resize.VcbHeld) CommitFileChanges(IrpContext, Resize, false);
    ForgetPendingSizes(Scb);
}

}  // namespace

NTSTATUS NtfsSetAllocationInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    const int64_t NewSize =
        static_cast<const FILE_ALLOCATION_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer)->AllocationSize;
    const RESIZE Resize{FileObject, Scb, Ccb, NewSize, FlagOn(Irp->Flags, IRP_PAGING_IO), true};
    if (!PrepareStream(IrpContext, Scb)) return STATUS_SUCCESS;
    if (const NTSTATUS Status = CheckNewSize(Resize); Status != STATUS_SUCCESS) return Status;

    const int64_t OldSize = Scb->Header.AllocationSize;
    const bool StaysResident = IsResident(Scb) && NewSize <= OldSize;
    const bool ValueCut = StaysResident && QuadAlign(NewSize) != OldSize;
    if (ValueCut) ResizeResidentValue(IrpContext, Resize, QuadAlign(NewSize), QuadAlign(NewSize));
    if (!StaysResident) {
        if (IsResident(Scb)) MakeNonresident(IrpContext, Resize);
        SetNonresidentAllocation(IrpContext, Resize);
    }
    CommitResize(IrpContext, Resize, Scb->Header.AllocationSize != OldSize);

    if (ValueCut) {
        CommitParentUpdate(IrpContext);
        EnsureCacheMap(IrpContext, Resize);
        PassSizesToCache(IrpContext, Resize);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsSetEndOfFileInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb,
                              bool VcbHeld) {
    PAGED_CODE();
    const int64_t NewSize =
        static_cast<const FILE_END_OF_FILE_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer)->EndOfFile;
    const RESIZE Resize{FileObject, Scb, Ccb, NewSize, FlagOn(Irp->Flags, IRP_PAGING_IO), VcbHeld};
    if (!PrepareStream(IrpContext, Scb)) return STATUS_SUCCESS;
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.AdvanceOnly) {
        AdvanceValidData(IrpContext, Resize);
        return STATUS_SUCCESS;
    }
    if (const NTSTATUS Status = CheckNewSize(Resize); Status != STATUS_SUCCESS) return Status;

    const bool SizeChanged = NewSize != Scb->Header.FileSize;
    const bool InFileRecord = IsResident(Scb) && (!SizeChanged || NewSize < Scb->Vcb->BytesPerFileRecordSegment);
    if (SizeChanged) {
        if (InFileRecord) {
            const int64_t Kept = NewSize > Scb->Header.FileSize ? Scb->Header.ValidDataLength.Load() : NewSize;
            ResizeResidentValue(IrpContext, Resize, Kept, NewSize);
        } else if (IsResident(Scb)) {
            MakeNonresident(IrpContext, Resize);
        }
        EnsureCacheMap(IrpContext, Resize);
    }
    if (!InFileRecord) SetNonresidentEndOfFile(IrpContext, Resize);

    CommitResize(IrpContext, Resize, SizeChanged);
    PassSizesToCache(IrpContext, Resize);
    return STATUS_SUCCESS;
}
