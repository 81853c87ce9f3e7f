// The prefix cache. Its nodes lie inside the LCBs, so it holds no memory of its own, and a link's two state bits say
// exactly which trees it is in.
#include "core/prefxsup.h"

#include "core/guards.h"
#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fullname.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/slots.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/layout/attribute.h"

namespace {

constexpr uintptr_t BUG_CHECK_DUPLICATE_NAME = 0x00070076;

// One of the two kinds of tree.
struct PREFIX_TREE {
    RTL_SPLAY_LINKS* SCB_INDEX::*Root;
    int64_t NodeOffset;  // in the LCB
    uint32_t MemberFlag;

    RTL_SPLAY_LINKS** RootIn(SCB* Directory) const { return &(Directory->ScbType.Index.*Root); }
    NAME_LINK* NodeOf(LCB* Lcb) const { return Add2Ptr<NAME_LINK>(Lcb, NodeOffset); }
    LCB* LinkOf(NAME_LINK* Node) const { return Node != nullptr ? Add2Ptr<LCB>(Node, -NodeOffset) : nullptr; }
};

constexpr PREFIX_TREE ExactCaseTree{&SCB_INDEX::ExactCasePrefixRoot, offsetof(LCB, ExactCaseLink),
                                    LCB_STATE_IN_EXACT_CASE_TREE};
constexpr PREFIX_TREE IgnoreCaseTree{&SCB_INDEX::IgnoreCasePrefixRoot, offsetof(LCB, IgnoreCaseLink),
                                     LCB_STATE_IN_IGNORE_CASE_TREE};

NAME_LINK* NodeAt(RTL_SPLAY_LINKS* Links) { return Add2Ptr<NAME_LINK>(Links, -int64_t{offsetof(NAME_LINK, Links)}); }

// Where a search for a name ends: on its node, with Order 0, or on the node under which it would hang.
struct TREE_PLACE {
    RTL_SPLAY_LINKS* Links;
    int Order;  // of that node's name against the one sought
};

TREE_PLACE Descend(RTL_SPLAY_LINKS* Links, const UNICODE_STRING& Name) {
    for (;;) {
        const UNICODE_STRING& Here = NodeAt(Links)->LinkName;
        const int Order = Here.Length != Name.Length ? Here.Length - Name.Length : NtfsComparePrefixNames(Here, Name);
        RTL_SPLAY_LINKS* const Child = Order > 0 ? Links->LeftChild : Links->RightChild;
        if (Order == 0 || Child == nullptr) return {Links, Order};
        Links = Child;
    }
}

// Gives up the directory for the link's file. Returns whether it had to wait, with neither held.
bool StepDown(IRP_CONTEXT* IrpContext, SCB* Directory, LCB* Lcb) {
    FCB* const Child = Lcb->Fcb;
    if (NtfsAcquireFcbWithPaging(IrpContext, Child, true)) {
        NtfsReleaseScbWithPaging(IrpContext, Directory);
        return false;
    }

    // Raised now, while the caller's idea of what it holds is still true.
    if (!NtfsCanWait(IrpContext)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);

    // The file's owner may be waiting for the directory, so references keep the link and the file alive instead.
    FCB_TABLE_HOLD Table(Child->Vcb);
    ++Child->ReferenceCount;
    ++Lcb->ReferenceCount;
    Table.Release();

    if (Child->PagingIoResource != nullptr) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);
    NtfsReleaseScbWithPaging(IrpContext, Directory);
    NtfsAcquireFcbWithPaging(IrpContext, Child, false);

    Table.Acquire();
    --Lcb->ReferenceCount;
    --Child->ReferenceCount;
    return true;
}

// A link that was renamed can be back in a tree already, under its new name.
bool IsStillCachedAs(const LCB* Lcb, const SCB* Directory, const UNICODE_STRING& Name) {
    return FlagOn(Lcb->LcbState, LCB_STATE_IN_EXACT_CASE_TREE | LCB_STATE_IN_IGNORE_CASE_TREE) &&
           Lcb->Scb == Directory && Lcb->ExactCaseLink.LinkName.View() == Name.View();
}

// The index in the file's own slot is nearly always the one, and needs no search.
SCB* DirectoryIndexOf(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    FCB_WITH_SLOTS* const Slots = NtfsSlotsOf(Fcb);
    if (Slots != nullptr && NodeType(&Slots->Scb) == NTFS_NTC_SCB_INDEX &&
        Slots->Scb.AttributeName.Buffer == NtfsFileNameIndex.Buffer &&
        !FlagOn(Slots->Scb.ScbState, SCB_STATE_ATTRIBUTE_DELETED)) {
        return &Slots->Scb;
    }
    return NtfsCreateScb(IrpContext, Fcb, $INDEX_ALLOCATION, NtfsFileNameIndex);
}

}  // namespace

int NtfsComparePrefixNames(const UNICODE_STRING& TreeName, const UNICODE_STRING& Name) {
    const int Order = TreeName.View().compare(Name.View());
    return (Order > 0) - (Order < 0);
}

bool NtfsInsertNameLink(RTL_SPLAY_LINKS** RootNode, NAME_LINK* NameLink) {
    RtlInitializeSplayLinks(&NameLink->Links);
    if (*RootNode == nullptr) {
        *RootNode = &NameLink->Links;
        return true;
    }

    const auto [Parent, Order] = Descend(*RootNode, NameLink->LinkName);
    if (Order == 0) return false;
    (Order > 0 ? RtlInsertAsLeftChild : RtlInsertAsRightChild)(Parent, &NameLink->Links);

    // Names often arrive in order, and would otherwise grow into one long chain that every insert walks.
    *RootNode = RtlSplay(&NameLink->Links);
    return true;
}

NAME_LINK* NtfsFindNameLink(RTL_SPLAY_LINKS** RootNode, const UNICODE_STRING& Name) {
    if (*RootNode == nullptr) return nullptr;
    const auto [Links, Order] = Descend(*RootNode, Name);
    *RootNode = RtlSplay(Links);
    return Order == 0 ? NodeAt(Links) : nullptr;
}

void NtfsInsertPrefix(LCB* Lcb, bool IgnoreCase) {
    PAGED_CODE();
    const PREFIX_TREE& Tree = IgnoreCase ? IgnoreCaseTree : ExactCaseTree;
    if (FlagOn(Lcb->LcbState, Tree.MemberFlag)) return;

    if (NtfsInsertNameLink(Tree.RootIn(Lcb->Scb), Tree.NodeOf(Lcb))) {
        SetFlag(Lcb->LcbState, Tree.MemberFlag);
    } else if (!IgnoreCase) {
        KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_DUPLICATE_NAME, 0, 0, 0);
    }
}

void NtfsRemovePrefix(LCB* Lcb) {
    PAGED_CODE();
    for (const PREFIX_TREE* const Tree : {&ExactCaseTree, &IgnoreCaseTree}) {
        if (!FlagOn(Lcb->LcbState, Tree->MemberFlag)) continue;
        *Tree->RootIn(Lcb->Scb) = RtlDelete(&Tree->NodeOf(Lcb)->Links);
        ClearFlag(Lcb->LcbState, Tree->MemberFlag);
    }
}

LCB* NtfsFindPrefix(IRP_CONTEXT* IrpContext, SCB* StartingScb, FCB** CurrentFcb, LCB** LastLcb,
                    UNICODE_STRING FullFileName, bool IgnoreCase, bool* DosOnlyComponent,
                    UNICODE_STRING* RemainingName) {
    PAGED_CODE();
    *RemainingName = FullFileName;
    if (FullFileName.Length == 0 || !NtfsIsIndexScb(StartingScb) || FullFileName.Buffer[0] == u':') return nullptr;

    const PREFIX_TREE& Tree = IgnoreCase ? IgnoreCaseTree : ExactCaseTree;
    SCB* Directory = StartingScb;
    LCB* Matched = nullptr;
    for (;;) {
        UNICODE_STRING Component, Rest;
        FsRtlDissectName(*RemainingName, &Component, &Rest);
        LCB* const Lcb = Tree.LinkOf(NtfsFindNameLink(Tree.RootIn(Directory), Component));
        if (Lcb == nullptr) break;

        if (IgnoreCase) RtlCopyMemory(Component.Buffer, Lcb->ExactCaseLink.LinkName.Buffer, Component.Length);
        *RemainingName = Rest;
        if (Matched != nullptr && Matched->FileName->Flags == FILE_NAME_DOS) *DosOnlyComponent = true;

        // Asked while the directory is held. A path that it has by then changes only under the whole volume.
        const bool ParentHasPath = NtfsHasNormalizedName(Directory);
        const bool Waited = StepDown(IrpContext, Directory, Lcb);
        FCB* const Fcb = Lcb->Fcb;
        *CurrentFcb = Fcb;
        *LastLcb = Matched = Lcb;
        if (Waited && !IsStillCachedAs(Lcb, Directory, Component)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);

        if (Rest.Length == 0 || !FlagOn(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED) || !NtfsIsDirectory(Fcb))
            return Lcb;

        SCB* const Parent = std::exchange(Directory, DirectoryIndexOf(IrpContext, Fcb));
        if (ParentHasPath && !NtfsHasNormalizedName(Directory))
            NtfsBuildNormalizedName(IrpContext, Parent, Directory, Lcb->FileName, false);
    }

    // The caller goes on in this directory's index, and may change it.
    if (Matched != nullptr) NtfsSnapshotScb(IrpContext, Directory);
    return Matched;
}
