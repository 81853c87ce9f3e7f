// The records that a request has freed. A list is on its stream's queue and on its request's at once, and holds at
// least one index.
#include "ondisk/bitmpsup/freedrecords.h"

#include "core/records.h"
#include "ondisk/bitmpsup/page.h"

namespace {

// By pointer, because a grown list runs on past the declared array.
uint32_t* IndexesOf(DEALLOCATED_RECORDS* List) {
    return Add2Ptr<uint32_t>(List, offsetof(DEALLOCATED_RECORDS, RecordIndex));
}

DEALLOCATED_RECORDS* CreateList(IRP_CONTEXT* IrpContext, SCB* DataScb, uint32_t Capacity) {
    const size_t Bytes = offsetof(DEALLOCATED_RECORDS, RecordIndex) + Capacity * sizeof(uint32_t);
    auto* List = static_cast<DEALLOCATED_RECORDS*>(
        Capacity == DEALLOCATED_RECORD_ENTRIES ? ExAllocateFromLookasideList(&NtfsDeallocatedRecordsLookasideList)
                                               : FsRtlAllocatePoolWithTag(PagedPool, Bytes, BITMAP_POOL_TAG));
    RtlZeroMemory(List, Bytes);
    List->Scb = DataScb;
    List->NumberOfEntries = Capacity;
    NtfsDeallocatedRecordsQueue(DataScb).InsertTail(List);
    IrpContext->DeallocatedRecordsQueue.InsertTail(List);
    return List;
}

void DeleteList(DEALLOCATED_RECORDS* List) {
    List->StreamLinks.Unlink();
    List->RequestLinks.Unlink();
    if (List->NumberOfEntries == DEALLOCATED_RECORD_ENTRIES) {
        ExFreeToLookasideList(&NtfsDeallocatedRecordsLookasideList, List);
    } else {
        ExFreePool(List);
    }
}

DEALLOCATED_RECORDS* GetListWithRoom(IRP_CONTEXT* IrpContext, SCB* DataScb) {
    for (DEALLOCATED_RECORDS* List : IrpContext->DeallocatedRecordsQueue) {
        if (List->Scb != DataScb) continue;
        if (List->NextFreeEntry < List->NumberOfEntries) return List;

        DEALLOCATED_RECORDS* Larger = CreateList(IrpContext, DataScb, 2 * List->NumberOfEntries);
        RtlCopyMemory(IndexesOf(Larger), IndexesOf(List), List->NextFreeEntry * sizeof(uint32_t));
        Larger->NextFreeEntry = List->NextFreeEntry;
        DeleteList(List);
        return Larger;
    }
    return CreateList(IrpContext, DataScb, DEALLOCATED_RECORD_ENTRIES);
}

}  // namespace

void NtfsRememberDeallocatedRecord(IRP_CONTEXT* IrpContext, SCB* DataScb, uint32_t Index) {
    DEALLOCATED_RECORDS* DeallocatedRecords = GetListWithRoom(IrpContext, DataScb);
    ASSERT(DeallocatedRecords->NextFreeEntry < DeallocatedRecords->NumberOfEntries);
    IndexesOf(DeallocatedRecords)[DeallocatedRecords->NextFreeEntry++] = Index;
}

bool NtfsMaskDeallocatedRecords(VCB* Vcb, SCB* DataScb, uint32_t FirstBit, RTL_BITMAP* Bitmap) {
    BITMAP_MASK Mask(Bitmap, FirstBit);
    if (DataScb == Vcb->MftScb && FlagOn(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD))
        Mask.Set(AlignDown(DataScb->ScbType.Mft.ReservedIndex, 8), 8);

    for (DEALLOCATED_RECORDS* List : NtfsDeallocatedRecordsQueue(DataScb)) {
        for (uint32_t Entry = 0; Entry < List->NextFreeEntry; ++Entry) Mask.Set(IndexesOf(List)[Entry], 1);
    }
    return Mask.Copied();
}

void NtfsFreeDeallocatedRecordLists(IRP_CONTEXT* IrpContext) {
    for (DEALLOCATED_RECORDS* List : IrpContext->DeallocatedRecordsQueue) DeleteList(List);
}
