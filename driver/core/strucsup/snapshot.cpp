// Snapshots of streams, and their restoration around a rollback.
//
// The rollback may have to reach any page that the stream had before the request or has now. So sizes that the request
// lowered go back up before it, and sizes that the request raised come down only afterwards.
#include "core/strucsup/snapshot.h"

#include "core/filobsup/fileobject.h"
#include "core/ntfsdata/exception.h"
#include "ondisk/layout/attribute.h"

namespace {

constexpr uint32_t STATE_OF_ONE_REQUEST =
    SCB_STATE_CREATED_IN_REQUEST | SCB_STATE_RESTORED | SCB_STATE_CONVERTED_TO_NONRESIDENT;

void ForgetMftChanges(SCB_MFT& Mft) {
    FsRtlTruncateLargeMcb(&Mft.AddedClusters, 0);
    FsRtlTruncateLargeMcb(&Mft.RemovedClusters, 0);
    Mft.FreeRecordChange = 0;
    Mft.HoleRecordChange = 0;
}

void Record(SCB_SNAPSHOT* Snapshot) {
    SCB* const Scb = Snapshot->Scb;
    Snapshot->AllocationSize = Scb->Header.AllocationSize;
    Snapshot->Resident = FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT);
    Snapshot->AttributeDeleted = FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    Snapshot->FileDeleted = FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED);
    Snapshot->FileSize = Scb->Header.FileSize;
    Snapshot->ValidDataLength = Scb->Header.ValidDataLength;
    Snapshot->ValidDataOnDisk = Scb->ValidDataOnDisk;
    Snapshot->TotalAllocated = Scb->TotalAllocated;
    if (Scb == Scb->Vcb->MftScb) ForgetMftChanges(Scb->ScbType.Mft);
}

void RestoreAllocationSize(const SCB_SNAPSHOT* Snapshot) {
    SCB* const Scb = Snapshot->Scb;
    Scb->Header.AllocationSize = Snapshot->AllocationSize;
    AssignFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT, Snapshot->Resident);
}

// Without one of these, another thread may have moved the sizes meanwhile, and they are not the request's to undo.
bool OwnsSizes(const IRP_CONTEXT* IrpContext, const SCB_SNAPSHOT* Snapshot) {
    const SCB* const Scb = Snapshot->Scb;

    // A rename empties the file that it replaces under a paging resource that the context does not record.
    const bool Emptied = Snapshot->LowestModifiedVcn == 0 && Snapshot->HighestModifiedVcn == MAXLONGLONG &&
                         Scb->Header.AllocationSize == 0;
    return Emptied || FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM | SCB_STATE_CONVERTED_TO_NONRESIDENT) ||
           IrpContext->FcbWithPagingExclusive == Scb->Fcb || IrpContext->FcbWithPagingExclusive == Scb;
}

// Returns whether the file size was put back.
bool RestoreSizes(const SCB_SNAPSHOT* Snapshot, bool Higher) {
    SCB* const Scb = Snapshot->Scb;
    FSRTL_ADVANCED_FCB_HEADER& Header = Scb->Header;
    const FAST_MUTEX_HOLD Sizes(Header.FastMutex);

    if ((Snapshot->AllocationSize >= Header.AllocationSize) == Higher) {
        RestoreAllocationSize(Snapshot);
        if (Scb->CompressionUnit != 0) Header.IsFastIoPossible = NtfsIsFastIoPossible(Scb);
    }

    // The valid data never reaches beyond the file, even for a moment.
    const bool FileSizeRestored = (Snapshot->FileSize > Header.FileSize) == Higher;
    if (FileSizeRestored && Higher) Header.FileSize = Snapshot->FileSize;
    if ((Snapshot->ValidDataLength > Header.ValidDataLength) == Higher)
        Header.ValidDataLength = Snapshot->ValidDataLength;
    if (FileSizeRestored) Header.FileSize = Snapshot->FileSize;

    if (FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA)) Scb->Fcb->Info.FileSize = Header.FileSize;
    return FileSizeRestored;
}

// A metadata attribute has a stream only while it is not resident, so this SCB stands for nothing any more.
void RetireStream(SCB* Scb) {
    CcPurgeCacheSection(&Scb->NonpagedScb->SegmentObject);

    const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    Scb->Header.ValidDataLength = 0;
    Scb->Header.FileSize = 0;
    Scb->Header.AllocationSize = 0;
    Scb->ValidDataOnDisk = 0;
    SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED | SCB_STATE_FILE_SIZE_LOADED | SCB_STATE_HEADER_INITIALIZED);
    Scb->AttributeTypeCode = $UNUSED;
}

void RestoreMapping(const SCB_SNAPSHOT* Snapshot, bool HasHandles) {
    SCB* const Scb = Snapshot->Scb;
    Scb->ValidDataOnDisk = Snapshot->ValidDataOnDisk;

    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) {
        NtfsTruncateMcb(&Scb->Mcb, 0, MAXLONGLONG, true);
        if (Scb->AttributeTypeCode != $DATA && NtfsIsDataScb(Scb) && !HasHandles) RetireStream(Scb);
    } else if (Snapshot->LowestModifiedVcn != MAXLONGLONG && Scb != Scb->Vcb->MftScb) {
        NtfsTruncateMcb(&Scb->Mcb, Snapshot->LowestModifiedVcn, Snapshot->HighestModifiedVcn, false);
    }
    Scb->TotalAllocated = Snapshot->TotalAllocated;
}

void TellCacheTheSizes(IRP_CONTEXT* IrpContext, SCB* Scb) {
    // A paging write comes from the cache itself, with the pages in hand.
    const IRP* const Irp = IrpContext->RequestIrp;
    if (IrpContext->MajorFunction == IRP_MJ_WRITE && Irp != nullptr && FlagOn(Irp->Flags, IRP_PAGING_IO)) return;

    // The stream may be cached through any of its file objects, and the cache asks only for the section and disk.
    FILE_OBJECT AnyFileObject{};
    AnyFileObject.DeviceObject = Scb->Vcb->Vpb->RealDevice;
    AnyFileObject.Vpb = Scb->Vcb->Vpb;
    AnyFileObject.SectionObjectPointer = &Scb->NonpagedScb->SegmentObject;
    if (!CcIsFileCached(&AnyFileObject)) return;
    NtfsIgnoreFailure(IrpContext, [&] { CcSetFileSizes(&AnyFileObject, CcFileSizesOf(Scb->Header)); });
}

// Only a deletion that the failed request made itself: what was gone before the snapshot stays gone.
void UndoDeletion(const IRP_CONTEXT* IrpContext, const SCB_SNAPSHOT* Snapshot) {
    SCB* const Scb = Snapshot->Scb;
    if (Scb->AttributeTypeCode == $UNUSED) return;

    // A create that fails marks the file that it was making as deleted, and the rollback makes that true.
    if (IrpContext->MajorFunction == IRP_MJ_CREATE && FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED)) return;

    if (!Snapshot->AttributeDeleted) ClearFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    if (!Snapshot->FileDeleted) ClearFlag(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED);
}

template <class VISIT>
void ForEachRun(const LARGE_MCB& Mcb, VISIT Visit) {
    VCN Vcn;
    LCN Lcn;
    int64_t ClusterCount;
    for (uint32_t Run = 0; FsRtlGetNextLargeMcbEntry(&Mcb, Run, &Vcn, &Lcn, &ClusterCount); ++Run) {
        if (Lcn != UNUSED_LCN) Visit(Vcn, Lcn, ClusterCount);
    }
}

// The MFT's runs cannot be dropped and read again like those of other streams: reading them needs them.
void UndoMftChanges(IRP_CONTEXT* IrpContext, SCB* Scb) {
    VCB* const Vcb = Scb->Vcb;
    SCB_MFT& Mft = Scb->ScbType.Mft;
    Vcb->MftRecordAllocationContext.BitmapBits = RECORD_ALLOCATION_STALE;
    {
        const FAST_MUTEX_HOLD Counts(&Vcb->CheckpointMutex);
        Vcb->MftFreeRecords -= Mft.FreeRecordChange;
        Vcb->MftHoleRecords -= Mft.HoleRecordChange;
        if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RECORD_15))
            ClearFlag(Vcb->MftReserveFlags, VCB_MFT_EXTENSION_IN_RECORD_15);
        if (FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE)) {
            ClearFlag(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD);
            Mft.ReservedIndex = 0;
        }
    }
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RECORD_15 | IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE);

    ForEachRun(Mft.AddedClusters, [&](VCN Vcn, LCN, int64_t Count) { NtfsRemoveMcbEntries(&Scb->Mcb, Vcn, Count); });
    ForEachRun(Mft.RemovedClusters,
               [&](VCN Vcn, LCN Lcn, int64_t Count) { NtfsAddMcbEntry(&Scb->Mcb, Vcn, Lcn, Count); });
    ForgetMftChanges(Mft);
}

void FinishRestore(IRP_CONTEXT* IrpContext, SCB* Scb) {
    ClearFlag(Scb->ScbState, SCB_STATE_RESTORED);
    if (FlagOn(Scb->ScbState, SCB_STATE_CREATED_IN_REQUEST)) {
        ClearFlag(Scb->ScbState,
                  SCB_STATE_CREATED_IN_REQUEST | SCB_STATE_FILE_SIZE_LOADED | SCB_STATE_HEADER_INITIALIZED);
    }

    if (Scb == Scb->Vcb->MftScb) {
        UndoMftChanges(IrpContext, Scb);
    } else if (NtfsIsIndexScb(Scb)) {
        Scb->ScbType.Index.RecordAllocationContext.BitmapBits = RECORD_ALLOCATION_STALE;
        ++Scb->ScbType.Index.ChangeCount;  // a hint may name a buffer that the rollback has freed
    }
}

void RestoreSnapshot(IRP_CONTEXT* IrpContext, const SCB_SNAPSHOT* Snapshot, bool Higher) {
    SCB* const Scb = Snapshot->Scb;

    // A call into the cache can end in a close, which must not tear the stream down.
    const bool HasHandles = Scb->CleanupCount.InterlockedIncrement() > 1;
    ScopeExit Unpin([&] { Scb->CleanupCount.InterlockedDecrement(); });

    const bool FileSizeRestored = OwnsSizes(IrpContext, Snapshot) && RestoreSizes(Snapshot, Higher);
    if (Higher) {
        SetFlag(Scb->ScbState, SCB_STATE_RESTORED);
    } else {
        RestoreMapping(Snapshot, HasHandles);
    }
    if (FileSizeRestored) TellCacheTheSizes(IrpContext, Scb);
    if (FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA)) Scb->Fcb->Info.AllocatedLength = Scb->TotalAllocated;

    UndoDeletion(IrpContext, Snapshot);
    if (!Higher) FinishRestore(IrpContext, Scb);
}

void KeepLargerSizes(const SCB_SNAPSHOT* Snapshot) {
    SCB* const Scb = Snapshot->Scb;
    FSRTL_ADVANCED_FCB_HEADER& Header = Scb->Header;
    {
        const FAST_MUTEX_HOLD Sizes(Header.FastMutex);
        if (Snapshot->AllocationSize > Header.AllocationSize) RestoreAllocationSize(Snapshot);
        Header.FileSize = Max(Header.FileSize, Snapshot->FileSize);
        Header.ValidDataLength = Max(Header.ValidDataLength, Snapshot->ValidDataLength);
        Header.IsFastIoPossible = NtfsIsFastIoPossible(Scb);
    }

    // User data can have its runs read again. Any other stream may be needed to do that reading.
    if (Scb->AttributeTypeCode == $DATA && NtfsIsUserFile(Scb->Fcb) &&
        !FlagOn(Scb->Fcb->FcbState, FCB_STATE_PAGING_FILE)) {
        NtfsTruncateMcb(&Scb->Mcb, 0, MAXLONGLONG, false);
    } else {
        NtfsTruncateMcb(&Scb->Mcb, ClustersFromBytes(Scb->Vcb, Header.AllocationSize), MAXLONGLONG, true);
    }
}

}  // namespace

void NtfsSnapshotScb(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (!FlagOn(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED) || Scb->ScbSnapshot != nullptr || Scb == Scb->Vcb->BitmapScb)
        return;

    SCB_SNAPSHOT* Snapshot = &IrpContext->Snapshot;
    if (Snapshot->SnapshotLinks.IsLinked())
        Snapshot = static_cast<SCB_SNAPSHOT*>(ExAllocateFromLookasideList(&NtfsScbSnapshotLookasideList));
    IrpContext->SnapshotQueue.InsertTail(Snapshot);

    Snapshot->LowestModifiedVcn = MAXLONGLONG;
    Snapshot->HighestModifiedVcn = 0;
    Snapshot->Scb = Scb;
    Scb->ScbSnapshot = Snapshot;
    Record(Snapshot);
}

void NtfsRefreshScbSnapshots(IRP_CONTEXT* IrpContext) {
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RECORD_15 | IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE);
    for (SCB_SNAPSHOT* const Snapshot : IrpContext->SnapshotQueue) {
        if (Snapshot->Scb != nullptr) Record(Snapshot);
    }
}

void NtfsFreeSnapshotsForFcb(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    for (SCB_SNAPSHOT* const Snapshot : IrpContext->SnapshotQueue) {
        if (SCB* const Scb = Snapshot->Scb) {
            if (Fcb != nullptr && Scb->Fcb != Fcb) continue;
            ClearFlag(Scb->ScbState, STATE_OF_ONE_REQUEST);
            Scb->ScbSnapshot = nullptr;
        }
        IrpContext->SnapshotQueue.Remove(Snapshot);
        if (Snapshot != &IrpContext->Snapshot) ExFreeToLookasideList(&NtfsScbSnapshotLookasideList, Snapshot);
    }
}

void NtfsRestoreScbSnapshots(IRP_CONTEXT* IrpContext, bool Higher) {
    for (const SCB_SNAPSHOT* const Snapshot : IrpContext->SnapshotQueue) {
        if (Snapshot->Scb != nullptr) RestoreSnapshot(IrpContext, Snapshot, Higher);
    }
}

void NtfsKeepLargerSnapshotSizes(IRP_CONTEXT* IrpContext) {
    for (const SCB_SNAPSHOT* const Snapshot : IrpContext->SnapshotQueue) {
        if (Snapshot->Scb != nullptr) KeepLargerSizes(Snapshot);
    }
}
