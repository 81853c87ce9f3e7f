// Recovery from a transfer that the disk failed, or that brought a torn structure.
#pragma once

#include "core/forward.h"
#include "io/deviosup/context.h"

// Repeats the runs cluster by cluster, reading from each member of a mirror in turn, and queues a hot fix for every
// cluster that fails. What cannot be read is filled with 0xFF. The master IRP comes with the transfer's status, a
// success standing for a torn structure, and is left with what the caller should see. The request waits.
void NtfsFixDataError(IRP_CONTEXT* IrpContext, SCB* Scb, DEVICE_OBJECT* DeviceObject, IRP* MasterIrp,
                      uint32_t MultipleIrpCount, const IO_RUN* IoRuns);

// Whether the cache is using this thread to read ahead.
bool NtfsIsReadAheadThread();
