// Searching and growing record bitmaps and their streams. Every byte of a bitmap has been logged as zero before it
// counts in the file size, so a crash cannot leave it holding what its cluster held before.
#include "ondisk/bitmpsup/recordbitmap.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "lfs/lfs.h"
#include "logging/logsup/write.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/bitmpsup/freedrecords.h"

namespace {

constexpr uint32_t STACK_NEEDED_TO_EXTEND = 0xF00;

void EnsureAllocation(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Needed, int64_t Wanted) {
    if (Needed <= Scb->Header.AllocationSize) return;

    NtfsCheckLogSpaceIfStackLow(IrpContext);
    const VCN FirstVcn = ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize);
    NtfsExtendAllocation(IrpContext, Scb->FileObject, Scb, FirstVcn, ClustersFromBytes(Scb->Vcb, Wanted) - FirstVcn,
                         false);
}

void SetSizesInMemory(SCB* Scb, int64_t Size) {
    {
        FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        Scb->Header.FileSize = Size;
        Scb->Header.ValidDataLength = Size;
        if (Scb->ValidDataOnDisk > Size) Scb->ValidDataOnDisk = Size;
    }
    NtfsPublishCacheSizes(Scb->FileObject, Scb);
}

void ZeroNewUnit(IRP_CONTEXT* IrpContext, SCB* BitmapScb, int64_t Offset) {
    constexpr uint8_t Zeros[RECORD_BITMAP_UNIT]{};
    const int64_t PageOffset = AlignDown(Offset, BYTES_PER_BITMAP_PAGE);
    const auto InPage = static_cast<uint32_t>(Offset - PageOffset);
    const uint32_t PageBytes = InPage + RECORD_BITMAP_UNIT;

    PINNED Pin;
    uint8_t* Page;
    NtfsPinStreamData(IrpContext, BitmapScb, PageOffset, PageBytes, &Pin, &Page);
    NtfsWriteLogRecord(IrpContext, BitmapScb,
                       {.Bcb = Pin, .StreamOffset = PageOffset, .StructureSize = PageBytes, .RecordOffset = InPage},
                       {UpdateNonresidentValue, Zeros, sizeof(Zeros)}, {NoAction});
    RtlZeroMemory(Page + InPage, RECORD_BITMAP_UNIT);
}

}  // namespace

MASKED_RECORD_PAGE::MASKED_RECORD_PAGE(IRP_CONTEXT* IrpContext, SCB* DataScb, SCB* BitmapScb, int64_t TotalBits,
                                       int64_t Bit) {
    FirstBit = NtfsMapPageOfBitmap(IrpContext, BitmapScb, TotalBits, Bit, false, &Bits, &Pin);
    if (NtfsMaskDeallocatedRecords(DataScb->Vcb, DataScb, static_cast<uint32_t>(FirstBit), &Bits)) Copy.Adopt(Bits);
}

std::optional<uint32_t> NtfsFindFreeRecord(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context,
                                           uint32_t From) {
    for (int64_t Bit = From; Bit < Context->BitmapBits;) {
        const MASKED_RECORD_PAGE Page(IrpContext, Context->DataScb, Context->BitmapScb, Context->BitmapBits, Bit);
        const uint32_t Found = RtlFindClearBits(&Page.Bits, 1, Page.BitOf(Bit));
        if (Found != RTL_BITS_NOT_FOUND) return static_cast<uint32_t>(Page.FirstBit + Found);
        Bit = Page.EndBit();
    }
    return std::nullopt;
}

uint32_t NtfsGrowRecordBitmap(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context) {
    constexpr uint32_t NewBits = RECORD_BITMAP_UNIT * 8;
    if (Context->BitmapBits >= RECORD_ALLOCATION_STALE - NewBits) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);

    // Extending the MFT's bitmap may take a record, and so grow the bitmap from within.
    SCB* BitmapScb = Context->BitmapScb;
    uint32_t OldBits;
    int64_t NewSize;
    do {
        OldBits = Context->BitmapBits;
        NewSize = (OldBits + NewBits) / 8;
        EnsureAllocation(IrpContext, BitmapScb, NewSize, AlignUp(NewSize, BYTES_PER_BITMAP_PAGE));
    } while (OldBits != Context->BitmapBits);

    SetSizesInMemory(BitmapScb, NewSize);
    ZeroNewUnit(IrpContext, BitmapScb, OldBits / 8);
    NtfsWriteAttributeSizes(IrpContext, BitmapScb, NewSize, true, true);

    Context->BitmapBits += NewBits;
    Context->FreeBitCount += NewBits;
    return OldBits;
}

void NtfsGrowRecordStream(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context, int64_t RecordCount) {
    SCB* DataScb = Context->DataScb;
    const int64_t Size = RecordCount * Context->BytesPerRecord;
    EnsureAllocation(IrpContext, DataScb, Size,
                     AlignUp(RecordCount, Context->ExtendGranularity) * Context->BytesPerRecord);
    if (Size > DataScb->Header.FileSize) NtfsSetRecordStreamSize(IrpContext, DataScb, Size);
}

void NtfsSetRecordStreamSize(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Size) {
    const bool Grows = Size > Scb->Header.FileSize;
    SetSizesInMemory(Scb, Size);
    NtfsWriteAttributeSizes(IrpContext, Scb, Size, Grows, true);
}

void NtfsCheckLogSpaceIfStackLow(IRP_CONTEXT* IrpContext) {
    if (IoGetRemainingStackSize() >= STACK_NEEDED_TO_EXTEND) return;

    LOG_FILE_INFORMATION Log;
    uint32_t Length = sizeof(Log);
    LfsQueryLogFileInformation(IrpContext->Vcb->LogHandle, &Log, &Length);
    if (Length != 0 && Log.CurrentAvailable - Log.TotalUndoCommitment < Log.TotalAvailable / 4)
        NtfsRaiseStatus(IrpContext, STATUS_LOG_FILE_FULL);
}
