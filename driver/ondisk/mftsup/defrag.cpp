// MFT defragmentation. Clusters are taken only from whole granules of free records, never from the granule of the
// reserved record, and only after their cached pages have been written.
#include "ondisk/mftsup/defrag.h"

#include "core/frame.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/mftmapping.h"
#include "ondisk/bitmpsup/clusters.h"
#include "ondisk/bitmpsup/mftreserve.h"
#include "ondisk/bitmpsup/recordbitmap.h"
#include "ondisk/mftsup/holes.h"

namespace {

// Work starts when the free records hold over an eighth as much as is free, and stops at a sixteenth.
constexpr int64_t START_DIVISOR = 8;
constexpr int64_t STOP_DIVISOR = 16;

// The records that both exist and have a bit.
int64_t DescribedRecords(const VCB* Vcb) {
    return Min(NtfsMftRecordCount(Vcb), Vcb->MftBitmapScb->Header.FileSize * 8);
}

// Both lie within one page of the bitmap, which keeps the length small.
void FlushRecords(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t First, int64_t End) {
    const int64_t Offset = First << Vcb->MftShift;
    const NTSTATUS Status = CcFlushCache(&Vcb->MftScb->NonpagedScb->SegmentObject, &Offset,
                                         static_cast<uint32_t>((End - First) << Vcb->MftShift));
    ASSERTMSG("IoStatus.Status == STATUS_SUCCESS", Status == STATUS_SUCCESS);
    if (!NT_SUCCESS(Status)) NtfsNormalizeAndRaiseStatus(IrpContext, Status);
}

bool IsGranuleReclaimable(VCB* Vcb, const BITMAP_PAGE& Page, int64_t First) {
    if (First < Page.FirstBit || !RtlAreBitsClear(&Page.Bits, Page.BitOf(First), Vcb->MftHoleGranularity)) return false;

    const VCN Vcn = NtfsMftRecordsToClusters(Vcb, First);
    return NtfsCountHoleClusters(&Vcb->MftScb->Mcb, Vcn, Vcn + Vcb->MftClustersPerHole - 1) == 0;
}

// The highest stretch of reclaimable granules within one page of the bitmap, as records [*First, *End).
bool FindReclaimableStretch(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t* First, int64_t* End) {
    const uint32_t Granule = Vcb->MftHoleGranularity;
    for (*End = AlignDown(DescribedRecords(Vcb), Granule); *End > 0;) {
        const MASKED_RECORD_PAGE Page(IrpContext, Vcb->MftScb, Vcb->MftBitmapScb, *End, *End - 1);
        for (; *End > Page.FirstBit; *End -= Granule) {
            for (*First = *End; IsGranuleReclaimable(Vcb, Page, *First - Granule);) *First -= Granule;
            if (*First != *End) return true;
        }
    }
    return false;
}

// The caller holds the global resource, without which no volume is deleted.
bool IsVolumeListed(const VCB* Vcb) {
    for (const VCB* Listed : NtfsData.VcbQueue) {
        if (Listed == Vcb) return !FlagOn(Vcb->VcbState, VCB_STATE_DELETE_IN_PROGRESS);
    }
    return false;
}

bool MayDefragment(VCB* Vcb) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    return FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_ENABLED) && NtfsIsVolumeMounted(Vcb);
}

// The volume is held until the pass has been committed or undone, so that it is not dismounted or locked under it.
NTSTATUS RunPass(VCB* Vcb) {
    TOP_LEVEL_SCOPE TopLevel(ForceNested);
    RESOURCE_HOLD Volume(&Vcb->Resource, ResourceShared);

    IRP_CONTEXT* IrpContext = nullptr;
    NTSTATUS Failure = STATUS_SUCCESS;
    TryExcept(
        [&] {
            IrpContext = NtfsCreateIrpContext(nullptr, true);
            IrpContext->Vcb = Vcb;
            TopLevel.Link(IrpContext);

            const bool Quiet = FlagOn(Vcb->VcbState, VCB_STATE_LOCKED | VCB_STATE_SHUTDOWN);
            if (MayDefragment(Vcb) && !Quiet) NtfsDefragMft(IrpContext, Vcb);
            NtfsCompleteRequest(&IrpContext, nullptr, STATUS_SUCCESS);
        },
        [&](const EXCEPTION_POINTERS& Exception) { return NtfsExceptionFilter(IrpContext, Exception); },
        [&](NTSTATUS Code) {
            Failure = Code;
            NtfsProcessException(IrpContext, nullptr, Code);
        });
    return Failure;
}

}  // namespace

void NtfsDefragMftWorkItem(void* Parameter) {
    PAGED_CODE();
    auto* Item = static_cast<DEFRAG_MFT_WORK_ITEM*>(Parameter);
    VCB* Vcb = Item->Vcb;
    if (Item->DeallocateWorkItem) ExFreePool(Item);

    // The item holds no reference, so the volume may have gone while it waited for a worker.
    CRITICAL_REGION Region;
    const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceShared);
    if (!IsVolumeListed(Vcb)) return;

    const NTSTATUS Status = RunPass(Vcb);

    // A full log passes with the next checkpoint; any other failure would only recur.
    const bool GiveUp = !NT_SUCCESS(Status) && Status != STATUS_LOG_FILE_FULL;
    NtfsClearMftDefragState(Vcb, VCB_MFT_DEFRAG_QUEUED | (GiveUp ? VCB_MFT_DEFRAG_ACTIVE : 0));
}

bool NtfsDefragMft(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Mft(IrpContext, Vcb->MftScb);
    NtfsEnsureMftReservation(IrpContext, Vcb);
    {
        FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
        NtfsUpdateMftDefragState(Vcb);
    }

    const bool OverThreshold = FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_OVER_THRESHOLD);
    const bool MappingFull = FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_MAPPING_FULL);
    const bool Changed = (OverThreshold && NtfsTruncateMftTail(IrpContext, Vcb)) ||
                         (MappingFull && NtfsRewriteMftMapping(IrpContext, Vcb)) ||
                         (OverThreshold && NtfsCreateMftHole(IrpContext, Vcb));
    if (!Changed) NtfsClearMftDefragState(Vcb, VCB_MFT_DEFRAG_ACTIVE);
    return Changed;
}

void NtfsUpdateMftDefragState(VCB* Vcb) {
    const int64_t Wasted = NtfsMftRecordsToClusters(Vcb, int64_t{Vcb->MftFreeRecords} - Vcb->MftHoleRecords);
    const int64_t Divisor = FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_OVER_THRESHOLD) ? STOP_DIVISOR : START_DIVISOR;
    AssignFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_OVER_THRESHOLD, Wasted > Vcb->FreeClusters / Divisor);
}

bool NtfsFindMftFreeTail(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t* NewFileSize) {
    PAGED_CODE();
    const int64_t Records = NtfsMftRecordCount(Vcb);
    if (DescribedRecords(Vcb) != Records) return false;

    const MASKED_RECORD_PAGE Page(IrpContext, Vcb->MftScb, Vcb->MftBitmapScb, Records, Records - 1);
    const int64_t First = AlignUp(Records - NtfsTrailingClearBits(Page.Bits), Vcb->MftHoleGranularity);
    *NewFileSize = First << Vcb->MftShift;
    return First < Records;
}

bool NtfsTruncateMftTail(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    int64_t NewFileSize;
    if (!NtfsFindMftFreeTail(IrpContext, Vcb, &NewFileSize)) return false;

    const int64_t First = NewFileSize >> Vcb->MftShift;
    const int64_t End = NtfsMftRecordCount(Vcb);
    const VCN FirstVcn = ClustersFromBytes(Vcb, NewFileSize);
    NtfsAdjustMftFreeRecords(Vcb, First - End);
    NtfsAdjustMftHoleRecords(Vcb, -int64_t{NtfsCountMftHoleRecords(Vcb, FirstVcn)});

    FlushRecords(IrpContext, Vcb, First, End);
    NtfsRemoveAllocation(IrpContext, Vcb->MftScb->FileObject, Vcb->MftScb, FirstVcn, MAXLONGLONG, true, false);
    return true;
}

bool NtfsCreateMftHole(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    int64_t First, End;
    if (!FindReclaimableStretch(IrpContext, Vcb, &First, &End)) return false;

    FlushRecords(IrpContext, Vcb, First, End);
    NtfsRemoveAllocation(IrpContext, Vcb->MftScb->FileObject, Vcb->MftScb, NtfsMftRecordsToClusters(Vcb, First),
                         NtfsMftRecordsToClusters(Vcb, End) - 1, true, false);
    NtfsAdjustMftHoleRecords(Vcb, End - First);
    return true;
}
