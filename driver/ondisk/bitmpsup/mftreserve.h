// The record held in reserve so that the MFT can always describe its own growth, and the MFT's free counts.
// BitmapAttribute is a cursor on the MFT's $BITMAP attribute. The routines acquire the MFT exclusive.
#pragma once

#include <cstdint>

#include "core/forward.h"

struct ATTRIBUTE_CONTEXT;

// Sets a free record aside, growing the MFT so that it exists and has clusters.
void NtfsReserveMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* BitmapAttribute);

// The same, unless one is set aside already. The caller holds the MFT exclusive.
void NtfsEnsureMftReservation(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Hands out record 15 the first time and the reserved record from then on; 0 when none is reserved.
uint32_t NtfsAllocateReservedMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* BitmapAttribute);

// Gives the reservation up; the next allocation makes another.
void NtfsDropMftReservation(IRP_CONTEXT* IrpContext, VCB* Vcb);

// At mount: counts the free records and those in holes, and notes how full the MFT's own mapping is.
void NtfsScanMftBitmap(IRP_CONTEXT* IrpContext, VCB* Vcb);
