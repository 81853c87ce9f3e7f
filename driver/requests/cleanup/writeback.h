// Bringing the disk up to date with what was done through a handle. A failure becomes the status of the cleanup.
#pragma once

#include "requests/cleanup/request.h"

// For a stream's last handle on a mounted volume: writes its sizes and frees what lies beyond its end, if either was
// put off. Work that fails stays marked for the next time.
void NtfsSettleStreamSizes(CLEANUP_REQUEST& Cleanup);

// Writes the file's times and attributes to its record and to one directory entry, and reports what has changed.
void NtfsPublishFileChanges(CLEANUP_REQUEST& Cleanup);
