// The steps that ordinary record allocation and the MFT's reserve share: searching and growing a nonresident bitmap,
// and growing the stream of records. The caller holds the data stream exclusive, with its context up to date.
#pragma once

#include <optional>

#include "ondisk/bitmpsup/context.h"
#include "ondisk/bitmpsup/page.h"

// A record bitmap's length is a multiple of this, and grows by it.
constexpr uint32_t RECORD_BITMAP_UNIT = 8;

// The page of the first TotalBits that holds Bit, with the records that may not be handed out shown as used.
struct MASKED_RECORD_PAGE : BITMAP_PAGE {
    MASKED_RECORD_PAGE(IRP_CONTEXT* IrpContext, SCB* DataScb, SCB* BitmapScb, int64_t TotalBits, int64_t Bit);
};

// The first record at or after From that may be handed out.
std::optional<uint32_t> NtfsFindFreeRecord(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context,
                                           uint32_t From);

// Appends one unit of clear bits and returns the first of them.
uint32_t NtfsGrowRecordBitmap(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context);

// Makes the data stream RecordCount records long, with clusters up to the next multiple of ExtendGranularity.
void NtfsGrowRecordStream(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context, int64_t RecordCount);

// Sets a stream's file size and valid data length, in memory, in its attribute and in the cache.
void NtfsSetRecordStreamSize(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Size);

// Raises STATUS_LOG_FILE_FULL when both the stack and the log are running out. An extension goes deep, and a full log
// met down there would have to be undone on what is left of the stack; after a checkpoint the request starts afresh.
void NtfsCheckLogSpaceIfStackLow(IRP_CONTEXT* IrpContext);
