// Ending a transaction. It counts as committed once its DiscardTransaction record is in the log.
#pragma once

#include "core/forward.h"

// Commits the request's transaction, if it has one, and forces the log for a top-level write-through request.
void NtfsCommitCurrentTransaction(IRP_CONTEXT* IrpContext);

// Commits, and makes the present state the one that a later failure of the request returns to.
void NtfsCommitRequest(IRP_CONTEXT* IrpContext);

// Forgets the request's transaction without a record, and gives its undo reservation back.
void NtfsReleaseTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb);
