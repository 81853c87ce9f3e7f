// The controls that ask about a volume. Each completes the IRP, and all but the first need a volume handle.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsGetStatistics(IRP_CONTEXT* IrpContext, IRP* Irp);
NTSTATUS NtfsGetVolumeData(IRP_CONTEXT* IrpContext, IRP* Irp);

// From the start of the bitmap page that holds the given cluster. A cluster that cannot be allocated yet shows as used.
NTSTATUS NtfsGetVolumeBitmap(IRP_CONTEXT* IrpContext, IRP* Irp);

// The highest record in use at or below the given number.
NTSTATUS NtfsGetMftRecord(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsQueryVolumeDirty(IRP_CONTEXT* IrpContext, IRP* Irp);

// Lets the handle read and write the sectors of the partition that lie beyond the volume.
NTSTATUS NtfsAllowExtendedDasdIo(IRP_CONTEXT* IrpContext, IRP* Irp);
