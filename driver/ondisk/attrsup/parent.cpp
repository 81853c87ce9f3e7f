// The copies of a file's times and sizes in its directory entries. Only the link through which the file was
// reached is refreshed; the others remember in their LCBs what they have missed.

#include "ondisk/attrsup/parent.h"

#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/teardown.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/indexsup/update.h"

namespace {

// For the volume's root link the answer is the root index rather than the link's Scb, so callers
// need no case of their own for the root.
SCB* ParentOf(const LCB* Lcb) {
    const VCB* const Vcb = Lcb->Fcb->Vcb;
    return Lcb == Vcb->RootLcb ? Vcb->RootIndexScb : Lcb->Scb;
}

// A null ParentScb accepts a link in any directory, and the first match in queue order wins. Null
// says only that no LCB in memory fits; the file record may still hold a name.
LCB* FindLiveLink(const FCB* Fcb, const SCB* ParentScb) {
    for (LCB* Lcb : Fcb->LcbQueue) {
        if (!FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED) && (ParentScb == nullptr || ParentOf(Lcb) == ParentScb))
            return Lcb;
    }
    return nullptr;
}

void UpdateLink(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, const FILE_NAME* FileName,
                INDEX_POSITION_HINT* IndexHint) {
    NtfsUpdateFileNameInIndex(IrpContext, ParentScb, FileName, &Fcb->Info, IndexHint);
    if (!NtfsIsHalfOfNamePair(FileName->Flags)) return;

    // A second cursor, because FileName may lie in the record that the caller's cursor keeps
    // mapped.
    ATTRIBUTE_CURSOR Context;
    const FILE_NAME* const Partner =
        NtfsFindNameOfFlavour(IrpContext, Fcb, ParentScb, NtfsPartnerFlavour(FileName->Flags), &Context);
    // The hint belongs to the entry of FileName. The partner has an entry of its own, so it is
    // looked up without one.
    NtfsUpdateFileNameInIndex(IrpContext, ParentScb, Partner, &Fcb->Info, nullptr);
}

// The root is an entry of its own index.
void UpdateRoot(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    const FILE_NAME Dot{.ParentDirectory = Fcb->FileReference,
                        .FileNameLength = 1,
                        .Flags = FILE_NAME_NTFS | FILE_NAME_DOS,
                        .FileName = {u'.'}};
    UpdateLink(IrpContext, Fcb, Fcb->Vcb->RootIndexScb, &Dot, &Fcb->Vcb->RootLcb->IndexPositionHint);
}

// For a name in a directory that need not be open at all.
void UpdateInAnyDirectory(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_NAME* FileName) {
    VCB* const Vcb = Fcb->Vcb;
    const FILE_REFERENCE Parent = FileName->ParentDirectory;
    if (NtfsEqualMftRef(Parent, Vcb->RootIndexScb->Fcb->FileReference)) {
        NtfsAcquireSharedScbForTransaction(IrpContext, Vcb->RootIndexScb);
        return UpdateLink(IrpContext, Fcb, Vcb->RootIndexScb, FileName, nullptr);
    }
    // The root, which does name itself as parent, has gone to UpdateRoot before this point. In any
    // other file such a name is damage.
    if (NtfsFullSegmentNumber(Parent) == NtfsFileNumber(Fcb)) NtfsRaiseCorruptFile(IrpContext, Fcb);

    FCB* ParentFcb = nullptr;
    bool Existed = true;
    TryFinally(
        [&] {
            FCB_TABLE_HOLD Table(Vcb);
            FCB* const Found = NtfsCreateFcb(IrpContext, Vcb, Parent, false, true, &Existed);
            NtfsAcquireFcbFromTable(IrpContext, Found, Table);
            // Set only once the FCB is acquired. If the create or the acquire raises, it stays
            // null and the cleanup below tears nothing down.
            ParentFcb = Found;
            Table.Release();

            SCB* const ParentScb = NtfsCreateScb(IrpContext, ParentFcb, $INDEX_ALLOCATION, NtfsFileNameIndex);
            NtfsAcquireExclusiveScb(IrpContext, ParentScb);
            UpdateLink(IrpContext, Fcb, ParentScb, FileName, nullptr);
        },
        [&](bool) {
            // Runs after success as well as after a raise. An FCB that was created just for this
            // update goes again; one that existed before is left to its other users.
            if (ParentFcb != nullptr && !Existed) NtfsTeardownStructures(IrpContext, ParentFcb, nullptr, true, false);
        });
}

void UpdateFromFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb) {
    ATTRIBUTE_CURSOR Context;
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, &Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, &Context)) {
        const FILE_NAME* const FileName = NtfsFoundFileName(IrpContext, Fcb, &Context);
        // With no directory given, the first name in the file record decides, and its parent
        // reference says which directory to open.
        if (ParentScb == nullptr) return UpdateInAnyDirectory(IrpContext, Fcb, FileName);
        if (NtfsEqualMftRef(FileName->ParentDirectory, ParentScb->Fcb->FileReference)) {
            // One match is enough, since UpdateLink finds the other half of a pair itself. Context
            // stays in scope until then and keeps FileName mapped.
            return UpdateLink(IrpContext, Fcb, ParentScb, FileName, nullptr);
        }
    }

    // The file's link in a given directory may just have been removed, but it has a name somewhere, unless it only
    // awaits the end of a handle that was opened by id.
    if (Fcb->LinkCount != 0 && !NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, &Context))
        NtfsRaiseCorruptFile(IrpContext, Fcb);
}

}  // namespace

void NtfsFindAndAcquireLinkParent(IRP_CONTEXT* IrpContext, FCB* Fcb, LCB** Lcb, SCB** ParentScb, bool AcquireShared) {
    PAGED_CODE();
    // The link comes first, because the parent may have to be derived from it. With both null, any
    // live link is taken and then its directory; with only the parent given, *Lcb may stay null
    // and the parent is still acquired.
    if (*Lcb == nullptr) *Lcb = FindLiveLink(Fcb, *ParentScb);
    if (*ParentScb == nullptr && *Lcb != nullptr) *ParentScb = ParentOf(*Lcb);
    // Nothing is acquired in this case, so the caller must test *ParentScb before relying on it.
    if (*ParentScb == nullptr) return;

    if (AcquireShared) {
        NtfsAcquireSharedScbForTransaction(IrpContext, *ParentScb);
    } else {
        NtfsAcquireExclusiveScb(IrpContext, *ParentScb);
    }
}

void NtfsUpdateNameEntriesInParent(IRP_CONTEXT* IrpContext, FCB* Fcb, LCB* Lcb, SCB* ParentScb) {
    PAGED_CODE();
    if (FlagOn(Fcb->Vcb->VcbState, VCB_STATE_LOCKED)) return;

    if (NtfsFileNumber(Fcb) == ROOT_FILE_NAME_INDEX_NUMBER) {
        UpdateRoot(IrpContext, Fcb);
    } else if (Lcb == nullptr) {
        UpdateFromFileRecord(IrpContext, Fcb, ParentScb);
    } else if (!FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED)) {
        // The link's own Scb is used here; ParentScb counts only when there is no LCB. A removed
        // link gets no update at all, not even by way of the file record.
        UpdateLink(IrpContext, Fcb, Lcb->Scb, Lcb->FileName, &Lcb->IndexPositionHint);
    }
}

// Must run while Fcb->InfoFlags still holds the pending bits, which it reads but does not clear.
// If links A and B exist and A was just updated, A drops to 0 and B adds the pending bits to those
// it already had. With a null Lcb every link inherits them.
void NtfsPropagateLinkInfoFlags(FCB* Fcb, LCB* Lcb) {
    const bool HasPartner = Lcb != nullptr && NtfsIsHalfOfNamePair(Lcb->FileName->Flags);
    for (LCB* Other : Fcb->LcbQueue) {
        const bool IsCurrent =
            Other == Lcb || (HasPartner && Other->FileName->Flags == NtfsPartnerFlavour(Lcb->FileName->Flags));
        Other->InfoFlags = IsCurrent ? 0 : Other->InfoFlags | Fcb->InfoFlags;
    }
}

void NtfsSetFcbChangeTime(FCB* Fcb) {
    const int64_t Now = KeQuerySystemTime();
    Fcb->Info.LastChangeTime = Now;
    Fcb->Info.LastModificationTime = Now;
    Fcb->CurrentLastAccess = Now;
    // Nothing is written here. This flag marks the standard information as due, while the bits in
    // InfoFlags are those that NtfsPropagateLinkInfoFlags hands to the links. The access time sets
    // no bit of its own there.
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_CHANGE_TIME | FCB_INFO_UPDATE_LAST_WRITE);
}
