// Deleting entries of an index, logged. The caller holds the file exclusive. Any attribute of the file may move.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"

// Raises STATUS_FILE_CORRUPT_ERROR unless the key Value is there and names this file.
void NtfsDeleteIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, const FILE_REFERENCE& FileReference);
