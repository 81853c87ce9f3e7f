// FCBs and each volume's table of them. An FCB is in the table exactly while FCB_STATE_IN_FCB_TABLE is set, and no
// two FCBs there have the same file reference.
#include "core/strucsup/fcb.h"

#include "core/resrcsup/acquire.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/slots.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/secursup/descriptors.h"

namespace {

struct FCB_TABLE_ENTRY {
    int64_t FileId;
    FCB* Fcb;
};

void RemoveFromTable(FCB* Fcb) {
    const FCB_TABLE_ENTRY Key{NtfsFileIdOf(Fcb->FileReference)};
    RtlDeleteElementGenericTable(&Fcb->Vcb->FcbTable, &Key);
    ClearFlag(Fcb->FcbState, FCB_STATE_IN_FCB_TABLE);
}

// Paging I/O goes through the records of these files, so reaching them must never cause any.
bool IsNeededForPaging(int64_t FileNumber) {
    return FileNumber == MASTER_FILE_TABLE_NUMBER || FileNumber == MASTER_FILE_TABLE2_NUMBER ||
           FileNumber == BIT_MAP_FILE_NUMBER || FileNumber == BAD_CLUSTER_FILE_NUMBER;
}

LOOKASIDE_LIST* FcbList(bool LargeFcb) { return LargeFcb ? &NtfsFcbIndexLookasideList : &NtfsFcbDataLookasideList; }

FCB* AllocateFcb(bool Nonpaged, bool LargeFcb) {
    if (Nonpaged) {
        FCB* const Fcb = FsRtlAllocatePoolWithTag<FCB>(NonPagedPool, sizeof(FCB), PoolTag("Ntff"));
        RtlZeroMemory(Fcb, sizeof(FCB));
        Fcb->FcbState = FCB_STATE_NONPAGED_POOL;
        return Fcb;
    }
    auto* const Slots = static_cast<FCB_WITH_SLOTS*>(ExAllocateFromLookasideList(FcbList(LargeFcb)));
    RtlZeroMemory(&Slots->Fcb, sizeof(FCB));
    Slots->Fcb.FcbState = LargeFcb ? FCB_STATE_EMBEDDED_INDEX_SCB : FCB_STATE_EMBEDDED_DATA_SCB;
    Slots->Scb.Header.NodeTypeCode = Slots->Ccb.NodeTypeCode = Slots->Lcb.NodeTypeCode = NTFS_NTC_FREE_SLOT;
    return &Slots->Fcb;
}

// Also for one that is only partly built.
void FreeFcb(FCB* Fcb) {
    if (Fcb->Resource != nullptr) NtfsFreeEresource(Fcb->Resource);
    if (Fcb->PagingIoResource != nullptr) NtfsFreeEresource(Fcb->PagingIoResource);
    ExFreePool(Fcb->FcbMutex);

    if (FlagOn(Fcb->FcbState, FCB_STATE_NONPAGED_POOL)) {
        ExFreePool(Fcb);
    } else {
        ExFreeToLookasideList(FcbList(FlagOn(Fcb->FcbState, FCB_STATE_EMBEDDED_INDEX_SCB)), Fcb);
    }
}

void DropSecurity(FCB* Fcb) {
    const FAST_MUTEX_HOLD Security(&Fcb->Vcb->VcbMutex);
    NtfsDropFcbSecurity(Fcb);
    if (SHARED_SECURITY* const Offered = std::exchange(Fcb->ChildSharedSecurity, nullptr)) {
        Offered->ParentFcb = nullptr;
        NtfsDereferenceSharedSecurity(Offered);
    }
}

}  // namespace

FCB* NtfsLookupFcb(VCB* Vcb, FILE_REFERENCE FileReference) {
    const FCB_TABLE_ENTRY Key{NtfsFileIdOf(FileReference)};
    const auto* const Entry = static_cast<FCB_TABLE_ENTRY*>(RtlLookupElementGenericTable(&Vcb->FcbTable, &Key));
    return Entry != nullptr ? Entry->Fcb : nullptr;
}

FCB* NtfsGetNextFcbTableEntry(VCB* Vcb, void** RestartKey) {
    const void* const Entry = RtlEnumerateGenericTableWithoutSplaying(&Vcb->FcbTable, RestartKey);
    return Entry != nullptr ? static_cast<const FCB_TABLE_ENTRY*>(Entry)->Fcb : nullptr;
}

FCB* NtfsCreateFcb(IRP_CONTEXT*, VCB* Vcb, FILE_REFERENCE FileReference, bool IsPagingFile, bool LargeFcb,
                   bool* ReturnedExistingFcb) {
    PAGED_CODE();
    FCB* const Existing = NtfsLookupFcb(Vcb, FileReference);
    const bool Usable = Existing != nullptr && !FlagOn(Existing->FcbState, FCB_STATE_FILE_DELETED);
    if (ReturnedExistingFcb != nullptr) *ReturnedExistingFcb = Usable;
    if (Usable) return Existing;
    if (Existing != nullptr) RemoveFromTable(Existing);

    const int64_t FileNumber = NtfsFullSegmentNumber(FileReference);
    FCB* const Fcb = AllocateFcb(IsPagingFile || IsNeededForPaging(FileNumber), LargeFcb);
    ScopeExit Undo([&] { FreeFcb(Fcb); });

    Fcb->NodeTypeCode = NTFS_NTC_FCB;
    Fcb->NodeByteSize = sizeof(FCB);
    Fcb->Vcb = Vcb;
    Fcb->FileReference = FileReference;
    Fcb->LcbQueue.Initialize();
    Fcb->ScbQueue.Initialize();
    Fcb->Resource = NtfsAllocateEresource();
    Fcb->FcbMutex = FsRtlAllocatePoolWithTag<FAST_MUTEX>(NonPagedPool, sizeof(FAST_MUTEX), STRUCTURE_POOL_TAG);
    ExInitializeFastMutex(Fcb->FcbMutex);

    const FCB_TABLE_ENTRY Entry{NtfsFileIdOf(FileReference), Fcb};
    RtlInsertElementGenericTable(&Vcb->FcbTable, &Entry, sizeof(Entry));
    Undo.Dismiss();

    SetFlag(Fcb->FcbState, FCB_STATE_IN_FCB_TABLE);
    if (FileNumber <= FIRST_USER_FILE_NUMBER) SetFlag(Fcb->FcbState, FCB_STATE_SYSTEM_FILE);
    if (IsPagingFile) {
        SetFlag(Fcb->FcbState, FCB_STATE_PAGING_FILE);
        SetFlag(Vcb->VcbState, VCB_STATE_HAS_PAGING_FILE);
    }
    return Fcb;
}

FCB* NtfsCreateRootFcb(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();

    // Restart may have left an FCB for the root, in the same form and without links.
    const FCB_TABLE_HOLD Table(Vcb);
    FCB* const Fcb = NtfsCreateFcb(IrpContext, Vcb, NtfsSystemFileReference(ROOT_FILE_NAME_INDEX_NUMBER), false, true);
    Vcb->RootLcb = NtfsCreateRootLcb(Fcb);
    return Fcb;
}

void NtfsDeleteFcb(IRP_CONTEXT* IrpContext, FCB** Fcb, bool* AcquiredFcbTable) {
    PAGED_CODE();
    FCB* const File = std::exchange(*Fcb, nullptr);
    ASSERT(*AcquiredFcbTable && File->ScbQueue.IsEmpty());

    NtfsFreeSnapshotsForFcb(IrpContext, File);
    if (File->ExclusiveFcbLinks.IsLinked()) File->ExclusiveFcbLinks.Unlink();
    for (IRP_CONTEXT* const Context : {IrpContext, IrpContext->TopLevelIrpContext}) {
        if (Context->FcbWithPagingExclusive == File) Context->FcbWithPagingExclusive = nullptr;
    }

    if (FlagOn(File->FcbState, FCB_STATE_IN_FCB_TABLE)) RemoveFromTable(File);
    *AcquiredFcbTable = false;
    ExReleaseFastMutexUnsafe(&File->Vcb->FcbTableMutex);

    DropSecurity(File);
    FreeFcb(File);
}

void NtfsAcquireFcbFromTable(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB_TABLE_HOLD& Table) {
    if (NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true, true)) return;

    ++Fcb->ReferenceCount;
    Table.Release();
    ScopeExit Dereference([&] {
        Table.Acquire();
        --Fcb->ReferenceCount;
    });
    NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true);
}

RTL_GENERIC_COMPARE_RESULTS NtfsCompareFcbTableEntries(RTL_GENERIC_TABLE*, const void* First, const void* Second) {
    const int64_t FirstId = static_cast<const FCB_TABLE_ENTRY*>(First)->FileId;
    const int64_t SecondId = static_cast<const FCB_TABLE_ENTRY*>(Second)->FileId;
    if (FirstId == SecondId) return GenericEqual;
    return FirstId < SecondId ? GenericLessThan : GenericGreaterThan;
}

void* NtfsAllocateFcbTableEntry(RTL_GENERIC_TABLE*, uint32_t ByteSize) {
    {
        const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
        if (NtfsData.FcbTableNodeCacheCount != 0) return NtfsData.FcbTableNodeCache[--NtfsData.FcbTableNodeCacheCount];
    }
    return FsRtlAllocatePoolWithTag(PagedPool, ByteSize, STRUCTURE_POOL_TAG);
}

void NtfsFreeFcbTableEntry(RTL_GENERIC_TABLE*, void* Buffer) {
    {
        const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
        if (NtfsData.FcbTableNodeCacheCount < FCB_TABLE_NODE_CACHE_SIZE) {
            NtfsData.FcbTableNodeCache[NtfsData.FcbTableNodeCacheCount++] = Buffer;
            return;
        }
    }
    ExFreePool(Buffer);
}

ERESOURCE* NtfsAllocateEresource() {
    {
        const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
        if (NtfsData.EresourceCacheCount != 0) return NtfsData.EresourceCache[--NtfsData.EresourceCacheCount];
        ++NtfsData.EresourceCacheMisses;
    }
    auto* const Resource = FsRtlAllocatePoolWithTag<ERESOURCE>(NonPagedPool, sizeof(ERESOURCE), PoolTag("Ntfr"));
    ExInitializeResourceLite(Resource);
    return Resource;
}

void NtfsFreeEresource(ERESOURCE* Resource) {
    if (NtfsData.EresourceCacheCount < NtfsData.EresourceCacheCapacity) {
        ExReinitializeResourceLite(Resource);
        const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
        if (NtfsData.EresourceCacheCount < NtfsData.EresourceCacheCapacity) {
            NtfsData.EresourceCache[NtfsData.EresourceCacheCount++] = Resource;
            return;
        }
    }
    ExDeleteResourceLite(Resource);
    ExFreePool(Resource);
}
