// Keeps the records that a request has freed from being reused before it commits.
#pragma once

#include "core/forward.h"
#include "platform/rtl.h"

// The caller holds DataScb exclusive.
void NtfsRememberDeallocatedRecord(IRP_CONTEXT* IrpContext, SCB* DataScb, uint32_t Index);

// Shows those records as used in a piece of the bitmap that begins at FirstBit, and for the MFT also the eight
// records around the reserved one. Returns true when Bitmap->Buffer has become a pool copy, which the caller frees.
bool NtfsMaskDeallocatedRecords(VCB* Vcb, SCB* DataScb, uint32_t FirstBit, RTL_BITMAP* Bitmap);

// At commit and at the end of a request, while it still holds the streams.
void NtfsFreeDeallocatedRecordLists(IRP_CONTEXT* IrpContext);
