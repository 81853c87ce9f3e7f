// LCBs, which tie files and directories into a tree. A link is on its file's queue and on its parent's, and both of its
// names lie in its file-name record. Its name changes only while it is in neither prefix tree.
#include "core/strucsup/lcb.h"

#include "core/ntfsdata/exception.h"
#include "core/prefxsup.h"
#include "core/strucsup/ccb.h"
#include "core/strucsup/fullname.h"
#include "core/strucsup/slots.h"
#include "ondisk/namesup.h"

namespace {

// ---- The link's own name

// Points the link at a record that has Room bytes for each of the two names.
void UseNameRecord(LCB* Lcb, void* Record, uint16_t Room) {
    const uint16_t Length = Lcb->ExactCaseLink.LinkName.Length;
    Lcb->FileName = static_cast<FILE_NAME*>(Record);
    Lcb->ExactCaseLink.LinkName = {Length, Room, Add2Ptr<char16_t>(Record, FILE_NAME_HEADER_SIZE)};
    Lcb->IgnoreCaseLink.LinkName = {Length, Room, Add2Ptr<char16_t>(Record, FILE_NAME_HEADER_SIZE + Room)};
}

void FreeNameRecord(FCB* Fcb, FILE_NAME* Record) {
    const FCB_WITH_SLOTS* const Slots = NtfsSlotsOf(Fcb);
    if (Slots == nullptr || static_cast<void*>(Record) != Slots->LcbName) ExFreePool(Record);
}

void MakeRoomForName(LCB* Lcb, uint16_t NameBytes) {
    const UNICODE_STRING Exact = Lcb->ExactCaseLink.LinkName;
    const UNICODE_STRING Upcased = Lcb->IgnoreCaseLink.LinkName;
    if (NameBytes <= Exact.MaximumLength) return;

    FILE_NAME* const Old = Lcb->FileName;
    void* const Larger = FsRtlAllocatePoolWithTag(PagedPool, NtfsLinkNameRecordSize(NameBytes), STRUCTURE_POOL_TAG);
    const FAST_MUTEX_HOLD Links(&Lcb->Fcb->Vcb->VcbMutex);
    UseNameRecord(Lcb, Larger, NameBytes);
    RtlCopyMemory(Lcb->FileName, Old, NtfsFileNameSizeFromLength(Exact.Length));
    RtlCopyMemory(Lcb->IgnoreCaseLink.LinkName.Buffer, Upcased.Buffer, Upcased.Length);
    FreeNameRecord(Lcb->Fcb, Old);
}

// Sets everything but the upcasing of the second copy.
void StoreName(LCB* Lcb, const UNICODE_STRING& Name, uint8_t Flags) {
    const UNICODE_STRING Source = Name;
    Lcb->FileName->FileNameLength = static_cast<uint8_t>(Source.Characters());
    Lcb->FileName->Flags = Flags;
    for (UNICODE_STRING* const Copy : {&Lcb->ExactCaseLink.LinkName, &Lcb->IgnoreCaseLink.LinkName}) {
        RtlMoveMemory(Copy->Buffer, Source.Buffer, Source.Length);
        Copy->Length = Source.Length;
    }
}

void SetName(LCB* Lcb, const UNICODE_STRING& Name, uint8_t Flags) {
    StoreName(Lcb, Name, Flags);
    const VCB* const Vcb = Lcb->Fcb->Vcb;
    NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Lcb->IgnoreCaseLink.LinkName);
}

// A link for the file with room for such a name, but without the name and on no queue yet.
LCB* AllocateLcb(FCB* Fcb, uint16_t NameBytes) {
    LCB* Lcb = NtfsFreeSlot(Fcb, &FCB_WITH_SLOTS::Lcb);
    const bool Inline = Lcb != nullptr && NameBytes <= INLINE_LINK_NAME_BYTES;
    POOL_BLOCK<> Record(
        Inline ? nullptr : FsRtlAllocatePoolWithTag(PagedPool, NtfsLinkNameRecordSize(NameBytes), STRUCTURE_POOL_TAG));
    if (Lcb == nullptr) Lcb = static_cast<LCB*>(ExAllocateFromLookasideList(&NtfsLcbLookasideList));

    RtlZeroMemory(Lcb, sizeof(LCB));
    Lcb->NodeTypeCode = NTFS_NTC_LCB;
    Lcb->NodeByteSize = sizeof(LCB);
    if (Inline) {
        UseNameRecord(Lcb, NtfsSlotsOf(Fcb)->LcbName, INLINE_LINK_NAME_BYTES);
    } else {
        UseNameRecord(Lcb, Record.Release(), NameBytes);
    }
    RtlZeroMemory(Lcb->FileName, FILE_NAME_HEADER_SIZE);

    Lcb->CcbQueue.Initialize();
    Lcb->Fcb = Fcb;
    return Lcb;
}

// Makes it the last link of its file and of the directory. It has its name, since a walk up the tree can now see it.
void HangUnder(LCB* Lcb, SCB* ParentScb) {
    ASSERT(NtfsIsIndexScb(ParentScb));
    if (Lcb->ScbLinks.IsLinked()) Lcb->ScbLinks.Unlink();
    ParentScb->ScbType.Index.LcbQueue.InsertTail(Lcb);
    Lcb->FileName->ParentDirectory = ParentScb->Fcb->FileReference;

    const FAST_MUTEX_HOLD Links(&ParentScb->Vcb->VcbMutex);
    Lcb->Scb = ParentScb;
    if (Lcb->FcbLinks.IsLinked()) Lcb->FcbLinks.Unlink();
    Lcb->Fcb->LcbQueue.InsertTail(Lcb);
}

// A damaged volume can give a directory a second parent, or list it below itself. Walks would never end then.
bool KeepsTheTree(const SCB* ParentScb, const FCB* Fcb) {
    if (NtfsIsDirectory(Fcb)) {
        for (const LCB* const Lcb : Fcb->LcbQueue) {
            if (Lcb->Scb != ParentScb && !FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED)) return false;
        }
    }
    return Fcb->ScbQueue.IsEmpty() || !NtfsIsAtOrBelow(ParentScb->Fcb, Fcb);
}

// ---- Walking down the tree

// The first stream of the first file, from Lcb on among Parent's children, that has one and is not Skip.
// Its link moves to the head of the file's queue, which is how the walk finds its way back.
SCB* EnterChild(SCB* Parent, LCB* Lcb, const FCB* Skip) {
    for (; Lcb != nullptr; Lcb = Parent->ScbType.Index.LcbQueue.Next(Lcb)) {
        FCB* const Child = Lcb->Fcb;
        if (Child == Skip) continue;

        const RESOURCE_HOLD File(Child->Resource, ResourceExclusive);
        if (Child->ScbQueue.IsEmpty()) continue;
        const FAST_MUTEX_HOLD Links(&Child->Vcb->VcbMutex);
        Child->LcbQueue.Remove(Lcb);
        Child->LcbQueue.InsertHead(Lcb);
        return Child->ScbQueue.First();
    }
    return nullptr;
}

SCB* NextStreamOfFile(SCB* Scb) {
    const RESOURCE_HOLD File(Scb->Fcb->Resource, ResourceExclusive);
    return Scb->Fcb->ScbQueue.Next(Scb);
}

// ---- Renaming

void ForgetCachedNames(SCB* Directory) {
    SCB_INDEX& Index = Directory->ScbType.Index;
    for (LCB* const Child : Index.LcbQueue) NtfsRemovePrefix(Child);
    if (NodeType(Directory) != NTFS_NTC_SCB_ROOT_INDEX) ExFreePool(std::exchange(Index.NormalizedName, {}).Buffer);
}

// Nothing that was reached through the old name may be found by it again.
void ForgetNamesThrough(LCB* Lcb) {
    Lcb->IndexPositionHint = {};
    NtfsRemovePrefix(Lcb);
    for (SCB* const Start : Lcb->Fcb->ScbQueue) {
        if (!NtfsIsIndexScb(Start)) continue;
        for (SCB* Scb = Start; Scb != nullptr; Scb = NtfsGetNextDescendantIndexScb(Scb, Start)) {
            if (NtfsIsIndexScb(Scb)) ForgetCachedNames(Scb);
        }
    }
}

void MakeRoomForPath(IRP_CONTEXT* IrpContext, CCB* Ccb, uint32_t Bytes) {
    UNICODE_STRING& Path = Ccb->FullFileName;
    if (Bytes <= Path.MaximumLength) return;
    if (Bytes > UNICODE_STRING_MAX_BYTES) NtfsRaiseStatus(IrpContext, STATUS_NAME_TOO_LONG);

    auto* const Buffer = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Max(Bytes, Path.Length), STRUCTURE_POOL_TAG);
    RtlCopyMemory(Buffer, Path.Buffer, Path.Length);
    if (FlagOn(Ccb->Flags, CCB_FLAG_FREE_FULL_NAME)) ExFreePool(Path.Buffer);
    Path.Buffer = Buffer;
    Path.MaximumLength = static_cast<uint16_t>(Bytes);
    SetFlag(Ccb->Flags, CCB_FLAG_FREE_FULL_NAME);
}

// NewParentName is null when the directory stays the same.
void RenameHandle(IRP_CONTEXT* IrpContext, CCB* Ccb, const UNICODE_STRING* NewParentName, const UNICODE_STRING& Name,
                  bool CheckBufferSizeOnly) {
    const bool Separator = NewParentName != nullptr && NewParentName->View() != u"\\";
    const uint32_t NameOffset = NewParentName == nullptr
                                    ? Ccb->LastFileNameOffset
                                    : NewParentName->Length + (Separator ? uint32_t{sizeof(char16_t)} : 0);
    MakeRoomForPath(IrpContext, Ccb, NameOffset + Name.Length);
    if (CheckBufferSizeOnly) return;

    UNICODE_STRING& Path = Ccb->FullFileName;
    if (NewParentName != nullptr) RtlMoveMemory(Path.Buffer, NewParentName->Buffer, NewParentName->Length);
    if (Separator) Path.Buffer[NewParentName->Characters()] = u'\\';
    RtlMoveMemory(Add2Ptr(Path.Buffer, NameOffset), Name.Buffer, Name.Length);
    Path.Length = static_cast<uint16_t>(NameOffset + Name.Length);
    Ccb->LastFileNameOffset = static_cast<uint16_t>(NameOffset);
}

void RenameLink(IRP_CONTEXT* IrpContext, LCB* Lcb, const UNICODE_STRING* NewParentName, const UNICODE_STRING& Name,
                uint8_t Flags, bool CheckBufferSizeOnly) {
    if (!CheckBufferSizeOnly) ForgetNamesThrough(Lcb);
    MakeRoomForName(Lcb, Name.Length);
    {
        // A change report, which does not hold this file, reads the paths of the handles that watch a directory.
        NOTIFY_SYNC* const NotifySync = Lcb->Fcb->Vcb->NotifySync;
        FsRtlNotifyAcquireSync(NotifySync);
        ScopeExit Resume([&] { FsRtlNotifyReleaseSync(NotifySync); });
        for (CCB* const Ccb : Lcb->CcbQueue) {
            if (!FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID | CCB_FLAG_CLEANUP_DONE))
                RenameHandle(IrpContext, Ccb, NewParentName, Name, CheckBufferSizeOnly);
        }
    }
    if (CheckBufferSizeOnly) return;

    const FAST_MUTEX_HOLD Links(&Lcb->Fcb->Vcb->VcbMutex);
    SetName(Lcb, Name, Flags);
}

}  // namespace

LCB* NtfsCreateLcb(IRP_CONTEXT* IrpContext, SCB* ParentScb, FCB* Fcb, const UNICODE_STRING& LastComponentFileName,
                   uint8_t FileNameFlags, bool* ReturnedExistingLcb) {
    PAGED_CODE();
    if (ReturnedExistingLcb != nullptr) *ReturnedExistingLcb = false;
    for (LCB* const Lcb : Fcb->LcbQueue) {
        if (Lcb->Scb == ParentScb && !FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED) &&
            Lcb->FileName->Flags == FileNameFlags &&
            Lcb->ExactCaseLink.LinkName.View() == LastComponentFileName.View()) {
            if (ReturnedExistingLcb != nullptr) *ReturnedExistingLcb = true;
            return Lcb;
        }
    }

    if (!KeepsTheTree(ParentScb, Fcb)) NtfsRaiseCorruptFile(IrpContext, ParentScb->Fcb);
    LCB* const Lcb = AllocateLcb(Fcb, LastComponentFileName.Length);
    SetName(Lcb, LastComponentFileName, FileNameFlags);
    HangUnder(Lcb, ParentScb);
    return Lcb;
}

LCB* NtfsCreateRootLcb(FCB* RootFcb) {
    PAGED_CODE();
    constexpr UNICODE_STRING Name = CountedString(u"\\");
    LCB* const Lcb = AllocateLcb(RootFcb, Name.Length);
    Lcb->FileName->ParentDirectory = RootFcb->FileReference;
    StoreName(Lcb, Name, FILE_NAME_NTFS | FILE_NAME_DOS);
    RootFcb->LcbQueue.InsertTail(Lcb);
    return Lcb;
}

void NtfsDeleteLcb(IRP_CONTEXT*, LCB** Lcb) {
    PAGED_CODE();
    LCB* const Link = std::exchange(*Lcb, nullptr);
    NtfsRemovePrefix(Link);
    for (CCB* const Ccb : Link->CcbQueue) NtfsUnlinkCcbFromLcb(Ccb);

    // An open is waiting for the file with this link in hand. The file's teardown will free it.
    if (Link->ReferenceCount != 0) return SetFlag(Link->LcbState, LCB_STATE_LINK_REMOVED);

    if (Link->ScbLinks.IsLinked()) Link->ScbLinks.Unlink();
    {
        const FAST_MUTEX_HOLD Links(&Link->Fcb->Vcb->VcbMutex);
        Link->FcbLinks.Unlink();
    }
    FreeNameRecord(Link->Fcb, Link->FileName);
    if (NtfsIsInSlot(Link->Fcb, &FCB_WITH_SLOTS::Lcb, Link)) {
        Link->NodeTypeCode = NTFS_NTC_FREE_SLOT;
    } else {
        ExFreeToLookasideList(&NtfsLcbLookasideList, Link);
    }
}

void NtfsMoveLcb(IRP_CONTEXT* IrpContext, LCB* Lcb, SCB* NewParentScb, FCB* Fcb, const UNICODE_STRING& NewParentName,
                 const UNICODE_STRING& LastComponentName, uint8_t FileNameFlags, bool CheckBufferSizeOnly) {
    PAGED_CODE();
    ASSERT(Lcb->Fcb == Fcb);
    RenameLink(IrpContext, Lcb, &NewParentName, LastComponentName, FileNameFlags, CheckBufferSizeOnly);
    if (!CheckBufferSizeOnly) HangUnder(Lcb, NewParentScb);
}

void NtfsRenameLcb(IRP_CONTEXT* IrpContext, LCB* Lcb, const UNICODE_STRING& LastComponentName, uint8_t FileNameFlags,
                   bool CheckBufferSizeOnly) {
    PAGED_CODE();
    RenameLink(IrpContext, Lcb, nullptr, LastComponentName, FileNameFlags, CheckBufferSizeOnly);
}

void NtfsCombineLcbs(IRP_CONTEXT*, LCB* TargetLcb, LCB* SourceLcb) {
    PAGED_CODE();
    ASSERT(TargetLcb != SourceLcb);
    while (CCB* const Ccb = SourceLcb->CcbQueue.RemoveHead()) NtfsLinkCcbToLcb(Ccb, TargetLcb);
    TargetLcb->CleanupCount += SourceLcb->CleanupCount.InterlockedExchange(0);
}

LCB* NtfsLookupLcbByFlags(FCB* Fcb, uint8_t FileNameFlags) {
    for (LCB* const Lcb : Fcb->LcbQueue) {
        if (Lcb->FileName->Flags == FileNameFlags && !FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED)) return Lcb;
    }
    return nullptr;
}

SCB* NtfsGetNextDescendantIndexScb(SCB* Scb, SCB* StartScb) {
    PAGED_CODE();
    if (NtfsIsIndexScb(Scb)) {
        if (SCB* const Child = EnterChild(Scb, Scb->ScbType.Index.LcbQueue.First(), nullptr)) return Child;
    }

    while (Scb != StartScb) {
        if (SCB* const Stream = NextStreamOfFile(Scb)) return Stream;

        LCB* const CameThrough = Scb->Fcb->LcbQueue.First();
        SCB* const Parent = CameThrough->Scb;
        if (SCB* const Sibling = EnterChild(Parent, CameThrough, Scb->Fcb)) return Sibling;
        Scb = Parent;
    }
    return nullptr;
}
