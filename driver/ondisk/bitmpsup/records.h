// Allocating single records of the MFT or of an index through the stream's $BITMAP attribute. BitmapAttribute is a
// cursor that the caller has positioned on that attribute. The routines acquire the data stream exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/bitmpsup/context.h"

struct ATTRIBUTE_CONTEXT;

void NtfsInitializeRecordAllocation(IRP_CONTEXT* IrpContext, SCB* DataScb, ATTRIBUTE_CONTEXT* BitmapAttribute,
                                    uint32_t BytesPerRecord, uint32_t ExtendGranularity, uint32_t TruncateGranularity,
                                    RECORD_ALLOCATION_CONTEXT* Context);

// Clears everything but DataScb.
void NtfsUninitializeRecordAllocation(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context);

// Sets the context up again if a failed request, or a change of the bitmap's form, has put it out of date, and makes
// a nonresident bitmap ready for change. The caller holds the data stream exclusive.
void NtfsPrepareRecordAllocation(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context,
                                 ATTRIBUTE_CONTEXT* BitmapAttribute);

// Returns a free record's index, at or after Hint if possible, growing the bitmap and the stream as needed.
uint32_t NtfsAllocateRecord(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, uint32_t Hint,
                            ATTRIBUTE_CONTEXT* BitmapAttribute);

// Frees a record, and the clusters of an index whose tail has become free. Raises STATUS_DISK_CORRUPT_ERROR for a
// record that is not in use.
void NtfsDeallocateRecord(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, uint32_t Index,
                          ATTRIBUTE_CONTEXT* BitmapAttribute);
