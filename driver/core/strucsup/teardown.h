// The counts of handles and file objects, and the removal of records that nothing uses any more.
// The caller holds the volume, and the file exclusive.
#pragma once

#include "core/records.h"

// Lcb may be null throughout.
void NtfsIncrementCleanupCounts(SCB* Scb, LCB* Lcb, bool NonCachedHandle);

// After a file's last handle this releases an internal stream, whose close may run inside the call.
void NtfsDecrementCleanupCounts(SCB* Scb, LCB* Lcb, bool NonCachedHandle);

// Needs no lock.
void NtfsIncrementCloseCounts(SCB* Scb, bool SystemFile, bool ReadOnly);

// Goes on to tear down what is no longer used, unless DecrementCountsOnly: the SCB, LCB and FCB may all be gone.
void NtfsDecrementCloseCounts(IRP_CONTEXT* IrpContext, SCB* Scb, LCB* Lcb, bool SystemFile, bool ReadOnly,
                              bool DecrementCountsOnly);

// Removes what is unused, from an FCB or an SCB up towards the root, writing back changed times and sizes on the way.
// That can open a transaction. Does nothing inside another teardown. With CheckForAttributeTable a stream that the log
// knows is queued for close instead. The caller must not release an FCB that RemovedFcb says is gone.
void NtfsTeardownStructures(IRP_CONTEXT* IrpContext, void* FcbOrScb, LCB* Lcb, bool CheckForAttributeTable,
                            bool DontWaitForAcquire, bool* RemovedFcb = nullptr);
