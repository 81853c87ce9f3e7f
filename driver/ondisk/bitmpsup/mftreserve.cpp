// The MFT's reserved record. While one is held, all eight records of its bitmap byte exist and ordinary allocation
// passes them over, so that taking it never needs the MFT to grow.
#include "ondisk/bitmpsup/mftreserve.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/bitmpsup/recordbitmap.h"
#include "ondisk/bitmpsup/records.h"
#include "ondisk/mftsup/filerecords.h"
#include "ondisk/mftsup/holes.h"

namespace {

// Marked in use when the volume is made, and kept for the MFT's first extension.
constexpr uint32_t MFT_FIRST_EXTENSION_RECORD = 15;

// In MftReserveFlags while the reserved record is being given its clusters.
constexpr uint32_t VCB_MFT_RESERVE_UNBACKED = 0x4;

RECORD_ALLOCATION_CONTEXT* PrepareMftContext(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* BitmapAttribute) {
    RECORD_ALLOCATION_CONTEXT* Context = &Vcb->MftRecordAllocationContext;
    NtfsPrepareRecordAllocation(IrpContext, Context, BitmapAttribute);
    if (Context->BitmapScb == nullptr) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    return Context;
}

void SetReserveFlag(VCB* Vcb, uint32_t Flag) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    SetFlag(Vcb->MftReserveFlags, Flag);
}

// Index 0 stands for no reservation.
void SetReservation(VCB* Vcb, uint32_t Index) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    Vcb->MftScb->ScbType.Mft.ReservedIndex = Index;
    AssignFlag(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD, Index != 0);
}

// Grows the MFT to End records and makes free records of the new ones, except those that are already being taken.
void GrowMftTo(IRP_CONTEXT* IrpContext, VCB* Vcb, const RECORD_ALLOCATION_CONTEXT* Context, int64_t End) {
    const int64_t OldEnd = NtfsMftRecordCount(Vcb);
    if (End <= OldEnd) return;

    NtfsGrowRecordStream(IrpContext, Context, End);
    NtfsAdjustMftFreeRecords(Vcb, End - OldEnd);
    for (int64_t Index = OldEnd; Index < End; ++Index) {
        BITMAP_PAGE Page;
        Page.FirstBit = NtfsMapPageOfBitmap(IrpContext, Context->BitmapScb, Context->BitmapBits, Index, false,
                                            &Page.Bits, &Page.Pin);
        if (!RtlCheckBit(&Page.Bits, Page.BitOf(Index)))
            NtfsFormatFreeMftRecords(IrpContext, Vcb, static_cast<uint32_t>(Index), 1);
    }
}

void InspectMftMapping(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    ATTRIBUTE_CURSOR Data;
    NtfsFindScbAttribute(IrpContext, Vcb->MftScb, &Data);
    while (NtfsFindNextScbAttribute(IrpContext, Vcb->MftScb, &Data)) {
        SetReserveFlag(Vcb, VCB_MFT_EXTENSION_IN_RECORD_15);
        if (NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&Data)) < Vcb->MftRecordReserve)
            return NtfsSetMftDefragState(Vcb, VCB_MFT_DEFRAG_MAPPING_FULL);
    }
}

}  // namespace

void NtfsReserveMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* BitmapAttribute) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Mft(IrpContext, Vcb->MftScb);
    RECORD_ALLOCATION_CONTEXT* Context = PrepareMftContext(IrpContext, Vcb, BitmapAttribute);

    std::optional<uint32_t> Index;
    while (!(Index = NtfsFindFreeRecord(IrpContext, Context, FIRST_USER_FILE_NUMBER)))
        NtfsGrowRecordBitmap(IrpContext, Context);

    SetReservation(Vcb, *Index);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE);

    if (*Index >= NtfsMftRecordCount(Vcb) || NtfsIsMftIndexInHole(IrpContext, Vcb, *Index, nullptr))
        SetReserveFlag(Vcb, VCB_MFT_RESERVE_UNBACKED);
    ScopeExit Backed([Vcb] {
        FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
        ClearFlag(Vcb->MftReserveFlags, VCB_MFT_RESERVE_UNBACKED);
    });

    if (NtfsIsMftIndexInHole(IrpContext, Vcb, *Index, nullptr)) NtfsFillMftHole(IrpContext, Vcb, *Index);
    GrowMftTo(IrpContext, Vcb, Context, AlignUp(int64_t{*Index} + 1, 8));
}

void NtfsEnsureMftReservation(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    if (FlagOn(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD)) return;

    ATTRIBUTE_CURSOR Bitmap;
    NtfsFindMftBitmapAttribute(IrpContext, Vcb, &Bitmap);
    NtfsReserveMftRecord(IrpContext, Vcb, &Bitmap);
}

uint32_t NtfsAllocateReservedMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* BitmapAttribute) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Mft(IrpContext, Vcb->MftScb);
    if (!FlagOn(Vcb->MftReserveFlags, VCB_MFT_EXTENSION_IN_RECORD_15)) {
        SetReserveFlag(Vcb, VCB_MFT_EXTENSION_IN_RECORD_15);
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RECORD_15);
        return MFT_FIRST_EXTENSION_RECORD;
    }
    if (!FlagOn(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD)) return 0;

    // A record that described its own clusters could never be found at mount. Nothing is damaged: the MFT is just full.
    if (FlagOn(Vcb->MftReserveFlags, VCB_MFT_RESERVE_UNBACKED)) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);

    RECORD_ALLOCATION_CONTEXT* Context = PrepareMftContext(IrpContext, Vcb, BitmapAttribute);
    const uint32_t Index = Vcb->MftScb->ScbType.Mft.ReservedIndex;
    NtfsChangeBitmapRun(IrpContext, Context->BitmapScb, Context->BitmapBits, Index, 1, true);
    Context->FreeBitCount -= 1;
    Context->LastSetBit = Max(Context->LastSetBit, Index);
    NtfsAdjustMftFreeRecords(Vcb, -1);

    SetReservation(Vcb, 0);
    return Index;
}

void NtfsDropMftReservation(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TOOK_MFT_RESERVE);
    SetReservation(Vcb, 0);
}

void NtfsScanMftBitmap(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    InspectMftMapping(IrpContext, Vcb);

    SCB* BitmapScb = Vcb->MftBitmapScb;
    NtfsCreateInternalStream(IrpContext, BitmapScb, true);
    const int64_t Bits = Min(NtfsMftRecordCount(Vcb), BitmapScb->Header.FileSize * 8);
    for (int64_t Bit = 0; Bit < Bits; Bit += BITS_PER_BITMAP_PAGE) {
        BITMAP_PAGE Page;
        NtfsMapPageOfBitmap(IrpContext, BitmapScb, Bits, Bit, false, &Page.Bits, &Page.Pin);
        Vcb->MftFreeRecords += RtlNumberOfClearBits(&Page.Bits);
    }
    Vcb->MftHoleRecords += NtfsCountMftHoleRecords(Vcb, 0);
}
