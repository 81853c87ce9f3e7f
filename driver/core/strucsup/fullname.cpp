// Building paths. The links in memory never form a cycle, whatever the parent references on the disk say, so every
// walk up through them ends.
#include "core/strucsup/fullname.h"

#include "core/ntfsdata/exception.h"
#include "core/ntfsdata/harderror.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/slots.h"
#include "core/strucsup/teardown.h"
#include "ondisk/attrsup/lookup.h"

namespace {

constexpr UNICODE_STRING Separator = CountedString(u"\\");

constexpr UNICODE_STRING SystemFileNames[] = {
    CountedString(u"\\$Mft"),    CountedString(u"\\$MftMirr"), CountedString(u"\\$LogFile"),
    CountedString(u"\\$Volume"), CountedString(u"\\$AttrDef"), CountedString(u"\\"),
    CountedString(u"\\$BitMap"), CountedString(u"\\$Boot"),    CountedString(u"\\$BadClus"),
    CountedString(u"\\$Quota"),  CountedString(u"\\$UpCase"),
};
static_assert(std::size(SystemFileNames) == UPCASE_TABLE_NUMBER + 1);

bool IsRoot(const FCB* Fcb) { return Fcb->Vcb->RootLcb != nullptr && Fcb == Fcb->Vcb->RootLcb->Fcb; }

// The root, and a system file that was not opened by name.
bool HasFixedName(const FCB* Fcb) {
    return IsRoot(Fcb) || (Fcb->LcbQueue.IsEmpty() && NtfsFileNumber(Fcb) <= UPCASE_TABLE_NUMBER);
}

// Calls Visit(LCB*) for the file's first link, then its directory's, and so on. Returns whether the root was reached.
// The directories are not held, so VcbMutex is, and Visit must not raise. Damage can be reported under that mutex.
template <class VISIT>
bool WalkUp(const FCB* Fcb, VISIT Visit) {
    const FAST_MUTEX_ENSURED Links(&Fcb->Vcb->VcbMutex);
    for (const LCB* Lcb; (Lcb = Fcb->LcbQueue.First()) != nullptr; Fcb = Lcb->Scb->Fcb) {
        if (Lcb->Scb == nullptr) return true;
        Visit(Lcb);
    }
    return false;
}

// The file's first name that is not a short name only; in that directory, if one is given. The cursor keeps it mapped.
const FILE_NAME* FindLongName(IRP_CONTEXT* IrpContext, FCB* Fcb, const FCB* Directory, ATTRIBUTE_CONTEXT* Context) {
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, Context)) {
        const FILE_NAME* const Name = NtfsFoundFileName(IrpContext, Fcb, Context);
        if (Name->Flags != FILE_NAME_DOS &&
            (Directory == nullptr || NtfsEqualMftRef(Name->ParentDirectory, Directory->FileReference))) {
            return Name;
        }
    }
    return nullptr;
}

const FILE_NAME* RequireLongName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    const FILE_NAME* const Name = FindLongName(IrpContext, Fcb, nullptr, Context);
    if (Name == nullptr) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Fcb);
    return Name;
}

// A path that grows at its front.
class PATH_BUILDER : NOT_COPYABLE {
public:
    explicit PATH_BUILDER(IRP_CONTEXT* IrpContext) : IrpContext(IrpContext) {}

    // Expects more to follow, and so grows in steps.
    void PrependComponent(const UNICODE_STRING& Name) {
        constexpr uint32_t GROWTH_STEP = 64, POOL_HEADER = 8;
        const uint32_t Needed = Length + Separator.Length + Name.Length;
        if (Needed > Room) Grow(Needed, AlignUp(Needed + POOL_HEADER, GROWTH_STEP) - POOL_HEADER);
        Prepend(Name);
        Prepend(Separator);
    }

    void Prepend(const UNICODE_STRING& Text) {
        if (Length + Text.Length > Room) Grow(Length + Text.Length, Length + Text.Length);
        RtlMoveMemory(Add2Ptr(Buffer.Get(), Text.Length), Buffer.Get(), Length);
        RtlCopyMemory(Buffer.Get(), Text.Buffer, Text.Length);
        Length += Text.Length;
    }

    UNICODE_STRING Release() { return {static_cast<uint16_t>(Length), static_cast<uint16_t>(Room), Buffer.Release()}; }

private:
    void Grow(uint32_t Needed, uint32_t Wanted) {
        if (Needed > UNICODE_STRING_MAX_BYTES) NtfsRaiseStatus(IrpContext, STATUS_NAME_TOO_LONG);
        Wanted = Min(Wanted, UNICODE_STRING_MAX_BYTES);
        auto* const Larger = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Wanted, STRUCTURE_POOL_TAG);
        RtlCopyMemory(Larger, Buffer.Get(), Length);
        Buffer.Reset(Larger);
        Room = Wanted;
    }

    IRP_CONTEXT* IrpContext;
    POOL_BLOCK<char16_t> Buffer;
    uint32_t Length = 0;
    uint32_t Room = 0;
};

// Makes the records that a name on the disk implies. Returns the directory's index, with its file acquired.
SCB* LinkToParent(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_NAME* Name) {
    FCB_TABLE_HOLD Table(Fcb->Vcb);
    FCB* const Parent = NtfsCreateFcb(IrpContext, Fcb->Vcb, Name->ParentDirectory, false, true);
    const bool Plausible = Parent != Fcb && (IsRoot(Parent) || NtfsIsUserFile(Parent));
    if (Plausible) NtfsAcquireFcbFromTable(IrpContext, Parent, Table);
    Table.Release();
    if (!Plausible) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Fcb);

    return TryFinally(
        [&] {
            if (FlagOn(Parent->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED) && !NtfsIsDirectory(Parent))
                NtfsRaiseCorruptFile(IrpContext, Fcb);
            SCB* const Directory = NtfsCreateScb(IrpContext, Parent, $INDEX_ALLOCATION, NtfsFileNameIndex);
            NtfsCreateLcb(IrpContext, Directory, Fcb, NtfsFileNameString(Name), Name->Flags);
            return Directory;
        },
        [&](bool Abnormal) {
            if (!Abnormal) return;

            // A directory that has a link was not made here, and may be one that the caller is using.
            bool Removed = false;
            if (Parent->LcbQueue.IsEmpty()) NtfsTeardownStructures(IrpContext, Parent, nullptr, true, true, &Removed);
            if (!Removed) NtfsReleaseFcb(IrpContext, Parent);
        });
}

// Puts the file's name in front of the path. Returns the index of the directory that has it, with its file acquired.
SCB* StepUp(IRP_CONTEXT* IrpContext, FCB* Fcb, PATH_BUILDER& Path) {
    ATTRIBUTE_CURSOR Context;

    // With several hard links, the name must be the one in the directory that the link in memory leads to.
    if (const LCB* const Lcb = Fcb->LcbQueue.First()) {
        if (const FILE_NAME* const Name = FindLongName(IrpContext, Fcb, Lcb->Scb->Fcb, &Context)) {
            Path.PrependComponent(NtfsFileNameString(Name));
            NtfsAcquireExclusiveFcb(IrpContext, Lcb->Scb->Fcb, nullptr, true);
            return Lcb->Scb;
        }
    }

    const FILE_NAME* const Name = RequireLongName(IrpContext, Fcb, &Context);
    Path.PrependComponent(NtfsFileNameString(Name));
    return LinkToParent(IrpContext, Fcb, Name);
}

}  // namespace

const UNICODE_STRING& NtfsSystemFileName(int64_t FileNumber) {
    return SystemFileNames[FileNumber <= UPCASE_TABLE_NUMBER ? FileNumber : MASTER_FILE_TABLE_NUMBER];
}

bool NtfsIsAtOrBelow(const FCB* Fcb, const FCB* Ancestor) {
    bool Found = Fcb == Ancestor;
    WalkUp(Fcb, [&](const LCB* Lcb) { Found = Found || Lcb->Scb->Fcb == Ancestor; });
    return Found;
}

uint32_t NtfsComputeFullNameLength(FCB* Fcb, bool* Complete) {
    if (HasFixedName(Fcb)) {
        *Complete = true;
        return NtfsSystemFileName(NtfsFileNumber(Fcb)).Length;
    }
    uint32_t Length = 0;
    *Complete = WalkUp(Fcb, [&](const LCB* Lcb) { Length += Separator.Length + Lcb->ExactCaseLink.LinkName.Length; });
    return Length;
}

void NtfsBuildFullName(FCB* Fcb, char16_t* Buffer, uint32_t FullNameLength, uint32_t BufferLength) {
    // The directories above are not held, so the path may have changed since it was measured.
    RtlZeroMemory(Buffer, Min(FullNameLength, BufferLength));
    uint32_t Offset = FullNameLength;
    const auto Prepend = [&](const UNICODE_STRING& Text) {
        if (Text.Length > Offset) return;
        Offset -= Text.Length;
        if (Offset < BufferLength)
            RtlCopyMemory(Add2Ptr(Buffer, Offset), Text.Buffer, Min(Text.Length, BufferLength - Offset));
    };

    if (HasFixedName(Fcb)) return Prepend(NtfsSystemFileName(NtfsFileNumber(Fcb)));
    WalkUp(Fcb, [&](const LCB* Lcb) {
        Prepend(Lcb->ExactCaseLink.LinkName);
        Prepend(Separator);
    });
}

void NtfsBuildNormalizedName(IRP_CONTEXT* IrpContext, SCB* ParentScb, SCB* Scb, const FILE_NAME* FileName,
                             bool CheckBufferSizeOnly) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    if (FileName == nullptr || FileName->Flags == FILE_NAME_DOS)
        FileName = RequireLongName(IrpContext, Scb->Fcb, &Context);

    const UNICODE_STRING Name = NtfsFileNameString(FileName);
    const UNICODE_STRING ParentPath =
        NodeType(ParentScb) == NTFS_NTC_SCB_ROOT_INDEX ? NtfsEmptyString : ParentScb->ScbType.Index.NormalizedName;
    const uint32_t Needed = ParentPath.Length + Separator.Length + Name.Length;
    if (Needed > UNICODE_STRING_MAX_BYTES) NtfsRaiseStatus(IrpContext, STATUS_NAME_TOO_LONG);

    UNICODE_STRING& Path = Scb->ScbType.Index.NormalizedName;
    if (Needed > Path.MaximumLength) {
        auto* const Larger = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Needed, STRUCTURE_POOL_TAG);
        RtlCopyMemory(Larger, Path.Buffer, Path.Length);
        ExFreePool(std::exchange(Path.Buffer, Larger));
        Path.MaximumLength = static_cast<uint16_t>(Needed);
    }
    if (CheckBufferSizeOnly) return;

    RtlCopyMemory(Path.Buffer, ParentPath.Buffer, ParentPath.Length);
    Path.Buffer[ParentPath.Characters()] = u'\\';
    RtlCopyMemory(Path.Buffer + ParentPath.Characters() + 1, Name.Buffer, Name.Length);
    Path.Length = static_cast<uint16_t>(Needed);
}

void NtfsBuildPathToRoot(IRP_CONTEXT* IrpContext, SCB* Scb, UNICODE_STRING* FileName) {
    PAGED_CODE();
    PATH_BUILDER Path(IrpContext);
    if (IsRoot(Scb->Fcb)) Path.Prepend(Separator);

    FCB* Acquired = nullptr;
    ScopeExit Release([&] {
        if (Acquired != nullptr) NtfsReleaseFcb(IrpContext, Acquired);
    });

    for (FCB* Fcb = Scb->Fcb; !IsRoot(Fcb); Fcb = Acquired) {
        const SCB* const Directory = StepUp(IrpContext, Fcb, Path);
        if (FCB* const Below = std::exchange(Acquired, Directory->Fcb)) NtfsReleaseFcb(IrpContext, Below);

        if (!IsRoot(Acquired) && NtfsHasNormalizedName(Directory)) {
            Path.Prepend(Directory->ScbType.Index.NormalizedName);
            break;
        }
    }

    // A directory's own name may have room already, from a run that only made sure of that.
    if (NtfsIsIndexScb(Scb) && FileName == &Scb->ScbType.Index.NormalizedName) ExFreePool(FileName->Buffer);
    *FileName = Path.Release();
}
