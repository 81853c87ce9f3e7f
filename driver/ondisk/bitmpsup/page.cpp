// Pages of any bitmap. No bit changes before its log record is written, and a mask never reaches the cached page.
#include "ondisk/bitmpsup/page.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "logging/logsup/write.h"
#include "ondisk/bitmpsup/volumebitmap.h"

namespace {

uint32_t BytesOf(const RTL_BITMAP& Bitmap) { return (Bitmap.SizeOfBitMap + 7) / 8; }

bool CopyFitsList(const RTL_BITMAP& Bitmap) { return BytesOf(Bitmap) <= BYTES_PER_BITMAP_PAGE; }

uint8_t* AllocateCopy(const RTL_BITMAP& Bitmap) {
    if (CopyFitsList(Bitmap)) return static_cast<uint8_t*>(ExAllocateFromLookasideList(&NtfsBitmapPageLookasideList));
    return FsRtlAllocatePoolWithTag<uint8_t>(PagedPool, BytesOf(Bitmap), BITMAP_POOL_TAG);
}

void ChangeBitsOfPage(IRP_CONTEXT* IrpContext, SCB* BitmapScb, BITMAP_PAGE& Page, BITMAP_RANGE Range, bool Set) {
    if (!(Set ? RtlAreBitsClear : RtlAreBitsSet)(&Page.Bits, Range.FirstBit, Range.BitCount)) {
        ASSERTMSG(Set ? "Cannot set bits that are not clear " : "Cannot clear bits that are not set ", false);
        NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    }

    NtfsWriteLogRecord(IrpContext, BitmapScb,
                       {.Bcb = Page.Pin, .StreamOffset = Page.FirstBit / 8, .StructureSize = BytesOf(Page.Bits)},
                       {Set ? SetBitmapBits : ClearBitmapBits, &Range, sizeof(Range)},
                       {Set ? ClearBitmapBits : SetBitmapBits, &Range, sizeof(Range)});
    (Set ? NtfsSetBitmapBits : NtfsClearBitmapBits)(IrpContext, &Page.Bits, Range.FirstBit, Range.BitCount);
}

}  // namespace

int64_t NtfsMapPageOfBitmap(IRP_CONTEXT* IrpContext, SCB* BitmapScb, int64_t TotalBits, int64_t Bit, bool Pin,
                            RTL_BITMAP* Bitmap, BCB** Bcb) {
    if (Bit < 0 || Bit >= TotalBits) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);

    const int64_t FirstBit = AlignDown(Bit, BITS_PER_BITMAP_PAGE);
    Bitmap->SizeOfBitMap = static_cast<uint32_t>(Min(TotalBits - FirstBit, BITS_PER_BITMAP_PAGE));
    if (Pin) {
        NtfsPinStreamData(IrpContext, BitmapScb, FirstBit / 8, BytesOf(*Bitmap), Bcb, &Bitmap->Buffer);
    } else {
        NtfsMapStreamData(IrpContext, BitmapScb, FirstBit / 8, BytesOf(*Bitmap), Bcb, &Bitmap->Buffer);
    }
    return FirstBit;
}

void NtfsChangeBitmapRun(IRP_CONTEXT* IrpContext, SCB* BitmapScb, int64_t TotalBits, int64_t Bit, int64_t Count,
                         bool Set) {
    while (Count > 0) {
        BITMAP_PAGE Page;
        Page.FirstBit = NtfsMapPageOfBitmap(IrpContext, BitmapScb, TotalBits, Bit, true, &Page.Bits, &Page.Pin);

        const auto InPage = static_cast<uint32_t>(Min(Count, Page.EndBit() - Bit));
        ChangeBitsOfPage(IrpContext, BitmapScb, Page, {Page.BitOf(Bit), InPage}, Set);
        Bit += InPage;
        Count -= InPage;
    }
}

void BITMAP_MASK::Set(int64_t Bit, int64_t Count) {
    const int64_t From = Max(Bit - FirstBit, 0);
    const int64_t To = Min(Bit + Count - FirstBit, Bitmap->SizeOfBitMap);
    if (From >= To) return;

    const auto Start = static_cast<uint32_t>(From);
    const auto Length = static_cast<uint32_t>(To - From);
    if (!IsCopy) {
        if (RtlAreBitsSet(Bitmap, Start, Length)) return;

        uint8_t* const Copy = AllocateCopy(*Bitmap);
        RtlCopyMemory(Copy, Bitmap->Buffer, BytesOf(*Bitmap));
        Bitmap->Buffer = Copy;
        IsCopy = true;
    }
    RtlSetBits(Bitmap, Start, Length);
}

void BITMAP_COPY::Adopt(const RTL_BITMAP& Bitmap) {
    Reset();
    Block = Bitmap.Buffer;
    FromList = CopyFitsList(Bitmap);
}

void BITMAP_COPY::Reset() {
    uint8_t* const Old = std::exchange(Block, nullptr);
    if (Old == nullptr) return;
    if (FromList) {
        ExFreeToLookasideList(&NtfsBitmapPageLookasideList, Old);
    } else {
        ExFreePool(Old);
    }
}

uint32_t NtfsTrailingClearBits(const RTL_BITMAP& Bitmap) {
    if (Bitmap.SizeOfBitMap == 0 || RtlCheckBit(&Bitmap, Bitmap.SizeOfBitMap - 1)) return 0;

    uint32_t Start;
    return RtlFindLastBackwardRunClear(&Bitmap, Bitmap.SizeOfBitMap - 1, &Start);
}
