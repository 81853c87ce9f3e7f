// Opening, forcing and closing a volume's log.
#pragma once

#include "core/forward.h"

// Once, at driver start-up.
void NtfsStartLogService();

// Opens the log at mount and sets VCB_STATE_VALID_LOG_HANDLE. The handle lives until the VCB is deleted.
void NtfsStartLogFile(SCB* LogFileScb, VCB* Vcb);

// Forces everything logged so far to the disk. Does nothing when the log is not open.
void NtfsFlushLogFile(VCB* Vcb);

// Whether the next mount is to replay the log.
enum LOG_ENDING {
    KeepLogIfNeeded,  // only while the cache holds logged changes that have not reached their place
    KeepLog,          // after a failure, which may have left changes half made or dropped them from the cache
    DiscardLog,       // no mount could get past it
};

// Forces and closes the log, if it is open; failures to write are swallowed.
void NtfsStopLogFile(VCB* Vcb, LOG_ENDING Ending);
