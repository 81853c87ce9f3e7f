// The locks of a create's walk. It holds at most one directory and one file in it, and waits for neither out of order.
#include "requests/create/acquire.h"

#include "core/guards.h"
#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/fullname.h"
#include "core/strucsup/snapshot.h"
#include "core/strucsup/teardown.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/layout/index.h"

namespace {

// A lookup may reshape the index. What that took besides the directory must not be held while the walk waits.
void CommitLookup(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    NtfsCommitRequest(IrpContext);
    // In the walk's first lookup the directory is still the current file, and the walk may go on.
    // In the second lookup of NtfsAcquireComponent the child is current already, so the create
    // starts over; the commit above has kept the index change.
    if (Create.Fcb != Create.ParentScb->Fcb) NtfsRestartCreate(IrpContext);
    NtfsReleaseSharedResources(IrpContext);
    NtfsReleaseCommittedFcbs(IrpContext, Create.Fcb);
}

void WaitForChild(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, FCB* Child) {
    LCB* const ParentLcb = Create.ParentLcb;
    if (Child->PagingIoResource != nullptr) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);

    // While the directory is unlocked, this count keeps its link in memory, as the CloseCount from
    // NtfsEnterDirectory keeps its SCB. It is given back only when the directory is held again.
    if (ParentLcb != nullptr) ParentLcb->ReferenceCount.InterlockedIncrement();
    NtfsReleaseScbWithPaging(IrpContext, Create.ParentScb);
    NtfsAcquireFcbWithPaging(IrpContext, Child, false);
    // Taken after the child, in everyone else's order, so this wait cannot close a circle. The
    // index may have changed in the gap.
    NtfsAcquireExclusiveFcb(IrpContext, Create.ParentScb->Fcb);
    if (ParentLcb != nullptr) ParentLcb->ReferenceCount.InterlockedDecrement();
}

}  // namespace

// Takes no lock, as the new directory is already held as the current file. Going from A to its
// child B, A is released, and B is both file and directory until the next component is acquired.
// Create.Lcb must still be B's link, since it becomes ParentLcb.
void NtfsEnterDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SCB* IndexScb) {
    if (SCB* const Previous = Create.ParentScb) {
        NtfsForgetDirectory(Create);
        NtfsReleaseScbWithPaging(IrpContext, Previous);
    }
    IndexScb->CloseCount.InterlockedIncrement();
    Create.ParentScb = IndexScb;
    Create.ParentLcb = Create.Lcb;
}

void NtfsForgetDirectory(CREATE_REQUEST& Create) {
    if (Create.ParentScb != nullptr) Create.ParentScb->CloseCount.InterlockedDecrement();
    Create.ParentScb = nullptr;
    Create.ParentLcb = nullptr;
}

bool NtfsLookupComponent(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component, bool IgnoreCase) {
    PINNED Bcb;
    INDEX_ENTRY* Entry = nullptr;
    const bool Found = NtfsFindFileNameInIndex(IrpContext, Create.ParentScb, IgnoreCase, Component.Name, &Component.Key,
                                               &Component.KeySize, &Component.QuickIndex, &Entry, &Bcb);
    if (Found) {
        const FILE_NAME* const Stored = NtfsIndexEntryFileName(Entry);
        Component.FileReference = Entry->FileReference;
        Component.Info = Stored->Info;
        Component.NameFlags = Stored->Flags;
        // A match that ignores case has the same length, so the stored name fits in place: README
        // becomes ReadMe. The case-sensitive lookup in NtfsAcquireComponent depends on this.
        if (IgnoreCase) RtlCopyMemory(Component.Name.Buffer, NtfsFileNameString(Stored).Buffer, Component.Name.Length);
    }
    Bcb.Unpin();

    if (IrpContext->TransactionId != 0) CommitLookup(IrpContext, Create);
    return Found;
}

bool NtfsAcquireFileForCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, FILE_REFERENCE FileReference,
                              bool IsPagingFile, bool IsDirectory) {
    // The table stays locked from finding the FCB until it is either acquired or referenced, so
    // nobody can remove it in between. Under that lock the acquire only tries, as waiting would
    // hold up the table's other users.
    FCB_TABLE_HOLD Table(Create.Vcb);
    FCB* const Fcb = NtfsCreateFcb(IrpContext, Create.Vcb, FileReference, IsPagingFile, IsDirectory);
    const bool MustWait = !NtfsAcquireFcbWithPaging(IrpContext, Fcb, true);
    if (MustWait) {
        // Keeps the FCB alive during the wait. The count is not interlocked, so the table is
        // locked again below just to lower it.
        ++Fcb->ReferenceCount;
        Table.Release();
        if (Create.ParentScb != nullptr) {
            WaitForChild(IrpContext, Create, Fcb);
        } else {
            NtfsAcquireFcbWithPaging(IrpContext, Fcb, false);
        }
        Table.Acquire();
        --Fcb->ReferenceCount;
    }
    Create.Fcb = Fcb;
    Create.Lcb = nullptr;
    return MustWait;
}

bool NtfsAcquireComponent(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component,
                          bool IsPagingFile) {
    FCB* const Directory = Create.ParentScb->Fcb;
    // A copy, because the second lookup writes a new reference into Component.
    const FILE_REFERENCE FileReference = Component.FileReference;

    // Such an entry would tie the links in memory into a circle.
    const int64_t Number = NtfsFullSegmentNumber(FileReference);
    if (Number == NtfsFileNumber(Directory) || Number == ROOT_FILE_NAME_INDEX_NUMBER)
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Directory);

    const bool IsDirectory = FlagOn(Component.Info.FileAttributes, DUP_ATTRIBUTE_DIRECTORY);
    if (!NtfsAcquireFileForCreate(IrpContext, Create, FileReference, IsPagingFile, IsDirectory)) return true;

    if (NtfsIsDeletePending(Create)) return false;
    if (FlagOn(Directory->FcbState, FCB_STATE_FILE_DELETED)) NtfsRestartCreate(IrpContext);
    NtfsSnapshotScb(IrpContext, Create.ParentScb);
    // During the wait the name may have gone, or have been given to another file. Only the same
    // name with the same reference lets the create go on.
    if (!NtfsLookupComponent(IrpContext, Create, Component, false) ||
        !NtfsEqualMftRef(Component.FileReference, FileReference)) {
        NtfsRestartCreate(IrpContext);
    }
    return true;
}

void NtfsHoldPagingResource(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    ERESOURCE* const Resource = Create.Fcb->PagingIoResource;
    if (Resource == nullptr || IrpContext->FcbWithPagingExclusive == Create.Fcb) return;

    NtfsReleasePagingExclusive(IrpContext);
    if (!ExAcquireResourceExclusiveLite(Resource, false)) NtfsRestartCreate(IrpContext);
    IrpContext->FcbWithPagingExclusive = Create.Fcb;
}

bool NtfsIsDeletePending(const CREATE_REQUEST& Create) {
    const uint32_t State = Create.Fcb->FcbState;
    if (FlagOn(State, FCB_STATE_FILE_DELETED)) return true;
    // A count of 0 means something only after the duplicate information was loaded.
    if (FlagOn(State, FCB_STATE_DUPLICATE_INFO_LOADED) && Create.Fcb->LinkCount == 0) return true;

    const LCB* const Lcb = Create.Lcb;
    // The long and the short name go together: once the pair is deleted, an open through either
    // counts as pending, while a hard link with neither flag does not.
    return Lcb != nullptr && (LcbLinkIsDeleted(Lcb) || (FlagOn(State, FCB_STATE_NAME_PAIR_DELETED) &&
                                                        FlagOn(Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS)));
}

void NtfsInheritNormalizedName(IRP_CONTEXT* IrpContext, SCB* IndexScb, LCB* Lcb) {
    if (NtfsHasNormalizedName(IndexScb) || Lcb == nullptr || Lcb->Scb == nullptr) return;

    RESOURCE_HOLD Parent(Lcb->Scb->Fcb->Resource, ResourceShared);
    if (NtfsHasNormalizedName(Lcb->Scb)) NtfsBuildNormalizedName(IrpContext, Lcb->Scb, IndexScb, Lcb->FileName, false);
}

void NtfsTeardownCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    // A rollback is still to come, and needs the streams that the log knows.
    const bool KeepLoggedStreams = IrpContext->TransactionId != 0;
    // Emptied first, so no pointer to a removed record stays in Create and a repeated call finds
    // nothing.
    FCB* const Fcb = std::exchange(Create.Fcb, nullptr);
    LCB* const Lcb = std::exchange(Create.Lcb, nullptr);
    SCB* const Scb = std::exchange(Create.Scb, nullptr);
    FCB* const Directory = Create.ParentScb != nullptr ? Create.ParentScb->Fcb : nullptr;
    LCB* const DirectoryLcb = Create.ParentLcb;

    // The file may not be linked to its directory yet, so each needs a teardown of its own.
    {
        // The directory's CloseCount must outlast the file's teardown, which could otherwise
        // remove the directory too, and must be gone before the directory's own, which would
        // otherwise find it in use.
        ScopeExit Forget([&] { NtfsForgetDirectory(Create); });
        // Right after NtfsEnterDirectory the file and the directory are the same FCB, which is
        // then torn down just once, below.
        if (Fcb != nullptr && Fcb != Directory)
            NtfsTeardownStructures(IrpContext, Scb != nullptr ? static_cast<void*>(Scb) : Fcb, Lcb, KeepLoggedStreams,
                                   false);
    }
    if (Directory != nullptr) NtfsTeardownStructures(IrpContext, Directory, DirectoryLcb, KeepLoggedStreams, false);
}
