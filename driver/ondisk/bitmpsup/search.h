// Searches of the volume bitmap. None of them finds the boot area or a parked cluster free. The caller holds the
// bitmap's resource exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"

constexpr int64_t MFT_ZONE_DIVISOR = 8;  // of the volume's size

// Recounts the free clusters and rebuilds the free-run cache, which exists already when Rescan is set.
void NtfsScanEntireBitmap(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Rescan);

// Finds NumberToFind clusters near Hint, or else a shorter or longer run elsewhere; *Count is 0 when nothing is free.
// Returns true when only the clusters below the end of the MFT zone had one.
bool NtfsFindFreeBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t NumberToFind, LCN Hint, LCN* Lcn, int64_t* Count);

// Gives the MFT zone its full size, an eighth of the volume.
void NtfsRestoreMftZone(VCB* Vcb);

// Gives half of the zone's free clusters to ordinary files, unless too few are left to be worth it.
bool NtfsReduceMftZone(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Raises STATUS_INVALID_PARAMETER unless the run lies on the volume, STATUS_ALREADY_COMMITTED unless it is free.
void NtfsVerifyTargetRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count);
