// Building a log's state from its file.
#pragma once

#include "lfs/records.h"

// Continues the log in the file, begins a new one over it, or formats a blank file. The restart area is then queued
// for both pages, or written. Raises STATUS_INSUFFICIENT_RESOURCES for a file too small to be a log and
// STATUS_DISK_CORRUPT_ERROR for a damaged one. The new LFCB is on no list and its resource is free.
LFCB* LfsLoadLogFileState(FILE_OBJECT* LogFileObject, uint16_t LogClients, int64_t LogFileSize, bool MayPack);
