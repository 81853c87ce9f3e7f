// Making and deleting a volume's record.
#pragma once

#include "core/records.h"

// The caller holds NtfsData.Resource exclusive. The VCB joins the queue at once, so that after a raise it can be
// taken down like any other. Mount owns checkpointing until it calls NtfsEndCheckpointing.
void NtfsInitializeVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, DEVICE_OBJECT* TargetDeviceObject, VPB* Vpb);

// Frees a dismounted volume that has left the queue and has no file object open but the log's, together with its
// device object. Clears the pointer, and the request's Vcb if it is this one.
void NtfsDeleteVcb(IRP_CONTEXT* IrpContext, VCB** Vcb);
