// Page-wise writes of nonresident values. No log record spans a page, or the end of the valid data.

#include "ondisk/attrsup/pages.h"

#include "io/cachesup/streams.h"
#include "ondisk/attrsup/support.h"

namespace {

void WritePiece(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Offset, const void* Bytes, uint32_t Length, bool LogIt) {
    const int64_t PageOffset = AlignDown(Offset, PAGE_SIZE);
    const auto InPage = static_cast<uint32_t>(Offset - PageOffset);

    PINNED Pin;
    uint8_t* Page;
    NtfsPinStreamData(IrpContext, Scb, PageOffset, InPage + Length, &Pin, &Page);
    uint8_t* const Target = Page + InPage;

    if (LogIt) {
        const bool Overwrites = Offset < Scb->Header.ValidDataLength && Bytes != Target;
        NtfsWriteLogRecord(
            IrpContext, Scb,
            {.Bcb = Pin, .StreamOffset = PageOffset, .StructureSize = InPage + Length, .RecordOffset = InPage},
            {UpdateNonresidentValue, Bytes, Length},
            Overwrites ? LOG_ACTION{UpdateNonresidentValue, Target, Length} : LOG_ACTION{NoAction});
    } else {
        CcSetDirtyPinnedData(Pin);
    }

    if (Bytes == nullptr) {
        RtlZeroMemory(Target, Length);
    } else if (Bytes != Target) {
        RtlMoveMemory(Target, Bytes, Length);
    }

    // Before the pin goes, so that the page is never written or read back as one that holds nothing.
    FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    Scb->Header.ValidDataLength = Max(Scb->Header.ValidDataLength, Offset + Length);
}

}  // namespace

void NtfsWriteValuePages(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Offset, const void* Bytes, int64_t Length,
                         bool LogIt) {
    for (const int64_t End = Offset + Length; Offset < End;) {
        int64_t PieceEnd = Min(End, AlignDown(Offset, PAGE_SIZE) + PAGE_SIZE);
        if (const int64_t Valid = Scb->Header.ValidDataLength; Offset < Valid) PieceEnd = Min(PieceEnd, Valid);

        const auto Piece = static_cast<uint32_t>(PieceEnd - Offset);
        WritePiece(IrpContext, Scb, Offset, Bytes, Piece, LogIt);
        if (Bytes != nullptr) Bytes = Add2Ptr(Bytes, Piece);
        Offset = PieceEnd;
    }
}
