// Counting handles and file objects, and tearing down.
//
// A directory's index stays while any link hangs on it, and an FCB while it has a stream, a link or a reference. So
// teardown works upwards, and the link to a child keeps the parent alive while teardown waits for it.
#include "core/strucsup/teardown.h"

#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/snapshot.h"
#include "io/cachesup/streams.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/layout/attribute.h"
#include "requests/close.h"

namespace {

// What the steps of one teardown share.
struct TEARDOWN {
    IRP_CONTEXT* IrpContext;
    bool CheckForAttributeTable;
    bool DontWaitForAcquire;
    bool RemovedStartingLcb = false;
    bool RemovedStartingFcb = false;
};

bool HasChildLinks(const SCB* Scb) { return NtfsIsIndexScb(Scb) && !Scb->ScbType.Index.LcbQueue.IsEmpty(); }

bool HasInternalStream(const SCB* Scb) {
    return Scb->FileObject != nullptr || Scb->Header.CompressedFileObject != nullptr;
}

// Only a deleted file's pages are dropped. A link count of 0 does not tell: it is also that of a file whose deletion
// is pending or has failed, and of a directory that was merely passed on the way to the root.
void DeleteInternalStreams(SCB* Scb) {
    NtfsDeleteInternalStreams(Scb, FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED));
}

// ---- Streams

enum SCB_FATE { ScbKept, ScbStreamReleased, ScbRemoved };

SCB_FATE NtfsTryRemoveScb(const TEARDOWN& Teardown, SCB* Scb) {
    if (NodeType(Scb) == NTFS_NTC_SCB_ROOT_INDEX || Scb->CleanupCount != 0 || HasChildLinks(Scb)) return ScbKept;

    // The caller's transaction may still be rolled back through this stream.
    if (Teardown.CheckForAttributeTable && Scb->NonpagedScb->OpenAttributeTableIndex != 0) {
        NtfsPostScbClose(Teardown.IrpContext, Scb, false);
        return ScbKept;
    }
    if (Scb->CloseCount == 0) {
        NtfsDeleteScb(Teardown.IrpContext, &Scb);
        return ScbRemoved;
    }
    if (!HasInternalStream(Scb) || !NtfsIsUserFile(Scb->Fcb)) return ScbKept;

    // A close that this causes only lowers the counts, because teardown does not nest.
    DeleteInternalStreams(Scb);
    return ScbStreamReleased;
}

// True when the stream is gone.
bool RemoveScb(const TEARDOWN& Teardown, SCB* Scb) {
    const SCB_FATE Fate = NtfsTryRemoveScb(Teardown, Scb);
    if (Fate != ScbStreamReleased || Scb->CloseCount != 0) return Fate == ScbRemoved;
    NtfsDeleteScb(Teardown.IrpContext, &Scb);
    return true;
}

// Removes streams up to the first that must stay. True when the FCB itself may go.
bool NtfsPruneFcbScbs(const TEARDOWN& Teardown, FCB* Fcb, SCB* StartingScb) {
    for (SCB* Scb = StartingScb != nullptr ? StartingScb : Fcb->ScbQueue.First(); Scb != nullptr;
         Scb = Fcb->ScbQueue.First()) {
        if (!RemoveScb(Teardown, Scb)) return false;
    }
    return Fcb->CloseCount == 0;
}

// ---- Writing back what only the FCB knows

bool MayUpdate(const IRP_CONTEXT* IrpContext, const FCB* Fcb) {
    return !FlagOn(Fcb->FcbState, FCB_STATE_FILE_DELETED) && NtfsIsVolumeMounted(Fcb->Vcb) &&
           !FlagOn(Fcb->Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT) &&
           NT_SUCCESS(IrpContext->TopLevelIrpContext->ExceptionStatus);
}

void TakeUpLastAccess(FCB* Fcb) {
    if (Fcb->Info.LastAccessTime == Fcb->CurrentLastAccess) return;
    Fcb->Info.LastAccessTime = Fcb->CurrentLastAccess;
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_LAST_ACCESS);
}

void ForgetPendingUpdate(FCB* Fcb) {
    Fcb->InfoFlags = 0;
    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

// A failure of either update leaves no more than stale times and sizes, which is no reason to fail a close.
void UpdateLink(IRP_CONTEXT* IrpContext, LCB* Lcb) {
    FCB* const Fcb = Lcb->Fcb;
    TakeUpLastAccess(Fcb);
    if (!FlagOn(Fcb->InfoFlags | Lcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS)) return;

    NtfsIgnoreFailure(IrpContext, [&] {
        NtfsSnapshotScb(IrpContext, Lcb->Scb);
        if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) NtfsWriteStandardInformation(IrpContext, Fcb);
        NtfsUpdateNameEntriesInParent(IrpContext, Fcb, Lcb, Lcb->Scb);
        NtfsPropagateLinkInfoFlags(Fcb, Lcb);
    });
    ForgetPendingUpdate(Fcb);
}

void UpdateWithoutLink(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    TakeUpLastAccess(Fcb);
    if (!FlagOn(Fcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS)) return;

    const auto Update = [&] {
        NtfsWriteStandardInformation(IrpContext, Fcb);
        NtfsUpdateNameEntriesInParent(IrpContext, Fcb, nullptr, nullptr);
        ForgetPendingUpdate(Fcb);
    };
    NtfsIgnoreFailure(IrpContext, Update, NtfsSuccessStatusFilter);
}

// ---- Links and files

// A file that the teardown has acquired for itself.
class ACQUIRED_FCB : NOT_COPYABLE {
public:
    explicit ACQUIRED_FCB(IRP_CONTEXT* IrpContext) : IrpContext(IrpContext) {}
    ~ACQUIRED_FCB() { Replace(nullptr); }

    FCB* Get() const { return Fcb; }
    FCB* Forget() { return std::exchange(Fcb, nullptr); }
    void Replace(FCB* Other) {
        if (FCB* const Old = std::exchange(Fcb, Other)) NtfsReleaseFcb(IrpContext, Old);
    }

private:
    IRP_CONTEXT* IrpContext;
    FCB* Fcb = nullptr;
};

bool IsLinkInUse(const LCB* Lcb) { return Lcb->CleanupCount != 0 || Lcb->ReferenceCount != 0 || Lcb->Scb == nullptr; }

// Deletes a link unless it is in use or its directory cannot be had. The directory is left in Parent.
bool RemoveLink(const TEARDOWN& Teardown, LCB* Lcb, bool Update, ACQUIRED_FCB& Parent) {
    IRP_CONTEXT* const IrpContext = Teardown.IrpContext;
    if (IsLinkInUse(Lcb)) return false;

    if (FCB* const Directory = Lcb->Scb->Fcb; Directory != Parent.Get()) {
        Parent.Replace(nullptr);
        if (!NtfsAcquireExclusiveFcb(IrpContext, Directory, nullptr, true, Teardown.DontWaitForAcquire)) return false;
        Parent.Replace(Directory);

        // An open that held the directory may have taken a reference meanwhile.
        if (IsLinkInUse(Lcb)) return false;
    }
    if (Update) UpdateLink(IrpContext, Lcb);
    NtfsDeleteLcb(IrpContext, &Lcb);
    return true;
}

// For a file that has no link left. True when its FCB is gone.
bool RemoveFcb(const TEARDOWN& Teardown, FCB* Fcb, bool Update) {
    if (Update) UpdateWithoutLink(Teardown.IrpContext, Fcb);

    // The update may have opened the attribute list.
    if (!NtfsPruneFcbScbs(Teardown, Fcb, nullptr)) return false;

    FCB_TABLE_HOLD Table(Fcb->Vcb);
    if (Fcb->ReferenceCount != 0) return false;
    NtfsDeleteFcb(Teardown.IrpContext, &Fcb, &Table.Held);
    return true;
}

// Removes one link of a file, or none if StartingLcb is null, then the file if that leaves it without any, then
// each directory above that has nothing else in use.
void NtfsTeardownFcb(TEARDOWN& Teardown, FCB* StartingFcb, LCB* StartingLcb) {
    IRP_CONTEXT* const IrpContext = Teardown.IrpContext;
    ACQUIRED_FCB Current(IrpContext), Parent(IrpContext);

    bool Update = MayUpdate(IrpContext, StartingFcb) && !FlagOn(StartingFcb->FcbState, FCB_STATE_SYSTEM_FILE) &&
                  (StartingLcb == nullptr || !FlagOn(StartingLcb->LcbState, LCB_STATE_LINK_REMOVED));
    Teardown.RemovedStartingLcb = StartingLcb != nullptr && RemoveLink(Teardown, StartingLcb, Update, Parent);
    if (StartingLcb != nullptr && !Teardown.RemovedStartingLcb) return;
    if (StartingFcb->LcbQueue.IsEmpty()) Teardown.RemovedStartingFcb = RemoveFcb(Teardown, StartingFcb, Update);

    while (FCB* const Directory = Parent.Forget()) {
        Current.Replace(Directory);
        if (!NtfsPruneFcbScbs(Teardown, Directory, nullptr)) return;

        Update = MayUpdate(IrpContext, Directory);
        for (LCB* const Lcb : Directory->LcbQueue) {
            if (!RemoveLink(Teardown, Lcb, Update, Parent)) return;
        }
        if (RemoveFcb(Teardown, Directory, Update)) Current.Forget();
    }
}

// With the volume held exclusive, so that the links stay as they are while their directories are waited for.
void TeardownEveryLink(TEARDOWN& Teardown, FCB* Fcb, bool FcbMayGo) {
    Teardown.DontWaitForAcquire = !NtfsCanWait(Teardown.IrpContext);
    bool AllRemoved = true;
    for (LCB* Lcb = Fcb->LcbQueue.First(); Lcb != nullptr;) {
        LCB* const Next = Fcb->LcbQueue.Next(Lcb);

        // A file that stays keeps one link, so that it still has a name.
        if (Next == nullptr && AllRemoved && !FcbMayGo) return;
        NtfsTeardownFcb(Teardown, Fcb, Lcb);
        AllRemoved = AllRemoved && Teardown.RemovedStartingLcb;
        Lcb = Next;
    }
}

void TeardownFrom(TEARDOWN& Teardown, FCB* Fcb, SCB* Scb, LCB* Lcb) {
    bool FcbMayGo = false;
    if (Fcb->CleanupCount == 0) {
        FcbMayGo = NtfsPruneFcbScbs(Teardown, Fcb, Scb);
    } else if (Scb != nullptr && Scb->AttributeTypeCode != $ATTRIBUTE_LIST) {
        RemoveScb(Teardown, Scb);
    }

    if (Fcb->LcbQueue.First() == Fcb->LcbQueue.Last()) {
        if (FcbMayGo) NtfsTeardownFcb(Teardown, Fcb, Fcb->LcbQueue.First());
    } else if (ExIsResourceAcquiredExclusiveLite(&Fcb->Vcb->Resource)) {
        TeardownEveryLink(Teardown, Fcb, FcbMayGo);
    } else if (Lcb != nullptr) {
        NtfsTeardownFcb(Teardown, Fcb, Lcb);
    }
}

// After a file's last handle: one stream at a time, since the close that follows carries on with the others.
void ReleaseFirstInternalStream(FCB* Fcb) {
    for (SCB* const Scb : Fcb->ScbQueue) {
        if (NodeType(Scb) == NTFS_NTC_SCB_ROOT_INDEX) continue;
        if (HasChildLinks(Scb)) return;
        if (HasInternalStream(Scb)) {
            DeleteInternalStreams(Scb);
            return;
        }
    }
}

// Step is 1 or -1.
void AdjustCleanupCounts(SCB* Scb, LCB* Lcb, bool NonCachedHandle, int32_t Step) {
    Scb->CleanupCount.InterlockedAdd(Step);
    Scb->Fcb->CleanupCount += Step;
    Scb->Vcb->CleanupCount.InterlockedAdd(Step);
    if (Lcb != nullptr) Lcb->CleanupCount += Step;
    if (NonCachedHandle) Scb->NonCachedCleanupCount += Step;
}

void AdjustCloseCounts(SCB* Scb, bool SystemFile, bool ReadOnly, int32_t Step) {
    VCB* const Vcb = Scb->Vcb;
    Scb->CloseCount.InterlockedAdd(Step);
    Scb->Fcb->CloseCount.InterlockedAdd(Step);
    Vcb->CloseCount.InterlockedAdd(Step);
    if (SystemFile) Vcb->SystemFileCloseCount.InterlockedAdd(Step);
    if (ReadOnly) Vcb->ReadOnlyCloseCount.InterlockedAdd(Step);
}

}  // namespace

void NtfsIncrementCleanupCounts(SCB* Scb, LCB* Lcb, bool NonCachedHandle) {
    AdjustCleanupCounts(Scb, Lcb, NonCachedHandle, 1);
}

void NtfsDecrementCleanupCounts(SCB* Scb, LCB* Lcb, bool NonCachedHandle) {
    FCB* const Fcb = Scb->Fcb;
    ASSERT(Scb->CleanupCount != 0 && Fcb->CleanupCount != 0);
    AdjustCleanupCounts(Scb, Lcb, NonCachedHandle, -1);
    if (Fcb->CleanupCount == 0 && (NtfsIsUserFile(Fcb) || NtfsFileNumber(Fcb) == ROOT_FILE_NAME_INDEX_NUMBER))
        ReleaseFirstInternalStream(Fcb);
}

void NtfsIncrementCloseCounts(SCB* Scb, bool SystemFile, bool ReadOnly) {
    AdjustCloseCounts(Scb, SystemFile, ReadOnly, 1);
    ClearFlag(Scb->ScbState, SCB_STATE_DELAY_CLOSE);
}

void NtfsDecrementCloseCounts(IRP_CONTEXT* IrpContext, SCB* Scb, LCB* Lcb, bool SystemFile, bool ReadOnly,
                              bool DecrementCountsOnly) {
    ASSERT(Scb->CloseCount != 0);
    AdjustCloseCounts(Scb, SystemFile, ReadOnly, -1);
    if (DecrementCountsOnly) return;

    const bool OnlyInternalLeft =
        Scb->CleanupCount == 0 && HasInternalStream(Scb) && NtfsIsUserFile(Scb->Fcb) && !HasChildLinks(Scb);
    if (Scb->CloseCount == 0 || OnlyInternalLeft) NtfsTeardownStructures(IrpContext, Scb, Lcb, false, false);
}

void NtfsTeardownStructures(IRP_CONTEXT* IrpContext, void* FcbOrScb, LCB* Lcb, bool CheckForAttributeTable,
                            bool DontWaitForAcquire, bool* RemovedFcb) {
    PAGED_CODE();
    if (RemovedFcb != nullptr) *RemovedFcb = false;

    IRP_CONTEXT* const TopLevel = IrpContext->TopLevelIrpContext;
    if (FlagOn(TopLevel->Flags, IRP_CONTEXT_FLAG_TEARING_DOWN)) return;
    SetFlag(TopLevel->Flags, IRP_CONTEXT_FLAG_TEARING_DOWN);

    TEARDOWN Teardown{IrpContext, CheckForAttributeTable, DontWaitForAcquire};
    ScopeExit Finish([&] {
        ClearFlag(TopLevel->Flags, IRP_CONTEXT_FLAG_TEARING_DOWN);
        if (RemovedFcb != nullptr) *RemovedFcb = Teardown.RemovedStartingFcb;
    });

    // Clean-up code calls this, so a request that may not wait leaves a busy directory for later rather than raise.
    if (!NtfsCanWait(IrpContext)) Teardown.DontWaitForAcquire = true;

    SCB* const Scb = NodeType(FcbOrScb) == NTFS_NTC_FCB ? nullptr : static_cast<SCB*>(FcbOrScb);
    TeardownFrom(Teardown, Scb != nullptr ? Scb->Fcb : static_cast<FCB*>(FcbOrScb), Scb, Lcb);
}
