// Temporary non-paged buffers for transfers, backed by three reserved ones so that dirty pages can still be
// written when pool has run out.
#pragma once

#include "core/forward.h"
#include "platform/memory.h"

constexpr uint32_t LARGE_BUFFER_SIZE = 0x10000;

// Whether a transfer needs one buffer or two. Two are reserved together, or two threads could each hold one.
enum class BUFFER_NEED : uint8_t { Single, FirstOfTwo, SecondOfTwo };

// Allocates the reserved buffers and prepares their locks. Start-up only; raises if pool is short.
void NtfsInitializeReservedBuffers();

// Gets a buffer of at least *Length bytes, at most LARGE_BUFFER_SIZE, and, if Mdl is not null, an MDL for it.
// *Length becomes the buffer's real length. Waits for a reserved buffer if need be, but raises
// STATUS_FILE_LOCK_CONFLICT where waiting could deadlock.
void NtfsAllocateTransferBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, BUFFER_NEED Need2, uint32_t* Length, MDL** Mdl,
                                void** Buffer);

// Either argument may be null.
void NtfsFreeTransferBuffer(MDL* Mdl, void* Buffer);

// Hands out a reserved buffer if the rules allow it now. Never waits.
bool NtfsAcquireReservedBuffer(FCB* Fcb, void** Buffer, uint32_t* Length, BUFFER_NEED Need2);

// Returns false if Buffer is not a reserved one.
bool NtfsReleaseReservedBuffer(void* Buffer);
