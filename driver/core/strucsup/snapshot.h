// Snapshots of stream sizes, from which a failed request puts them back. The request holds each such file exclusive.
#pragma once

#include "core/records.h"

// Does nothing for a stream whose sizes are not loaded, one that has a snapshot, or the volume bitmap.
// Raises when pool runs out.
void NtfsSnapshotScb(IRP_CONTEXT* IrpContext, SCB* Scb);

// After a commit: the present sizes become those to return to.
void NtfsRefreshScbSnapshots(IRP_CONTEXT* IrpContext);

// Drops the snapshots of one file's streams, or all of them when Fcb is null.
void NtfsFreeSnapshotsForFcb(IRP_CONTEXT* IrpContext, FCB* Fcb);

// Runs with Higher before the rollback, which needs the larger of each size, and without it afterwards.
void NtfsRestoreScbSnapshots(IRP_CONTEXT* IrpContext, bool Higher);

// After a failed rollback: keeps the larger of each size, so that no data is cut off, and forgets doubtful runs.
void NtfsKeepLargerSnapshotSizes(IRP_CONTEXT* IrpContext);
