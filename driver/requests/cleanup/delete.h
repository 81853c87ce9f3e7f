// The deletions that wait for a last handle. The volume is mounted. A failure becomes the status of the cleanup.
#pragma once

#include "requests/cleanup/request.h"

// Passes the handle's CCB_FLAG_DELETE_ON_CLOSE on to its stream or link. A directory with entries is left unmarked.
void NtfsMarkForDeleteOnClose(CLEANUP_REQUEST& Cleanup);

// Removes the handle's link if that is marked and has no other handle, or the whole file with the last of both.
// A name that cannot be removed loses its mark.
void NtfsDeleteMarkedLinkOrFile(CLEANUP_REQUEST& Cleanup);

// Deletes the handle's named stream. One that cannot be deleted keeps its mark.
void NtfsDeleteMarkedStream(CLEANUP_REQUEST& Cleanup);
