// Taking and releasing the resources of volumes and files on behalf of a request.
//
// A routine that would block a request that may not wait raises STATUS_CANT_WAIT, unless it is asked for false.
// A file taken exclusive joins the request's queue, and its last hold is kept for as long as a transaction is open;
// whatever is still on the queue is released when the request ends. The volume bitmap's file is never queued.
#pragma once

#include "core/records.h"

void NtfsAcquireExclusiveGlobal(IRP_CONTEXT* IrpContext);
inline void NtfsReleaseGlobal(IRP_CONTEXT*) { ExReleaseResourceLite(&NtfsData.Resource); }

bool NtfsAcquireExclusiveVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool RaiseOnCantWait = true);
bool NtfsAcquireSharedVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool RaiseOnCantWait = true);
inline void NtfsReleaseVcb(IRP_CONTEXT*, VCB* Vcb) { ExReleaseResourceLite(&Vcb->Resource); }

// Releases the volume, and deletes it if it is dismounted and nothing refers to it any more; then *VcbHeld and the
// request's Vcb are cleared. The caller must hold no file of the volume but through the request's queue.
void NtfsReleaseVcbAndTryDelete(IRP_CONTEXT* IrpContext, VCB* Vcb, uint8_t MajorFunction, bool* VcbHeld = nullptr);

// Both raise STATUS_FILE_DELETED for a deleted file, or for a deleted Scb if one is given, unless NoDeleteCheck.
// The exclusive form never does so in a create or a close.
bool NtfsAcquireExclusiveFcb(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* Scb = nullptr, bool NoDeleteCheck = false,
                             bool DontWait = false);
void NtfsAcquireSharedFcb(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* Scb = nullptr, bool NoDeleteCheck = false);
void NtfsReleaseFcb(IRP_CONTEXT* IrpContext, FCB* Fcb);

// Gives up every hold on every file of the request's queue, other than Keep. The request has just committed.
inline void NtfsReleaseCommittedFcbs(IRP_CONTEXT* IrpContext, const FCB* Keep = nullptr) {
    ASSERT(IrpContext->TransactionId == 0);
    for (FCB* Fcb : IrpContext->ExclusiveFcbQueue) {
        if (Fcb == Keep) continue;
        for (uint32_t Holds = Fcb->BaseExclusiveCount; Holds != 0; --Holds) NtfsReleaseFcb(IrpContext, Fcb);
    }
}

// Whether this thread holds the stream's file exclusive.
inline bool NtfsIsExclusiveScb(const SCB* Scb) { return ExIsResourceAcquiredExclusiveLite(Scb->Header.Resource); }

// The exclusive form takes a snapshot too.
void NtfsAcquireExclusiveScb(IRP_CONTEXT* IrpContext, SCB* Scb);
inline void NtfsAcquireSharedScb(IRP_CONTEXT* IrpContext, SCB* Scb) { NtfsAcquireSharedFcb(IrpContext, Scb->Fcb, Scb); }
inline void NtfsReleaseScb(IRP_CONTEXT* IrpContext, SCB* Scb) { NtfsReleaseFcb(IrpContext, Scb->Fcb); }

// Takes the file's paging resource exclusive and records it in FcbWithPagingExclusive, which must be empty.
void NtfsAcquireExclusivePagingIo(IRP_CONTEXT* IrpContext, FCB* Fcb);

// Gives up the paging resource or the end-of-file advance that FcbWithPagingExclusive records, if any.
void NtfsReleasePagingExclusive(IRP_CONTEXT* IrpContext);

// For create and cleanup. Gives up any recorded paging resource, takes this file's if the request has
// IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE, then takes the file exclusive. False only with DontWait.
bool NtfsAcquireFcbWithPaging(IRP_CONTEXT* IrpContext, FCB* Fcb, bool DontWait, bool NoDeleteCheck = false);

// Like the file, its paging resource is kept while a transaction is open.
void NtfsReleaseFcbWithPaging(IRP_CONTEXT* IrpContext, FCB* Fcb);
inline void NtfsReleaseScbWithPaging(IRP_CONTEXT* IrpContext, SCB* Scb) {
    NtfsReleaseFcbWithPaging(IrpContext, Scb->Fcb);
}

// Holds a stream until the request ends: shared, or exclusive if it has never been logged. Always waits.
void NtfsAcquireSharedScbForTransaction(IRP_CONTEXT* IrpContext, SCB* Scb);
void NtfsReleaseSharedResources(IRP_CONTEXT* IrpContext);

// Takes the volume exclusive and then every file. Without Exclusive, a user file that has only data and EA streams
// open is held shared. Lets the request wait from now on.
void NtfsAcquireAllFiles(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Exclusive, bool AcquirePagingIo);
void NtfsReleaseAllFiles(IRP_CONTEXT* IrpContext, VCB* Vcb, bool ReleasePagingIo);

// Holds a stream exclusive for a scope, or beyond it for as long as a transaction keeps the file.
class EXCLUSIVE_SCB_HOLD : NOT_COPYABLE {
public:
    EXCLUSIVE_SCB_HOLD(IRP_CONTEXT* IrpContext, SCB* Scb) : IrpContext(IrpContext), Scb(Scb) {
        NtfsAcquireExclusiveScb(IrpContext, Scb);
    }
    ~EXCLUSIVE_SCB_HOLD() { NtfsReleaseScb(IrpContext, Scb); }

private:
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
};
