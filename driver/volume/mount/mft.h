// The MFT during a mount. Its clusters are listed in its own first record, which restart may change, so it is opened
// on the boot sector's word and described by that record only afterwards. The caller holds the volume exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"

// Opens the MFT and its mirror, each with a single run that holds the first four records.
void NtfsOpenProvisionalMft(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Checks those records and returns what the volume file says of the volume. Raises STATUS_DISK_CORRUPT_ERROR for a
// damaged record, and STATUS_WRONG_VOLUME when there is no such information.
VOLUME_INFORMATION NtfsCheckFirstMftRecords(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Writes the mirror and then the MFT, raising a failure.
void NtfsFlushMftAndMirror(IRP_CONTEXT* IrpContext, VCB* Vcb);

// After restart: takes the sizes and the whole mapping of both from their file records.
void NtfsReloadMft(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Prepares the allocation of file records. MftBitmapScb must be open.
void NtfsInitializeMftAllocation(IRP_CONTEXT* IrpContext, VCB* Vcb);
