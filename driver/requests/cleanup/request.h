// What the parts of one cleanup share, and the steps in which they change the volume.
//
// Each step is a transaction of its own, and memory follows only once it has committed. So a step that fails leaves
// no trace, and a cleanup that is run again finds in the records exactly what is still to be done.
#pragma once

#include "core/filobsup/fileobject.h"
#include "logging/logsup/commit.h"

constexpr uint32_t SCB_STATE_ALL_NOTIFICATIONS = SCB_STATE_NOTIFY_ADD_STREAM | SCB_STATE_NOTIFY_REMOVE_STREAM |
                                                 SCB_STATE_NOTIFY_RESIZE_STREAM | SCB_STATE_NOTIFY_MODIFY_STREAM;

// The volume is held throughout, and the file exclusive with its paging resource.
struct CLEANUP_REQUEST : DECODED_OPEN {
    IRP_CONTEXT* IrpContext;
    IRP* Irp;
    FILE_OBJECT* FileObject;
    bool MayRetry;    // a step that cannot wait or finds the log full starts the request over
    NTSTATUS Status;  // of the last step that failed

    // The link whose directory entry is to be updated, and its directory. Null until one is known.
    LCB* LinkToUpdate = nullptr;
    SCB* ParentScb = nullptr;
    bool ParentHeld = false;

    bool MayDelayClose = true;
    bool Truncated = false;  // the cache is to drop what lies beyond the end of the file
};

// Takes the directory exclusive, choosing a live link if the handle has none. It may wait for the directory, and so
// must come before the changes that keep the MFT. Does nothing the second time, or for a file without links in memory.
void NtfsAcquireCleanupParent(CLEANUP_REQUEST& Cleanup);
void NtfsReleaseCleanupParent(CLEANUP_REQUEST& Cleanup);

// The two halves of NtfsRunCleanupStep.
FILTER_VERDICT NtfsCleanupStepFilter(const CLEANUP_REQUEST& Cleanup, const EXCEPTION_POINTERS& Exception);
void NtfsUndoCleanupStep(CLEANUP_REQUEST& Cleanup);

// Runs Body() and commits it, or rolls it back; a failure becomes the status of the cleanup. Returns whether the
// changes stand. Raises only to start the request over.
template <class BODY>
bool NtfsRunCleanupStep(CLEANUP_REQUEST& Cleanup, BODY&& Body) {
    bool Committed = false;
    TryExcept(
        [&] {
            Body();

            // A write-through request can still fail to force the log once it has committed.
            const ScopeExit NoteCommit([&] { Committed = Cleanup.IrpContext->TransactionId == 0; });
            NtfsCommitRequest(Cleanup.IrpContext);
        },
        [&](const EXCEPTION_POINTERS& Exception) { return NtfsCleanupStepFilter(Cleanup, Exception); },
        [&](NTSTATUS) { NtfsUndoCleanupStep(Cleanup); });
    return Committed;
}
