// Opening, forcing and closing a volume's log.
#pragma once

#include "core/forward.h"

// Once, at driver start-up.
void NtfsStartLogService();

// Opens the log at mount and sets VCB_STATE_VALID_LOG_HANDLE. The handle lives until the VCB is deleted.
void NtfsStartLogFile(SCB* LogFileScb, VCB* Vcb);

// Forces everything logged so far to the disk. Does nothing when the log is not open.
void NtfsFlushLogFile(VCB* Vcb);

// Forces and closes the log, if it is open; failures to write are swallowed. While logged changes have not reached
// their place on the disk, the log is left for the next mount to replay.
void NtfsStopLogFile(VCB* Vcb);
