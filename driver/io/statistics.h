// Counting paging I/O in the volume's statistics for the current processor.
#pragma once

#include <cstdint>

#include "core/forward.h"

void NtfsCountPagingRead(const SCB* Scb, uint32_t ByteCount);
void NtfsCountPagingWrite(const IRP_CONTEXT* IrpContext, const SCB* Scb, uint32_t ByteCount);

// The requests that paging I/O sends to the disk.
void NtfsCountDiskTransfers(const SCB* Scb, bool Writing, uint32_t RunCount);
