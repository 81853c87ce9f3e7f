// The steps that the flushes of a handle, a file and a volume share.
#pragma once

#include "core/records.h"

// Flushes the whole stream, raising a failure, then logs its sizes and commits. The caller holds the file exclusive,
// with its paging resource.
void NtfsFlushStreamAndSizes(IRP_CONTEXT* IrpContext, SCB* Scb);

// Drops the stream's pages. False if it is mapped or runs as a program. A close may run inside the call.
bool NtfsPurgeStream(SCB* Scb);

// Calls Visit(SCB*) for each stream of a file. The one in hand cannot be torn down, whatever closes meanwhile.
template <class VISIT>
void NtfsForEachStream(FCB* Fcb, VISIT&& Visit) {
    for (SCB* Scb = Fcb->ScbQueue.First(); Scb != nullptr; Scb = Fcb->ScbQueue.Next(Scb)) {
        Scb->CleanupCount.InterlockedIncrement();
        const ScopeExit Drop([&] { Scb->CleanupCount.InterlockedDecrement(); });
        Visit(Scb);
    }
}
