// SCBs. One is on its file's queue from the moment it is whole until it is deleted, and nothing names it afterwards.
#include "core/strucsup/scb.h"

#include "core/strucsup/fcb.h"
#include "core/strucsup/slots.h"
#include "core/strucsup/snapshot.h"
#include "logging/logsup/openattr.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/bitmpsup/records.h"
#include "ondisk/layout/attribute.h"

namespace {

// What a new SCB is to be.
struct SCB_PLAN {
    FCB* Fcb;
    ATTRIBUTE_TYPE_CODE TypeCode;
    const UNICODE_STRING& Name;
    bool ForRestart;
};

NODE_TYPE_CODE FormOf(const SCB_PLAN& Plan) {
    const int64_t FileNumber = NtfsFileNumber(Plan.Fcb);
    if (Plan.TypeCode == $INDEX_ALLOCATION)
        return FileNumber == ROOT_FILE_NAME_INDEX_NUMBER ? NTFS_NTC_SCB_ROOT_INDEX : NTFS_NTC_SCB_INDEX;
    return Plan.TypeCode == $DATA && FileNumber <= MASTER_FILE_TABLE2_NUMBER ? NTFS_NTC_SCB_MFT : NTFS_NTC_SCB_DATA;
}

bool NeedsPagingResource(const SCB_PLAN& Plan) {
    const int64_t FileNumber = NtfsFileNumber(Plan.Fcb);
    const bool File = NtfsIsUserFile(Plan.Fcb) || FileNumber == ROOT_FILE_NAME_INDEX_NUMBER ||
                      FileNumber == VOLUME_DASD_NUMBER || FileNumber == BIT_MAP_FILE_NUMBER;
    const bool Type = Plan.TypeCode == $DATA || Plan.TypeCode == $EA || Plan.TypeCode >= $FIRST_USER_DEFINED_ATTRIBUTE;
    return File && Type && !Plan.ForRestart;
}

bool IsNonpaged(const SCB_PLAN& Plan) {
    return Plan.ForRestart || Plan.TypeCode == $ATTRIBUTE_LIST || FlagOn(Plan.Fcb->FcbState, FCB_STATE_NONPAGED_POOL);
}

void* AllocateScb(const SCB_PLAN& Plan) {
    if (IsNonpaged(Plan))
        return FsRtlAllocatePoolWithTag(NonPagedPool, sizeof(SCB), Plan.ForRestart ? PoolTag("Ntft") : PoolTag("Ntfn"));

    const bool Index = Plan.TypeCode == $INDEX_ALLOCATION;
    if (Index || Plan.TypeCode == $DATA) {
        if (SCB* const Slot = NtfsFreeSlot(Plan.Fcb, &FCB_WITH_SLOTS::Scb, Index)) return Slot;
    }
    return Index ? FsRtlAllocatePoolWithTag(PagedPool, sizeof(SCB), PoolTag("NtfS"))
                 : ExAllocateFromLookasideList(&NtfsScbDataLookasideList);
}

// Frees the SCB and the blocks that every form has. Also for one that is only partly built.
void FreeScb(SCB* Scb) {
    if (Scb->NonpagedScb != nullptr) ExFreeToLookasideList(&NtfsScbNonpagedLookasideList, Scb->NonpagedScb);
    if (Scb->AttributeName.Buffer != NtfsFileNameIndex.Buffer) ExFreePool(Scb->AttributeName.Buffer);

    if (FlagOn(Scb->ScbState, SCB_STATE_NONPAGED_POOL)) {
        ExFreePool(Scb->Header.FastMutex);
        ExFreePool(Scb);
    } else if (NtfsIsInSlot(Scb->Fcb, &FCB_WITH_SLOTS::Scb, Scb)) {
        Scb->Header.NodeTypeCode = NTFS_NTC_FREE_SLOT;
    } else if (NtfsIsDataScb(Scb)) {
        ExFreeToLookasideList(&NtfsScbDataLookasideList, Scb);
    } else {
        ExFreePool(Scb);
    }
}

UNICODE_STRING CopyAttributeName(const UNICODE_STRING& Name) {
    if (Name.Length == 0) return {};
    if (Name.View() == NtfsFileNameIndex.View()) return NtfsFileNameIndex;

    const auto Room = static_cast<uint16_t>(Name.Length + sizeof(char16_t));
    auto* const Buffer = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Room, STRUCTURE_POOL_TAG);
    RtlCopyMemory(Buffer, Name.Buffer, Name.Length);
    Buffer[Name.Characters()] = u'\0';
    return {Name.Length, Room, Buffer};
}

// Everything about a new SCB that can fail.
void AllocateParts(SCB* Scb, const SCB_PLAN& Plan) {
    FCB* const Fcb = Plan.Fcb;
    if (NeedsPagingResource(Plan)) {
        if (Fcb->PagingIoResource == nullptr) Fcb->PagingIoResource.Publish(NtfsAllocateEresource());
        Scb->Header.PagingIoResource = Fcb->PagingIoResource;
    }
    Scb->AttributeName = CopyAttributeName(Plan.Name);

    if (IsNonpaged(Plan)) {
        Scb->Header.FastMutex =
            FsRtlAllocatePoolWithTag<FAST_MUTEX>(NonPagedPool, sizeof(FAST_MUTEX), STRUCTURE_POOL_TAG);
        ExInitializeFastMutex(Scb->Header.FastMutex);
    } else {
        Scb->Header.FastMutex = Fcb->FcbMutex;
    }

    Scb->NonpagedScb = static_cast<NONPAGED_SCB*>(ExAllocateFromLookasideList(&NtfsScbNonpagedLookasideList));
    RtlZeroMemory(Scb->NonpagedScb, sizeof(NONPAGED_SCB));
    Scb->NonpagedScb->NodeTypeCode = NTFS_NTC_NONPAGED_SCB;
    Scb->NonpagedScb->NodeByteSize = sizeof(NONPAGED_SCB);
    Scb->NonpagedScb->Vcb = Fcb->Vcb;
}

void InitializeForm(SCB* Scb) {
    if (NtfsIsDataScb(Scb)) return FsRtlInitializeOplock(&Scb->ScbType.Data.Oplock);

    NtfsDeallocatedRecordsQueue(Scb).Initialize();
    if (NtfsIsIndexScb(Scb)) return Scb->ScbType.Index.LcbQueue.Initialize();

    FsRtlInitializeLargeMcb(&Scb->ScbType.Mft.AddedClusters, NonPagedPool);
    FsRtlInitializeLargeMcb(&Scb->ScbType.Mft.RemovedClusters, NonPagedPool);
}

// The caller of these two holds FcbMutex.
SCB* BuildScb(const SCB_PLAN& Plan) {
    ASSERT(Plan.TypeCode >= $STANDARD_INFORMATION);
    FCB* const Fcb = Plan.Fcb;
    SCB* const Scb = static_cast<SCB*>(AllocateScb(Plan));
    RtlZeroMemory(Scb, sizeof(SCB));
    Scb->Header.NodeTypeCode = FormOf(Plan);
    Scb->Header.NodeByteSize = sizeof(SCB);
    Scb->Fcb = Fcb;
    Scb->Vcb = Fcb->Vcb;
    Scb->AttributeTypeCode = Plan.TypeCode;
    Scb->ScbState =
        (IsNonpaged(Plan) ? SCB_STATE_NONPAGED_POOL : 0) | (Plan.TypeCode == $DATA ? SCB_STATE_DATA_ATTRIBUTE : 0);

    ScopeExit Undo([&] { FreeScb(Scb); });
    AllocateParts(Scb, Plan);

    Scb->Header.Flags = FSRTL_FLAG_ADVANCED_HEADER;
    Scb->Header.Resource = Fcb->Resource;
    Scb->Header.SegmentObjectPointer = &Scb->NonpagedScb->SegmentObject;
    Scb->EofWaitQueue.Initialize();
    Scb->Header.EofWaitList = &Scb->EofWaitQueue.Head;
    NtfsInitializeNtfsMcb(&Scb->Mcb, Scb, &Scb->McbArray, IsNonpaged(Plan) ? NonPagedPool : PagedPool);
    Undo.Dismiss();

    InitializeForm(Scb);
    NtfsSetScbSystemStreamFlag(Scb);
    Fcb->ScbQueue.InsertTail(Scb);
    return Scb;
}

SCB* FindScb(const SCB_PLAN& Plan) {
    for (SCB* const Scb : Plan.Fcb->ScbQueue) {
        if (Scb->AttributeTypeCode == Plan.TypeCode && !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED) &&
            Scb->AttributeName.View() == Plan.Name.View()) {
            return Scb;
        }
    }
    return nullptr;
}

// An index remembers the stream of its bitmap. The caller holds FcbMutex.
void DetachFromIndexes(IRP_CONTEXT* IrpContext, const SCB* BitmapScb) {
    for (SCB* const Scb : BitmapScb->Fcb->ScbQueue) {
        if (!NtfsIsIndexScb(Scb)) continue;
        SCB_INDEX& Index = Scb->ScbType.Index;
        if (Index.RecordAllocationContext.BitmapScb != BitmapScb) continue;
        NtfsUninitializeRecordAllocation(IrpContext, &Index.RecordAllocationContext);
        Index.AllocationInitialized = false;
    }
}

void DetachFromRequest(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (IrpContext->FcbWithPagingExclusive == Scb) IrpContext->FcbWithPagingExclusive = nullptr;
    for (uint16_t Slot = 0; Slot < IrpContext->SharedScbCapacity; ++Slot) {
        if (IrpContext->SharedScbArray[Slot] != Scb) continue;
        IrpContext->SharedScbArray[Slot] = nullptr;
        ExReleaseResourceLite(Scb->Header.Resource);
    }
}

void FreeFileLock(FILE_LOCK* FileLock) {
    FsRtlUninitializeFileLock(FileLock);
    ExFreeToLookasideList(&NtfsFileLockLookasideList, FileLock);
}

void UninitializeDataForm(SCB* Scb) {
    SCB_DATA& Data = Scb->ScbType.Data;
    FsRtlUninitializeOplock(&Data.Oplock);
    if (Data.FileLock != nullptr) FreeFileLock(Data.FileLock);
    if (Data.TotalReserved != 0 && FlagOn(Scb->ScbState, SCB_STATE_WRITE_ACCESS_SEEN))
        NtfsReturnReservedClusters(Scb->Vcb, ClustersFromBytes(Scb->Vcb, Data.TotalReserved));
    ExFreePool(Data.ReservedBitMap);
}

void UninitializeForm(SCB* Scb) {
    if (NtfsIsDataScb(Scb)) return UninitializeDataForm(Scb);

    // These lists are the request's to free, and must not lead back here when it does.
    STREAM_DEALLOCATED_RECORDS& Freed = NtfsDeallocatedRecordsQueue(Scb);
    while (DEALLOCATED_RECORDS* const Records = Freed.RemoveHead()) {
        Records->StreamLinks = {&Records->StreamLinks, &Records->StreamLinks};
        Records->Scb = nullptr;
    }

    if (NtfsIsIndexScb(Scb)) {
        ASSERT(Scb->ScbType.Index.LcbQueue.IsEmpty());
        ExFreePool(Scb->ScbType.Index.NormalizedName.Buffer);
    } else {
        FsRtlUninitializeLargeMcb(&Scb->ScbType.Mft.AddedClusters);
        FsRtlUninitializeLargeMcb(&Scb->ScbType.Mft.RemovedClusters);
    }
}

}  // namespace

SCB* NtfsCreateScb(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t AttributeTypeCode, const UNICODE_STRING& AttributeName,
                   bool ReturnExistingOnly, bool* ReturnedExistingScb) {
    const SCB_PLAN Plan{Fcb, AttributeTypeCode, AttributeName, false};
    SCB* Scb;
    {
        const FAST_MUTEX_HOLD Queue(Fcb->FcbMutex);
        Scb = FindScb(Plan);
        if (ReturnedExistingScb != nullptr) *ReturnedExistingScb = Scb != nullptr;
        if (Scb == nullptr) return ReturnExistingOnly ? nullptr : BuildScb(Plan);
    }
    if (Scb->ScbSnapshot == nullptr && ExIsResourceAcquiredExclusiveLite(Fcb->Resource))
        NtfsSnapshotScb(IrpContext, Scb);
    return Scb;
}

SCB* NtfsCreateScbForRestart(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE FileReference,
                             uint32_t AttributeTypeCode, const UNICODE_STRING* AttributeName,
                             uint32_t BytesPerIndexBuffer) {
    PAGED_CODE();
    FCB_TABLE_HOLD Table(Vcb);
    FCB* const Fcb = NtfsCreateFcb(IrpContext, Vcb, FileReference, false, true);
    Table.Release();

    const SCB_PLAN Plan{Fcb, AttributeTypeCode, AttributeName != nullptr ? *AttributeName : NtfsEmptyString, true};
    const FAST_MUTEX_HOLD Queue(Fcb->FcbMutex);
    if (SCB* const Existing = FindScb(Plan)) return Existing;

    SCB* const Scb = BuildScb(Plan);
    if (NtfsIsIndexScb(Scb)) Scb->ScbType.Index.BytesPerIndexBuffer = BytesPerIndexBuffer;
    return Scb;
}

void NtfsDeleteScb(IRP_CONTEXT* IrpContext, SCB** Scb) {
    PAGED_CODE();
    SCB* const Stream = std::exchange(*Scb, nullptr);
    FCB* const Fcb = Stream->Fcb;
    {
        const FAST_MUTEX_HOLD Queue(Fcb->FcbMutex);
        Fcb->ScbQueue.Remove(Stream);

        // A rollback may have taken a bitmap's type code away.
        if (Stream->AttributeTypeCode == $BITMAP || Stream->AttributeTypeCode == $UNUSED)
            DetachFromIndexes(IrpContext, Stream);
    }

    if (!NtfsIsUserFile(Fcb)) NtfsForgetSystemScb(Fcb->Vcb, Stream);
    if (Stream->NonpagedScb->OpenAttributeTableIndex != 0) NtfsDetachOpenAttribute(Stream);
    if (SCB_SNAPSHOT* const Snapshot = Stream->ScbSnapshot) Snapshot->Scb = nullptr;
    DetachFromRequest(IrpContext, Stream);
    if (IrpContext->TopLevelIrpContext != IrpContext) DetachFromRequest(IrpContext->TopLevelIrpContext, Stream);

    NtfsUninitializeNtfsMcb(&Stream->Mcb);
    UninitializeForm(Stream);
    FreeScb(Stream);
}

void NtfsSetScbSystemStreamFlag(SCB* Scb) {
    const bool ProtectedData = Scb->AttributeTypeCode == $DATA && Scb->AttributeName.Length == 0 &&
                               NtfsFileNumber(Scb->Fcb) <= LOG_FILE_NUMBER;
    if (ProtectedData || Scb->AttributeTypeCode == $INDEX_ALLOCATION)
        SetFlag(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED);
}

bool NtfsCreateFileLock(SCB* Scb, bool RaiseOnError) {
    PAGED_CODE();
    RELAXED<FILE_LOCK*>& Installed = Scb->ScbType.Data.FileLock;
    if (Installed.Acquire() != nullptr) return true;

    FILE_LOCK* FileLock = nullptr;
    TryStatus([&] { FileLock = static_cast<FILE_LOCK*>(ExAllocateFromLookasideList(&NtfsFileLockLookasideList)); },
              [&](const EXCEPTION_POINTERS& Exception) {
                  return HandleIf(!RaiseOnError && FsRtlIsNtstatusExpected(Exception.Code()));
              });
    if (FileLock == nullptr) return false;
    FsRtlInitializeFileLock(FileLock);

    const FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    if (Installed == nullptr) {
        Installed.Publish(FileLock);
    } else {
        FreeFileLock(FileLock);
    }
    return true;
}

void NtfsForgetSystemScb(VCB* Vcb, const SCB* Scb) {
    for (const auto Slot : NtfsSystemScbSlots) {
        if (Vcb->*Slot == Scb) Vcb->*Slot = nullptr;
    }
    if (Vcb->MftBitmapScb == Scb) Vcb->MftBitmapScb = nullptr;
}
