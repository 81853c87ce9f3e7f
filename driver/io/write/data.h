// The three places to which a write's bytes can go. The stream is held, and its sizes cover the write.
#pragma once

#include "io/write/request.h"

// Into the file record, logged. False if the value is no longer there.
bool NtfsWriteResidentValue(WRITE_REQUEST& Write);

// Into the cache; an MDL write only gets the pages that its caller will fill.
void NtfsWriteToCache(WRITE_REQUEST& Write);

// To the stream's clusters. STATUS_NOT_IMPLEMENTED for a range that would need a sector to be read first; any other
// failure is raised.
NTSTATUS NtfsWriteToDisk(WRITE_REQUEST& Write);
