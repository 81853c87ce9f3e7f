// Deleting links, files and named streams. Nothing is called deleted in memory, tunnelled or reported before its
// deletion has committed.
#include "requests/cleanup/delete.h"

#include "core/prefxsup.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/attrsup/deletefile.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/attrsup/remove.h"
#include "requests/notify.h"
#include "requests/unlink.h"

namespace {

// ---- Steps

// Cleanup cannot report that the disk is full, so a deletion may spend the clusters that other requests leave free.
template <class BODY>
bool RunDeletionStep(CLEANUP_REQUEST& Cleanup, BODY&& Body) {
    IRP_CONTEXT* const IrpContext = Cleanup.IrpContext;
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_DELETING);
    const ScopeExit Done([&] { ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_DELETING); });
    return NtfsRunCleanupStep(Cleanup, std::forward<BODY>(Body));
}

// ---- Marks

bool IsRemoved(const LCB* Lcb) { return FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED); }

// No handle is left that could try again or take the mark back, and a marked name cannot be opened.
void UnmarkLink(LCB* Lcb) {
    if (Lcb != nullptr && !IsRemoved(Lcb) && LcbLinkIsDeleted(Lcb)) NtfsUnmarkLinkForDelete(Lcb);
}

// ---- Streams

// A large stream is freed in several transactions, and none of them is to leave data behind that has lost its end.
void DiscardContents(IRP_CONTEXT* IrpContext, SCB* Scb) {
    NtfsSnapshotScb(IrpContext, Scb);
    const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    Scb->Header.ValidDataLength = 0;
    Scb->Header.FileSize = 0;
}

// The caller refreshes the snapshots, or the rollback of a later step would bring the stream back.
void ForgetStream(SCB* Scb) {
    const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    Scb->ValidDataOnDisk = 0;
    Scb->Header.ValidDataLength = 0;
    Scb->Header.FileSize = 0;
    Scb->Header.AllocationSize = 0;
    SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    ClearFlag(Scb->ScbState, SCB_STATE_ALL_NOTIFICATIONS);
}

// ---- Names

void AnnounceRemoval(const CLEANUP_REQUEST& Cleanup, const NAME_PAIR& Names) {
    FCB* const Fcb = Cleanup.Fcb;
    const bool Directory = NtfsIsDirectory(Fcb);
    if (Directory) {
        FsRtlDeleteKeyFromTunnelCache(&Cleanup.Vcb->Tunnel, NtfsFileIdOf(Fcb->FileReference));
    } else if (Cleanup.Ccb->Lcb != nullptr && Cleanup.ParentScb != nullptr) {
        NtfsTunnelRemovedNames(Cleanup.FileObject, Cleanup.Ccb, Cleanup.ParentScb, Names);
    }

    if (Fcb->TotalLinks != 0) --Fcb->TotalLinks;
    if (Cleanup.ParentScb != nullptr) NtfsSetFcbChangeTime(Cleanup.ParentScb->Fcb);
    NtfsReportHandleChange(Cleanup.IrpContext, Cleanup.Vcb, Cleanup.Ccb,
                           Directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
}

void ForgetLink(LCB* Lcb) {
    NtfsRemovePrefix(Lcb);
    SetFlag(Lcb->LcbState, LCB_STATE_LINK_REMOVED);
    Lcb->InfoFlags = 0;
}

void RemoveLink(CLEANUP_REQUEST& Cleanup, LCB* Lcb) {
    // The two halves of a name go together, with the last handle on either.
    LCB* const Partner = NtfsPartnerLcb(Lcb);
    if (Partner != nullptr && Partner->CleanupCount != 0) return;

    Cleanup.MayDelayClose = false;
    NAME_PAIR Names;
    const bool Removed = RunDeletionStep(Cleanup, [&] {
        NtfsAcquireCleanupParent(Cleanup);
        NtfsRemoveFileLink(Cleanup.IrpContext, Cleanup.Fcb, Cleanup.ParentScb, Lcb->ExactCaseLink.LinkName, &Names);
    });
    if (!Removed) return UnmarkLink(Lcb);

    AnnounceRemoval(Cleanup, Names);
    ForgetLink(Lcb);
    if (Partner != nullptr) ForgetLink(Partner);
    Cleanup.LinkToUpdate = nullptr;

    SetFlag(Cleanup.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME);
    NtfsApplyHandleTimeStamps(Cleanup.FileObject, Cleanup.Scb);
}

// ---- Files

void ForgetFile(CLEANUP_REQUEST& Cleanup) {
    FCB* const Fcb = Cleanup.Fcb;
    SetFlag(Fcb->FcbState, FCB_STATE_FILE_DELETED);
    for (LCB* const Lcb : Fcb->LcbQueue) {
        if (Lcb->Scb == Cleanup.ParentScb) ForgetLink(Lcb);
    }
    for (SCB* const Scb : Fcb->ScbQueue) ForgetStream(Scb);
    NtfsRefreshScbSnapshots(Cleanup.IrpContext);

    Fcb->InfoFlags = 0;
    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    ClearFlag(Cleanup.Ccb->Flags,
              CCB_FLAG_USER_SET_LAST_WRITE | CCB_FLAG_USER_SET_CHANGE_TIME | CCB_FLAG_USER_SET_LAST_ACCESS);
}

void DeleteFile(CLEANUP_REQUEST& Cleanup) {
    Cleanup.MayDelayClose = false;
    NAME_PAIR Names;
    const bool Deleted = RunDeletionStep(Cleanup, [&] {
        NtfsAcquireCleanupParent(Cleanup);

        // The attribute list is still needed, to find all the rest.
        for (SCB* const Scb : Cleanup.Fcb->ScbQueue) {
            if (Scb->AttributeTypeCode != $ATTRIBUTE_LIST) DiscardContents(Cleanup.IrpContext, Scb);
        }
        NtfsDeleteFileRecords(Cleanup.IrpContext, Cleanup.Fcb, Cleanup.ParentScb, &Names);
    });
    if (!Deleted) return UnmarkLink(Cleanup.LinkToUpdate);

    AnnounceRemoval(Cleanup, Names);
    ForgetFile(Cleanup);
}

}  // namespace

void NtfsMarkForDeleteOnClose(CLEANUP_REQUEST& Cleanup) {
    CCB* const Ccb = Cleanup.Ccb;
    if (!FlagOn(Ccb->Flags, CCB_FLAG_DELETE_ON_CLOSE)) return;

    if (!FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) {
        SetFlag(Cleanup.Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
    } else if (Ccb->Lcb != nullptr && !IsRemoved(Ccb->Lcb) && !LcbLinkIsDeleted(Ccb->Lcb)) {
        NtfsRunCleanupStep(Cleanup, [&] { NtfsMarkLinkForDelete(Cleanup.IrpContext, Cleanup.FileObject, Ccb->Lcb); });
    }
    ClearFlag(Ccb->Flags, CCB_FLAG_DELETE_ON_CLOSE);
}

void NtfsDeleteMarkedLinkOrFile(CLEANUP_REQUEST& Cleanup) {
    const FCB* const Fcb = Cleanup.Fcb;
    LCB* const Lcb = Cleanup.Ccb->Lcb;
    if (FlagOn(Fcb->FcbState, FCB_STATE_FILE_DELETED)) return;
    if (Lcb != nullptr && !(LcbLinkIsDeleted(Lcb) && Lcb->CleanupCount == 1)) return;

    if (Fcb->CleanupCount == 1 && Fcb->LinkCount == 0) {
        DeleteFile(Cleanup);
    } else if (Lcb != nullptr && !IsRemoved(Lcb) && Cleanup.TypeOfOpen == UserFileOpen) {
        RemoveLink(Cleanup, Lcb);
    }
}

void NtfsDeleteMarkedStream(CLEANUP_REQUEST& Cleanup) {
    IRP_CONTEXT* const IrpContext = Cleanup.IrpContext;
    SCB* const Scb = Cleanup.Scb;
    const bool Deleted = RunDeletionStep(Cleanup, [&] {
        NtfsAcquireCleanupParent(Cleanup);
        DiscardContents(IrpContext, Scb);

        ATTRIBUTE_CURSOR Context;
        NtfsFindScbAttribute(IrpContext, Scb, &Context);
        NtfsRemoveAttributeRecord(IrpContext, Cleanup.Fcb, /*LogIt=*/true, /*PreserveFileRecord=*/false, &Context);
    });
    if (!Deleted) return;

    ForgetStream(Scb);
    NtfsRefreshScbSnapshots(IrpContext);
    ClearFlag(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
    SetFlag(Scb->ScbState, SCB_STATE_NOTIFY_REMOVE_STREAM);

    SetFlag(Cleanup.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
    NtfsApplyHandleTimeStamps(Cleanup.FileObject, Scb);
}
