// The hot fix: moving a stream off a bad cluster, in a worker thread, and retiring the cluster.
#pragma once

#include "platform/io.h"

// Queues a fix for the clusters of a range of the stream that the IRP's file object names. With DelayIrpCompletion the
// IRP is completed, as it stands, once the fix is over, and the data is not saved. Callable at DISPATCH_LEVEL.
// Returns false, with nothing queued, if there is no pool or no file object; the next failure will try again.
bool NtfsPostHotFix(IRP* Irp, int64_t Vbo, int64_t Lbo, uint32_t ByteCount, bool DelayIrpCompletion);

// The trace messages have 32 bits for an address.
inline uint32_t NtfsTraceAddress(const void* Address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address));
}
