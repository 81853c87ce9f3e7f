// The two changes that are made to the volume file in place, without the log, and the error log.
#pragma once

#include "core/records.h"

// Sets the dirty bit in the cache, and writes an error-log entry, once for each mount. Waits, and may raise.
void NtfsMarkVolumeDirty(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Repeats a marking that failed, as one does when it lacks the memory for which a rollback has just failed. May raise.
void NtfsSettleDirtyMark(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Writes the version through to the disk.
void NtfsSetVolumeVersion(IRP_CONTEXT* IrpContext, VCB* Vcb, uint8_t MajorVersion, uint8_t MinorVersion);

// About the request's volume. False when it has none, or there is no room for an entry.
bool NtfsWriteErrorLogEntry(IRP_CONTEXT* IrpContext, bool NoLabel, NTSTATUS ErrorCode, NTSTATUS FinalStatus);
