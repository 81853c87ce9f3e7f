// The open of a target directory. Its name always starts at the root, even if the path came through an open by id.
#include "requests/create/target.h"

#include "core/resrcsup/acquire.h"
#include "core/strucsup/fullname.h"
#include "ondisk/secursup/access.h"
#include "requests/create/handle.h"
#include "requests/create/names.h"

namespace {

// The path without its last component, and without the separator unless that is the root.
std::u16string_view DirectoryOf(std::u16string_view Path) {
    const size_t Separator = Path.rfind(u'\\');
    if (Separator == std::u16string_view::npos) return Path.substr(0, 0);
    return Path.substr(0, Max(Separator, size_t{1}));
}

// A directory has at most two links: its long name and its short one.
LCB* FindDirectoryLink(const CREATE_REQUEST& Create, std::u16string_view Path) {
    if (Create.Fcb == Create.Vcb->RootIndexScb->Fcb) return Create.Vcb->RootLcb;

    const UNICODE_STRING Name = CountedString(Path.substr(NtfsLastComponentOffset(Path) / sizeof(char16_t)));
    for (LCB* Lcb : Create.Fcb->LcbQueue) {
        if (!FlagOn(Lcb->LcbState, LCB_STATE_LINK_REMOVED) &&
            FsRtlAreNamesEqual(Lcb->ExactCaseLink.LinkName, Name, Create.IgnoreCase, Create.Vcb->UpcaseTable)) {
            return Lcb;
        }
    }
    return nullptr;
}

void EnsureNormalizedName(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (NtfsHasNormalizedName(Scb)) return;

    UNICODE_STRING Path{};
    NtfsBuildPathToRoot(IrpContext, Scb, &Path);
    FsRtlNotifyAcquireSync(Scb->Vcb->NotifySync);
    std::swap(Scb->ScbType.Index.NormalizedName, Path);
    FsRtlNotifyReleaseSync(Scb->Vcb->NotifySync);
    ExFreePool(Path.Buffer);
}

// Puts in front of the name those components of the directory's path that the name does not cover.
NTSTATUS RootTheName(CREATE_REQUEST& Create, std::u16string_view DirectoryPath) {
    const std::u16string_view Name = Create.FullName.View();
    std::u16string_view Start = DirectoryPath;
    for (size_t Index = 1; Index < Name.size(); ++Index) {
        if (Name[Index] == u'\\' && Name[Index - 1] != u'\\') Start = DirectoryOf(Start);
    }
    if (Start == u"\\") Start.remove_suffix(1);

    const size_t Characters = Start.size() + 1 + Name.size();
    if (Characters * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES) return STATUS_OBJECT_NAME_INVALID;

    char16_t* const Buffer =
        FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Characters * sizeof(char16_t), CREATE_NAME_TAG);
    char16_t* Next = Buffer + Start.copy(Buffer, Start.size());
    *Next++ = u'\\';
    Name.copy(Next, Name.size());

    ExFreePool(Create.FullName.Buffer);
    Create.FullName = CountedString({Buffer, Characters});
    return STATUS_SUCCESS;
}

void CutNameToDirectory(CREATE_REQUEST& Create) {
    UNICODE_STRING& Name = Create.FileObject->FileName;
    Name = CountedString(Create.FullName.View());
    Name.Length = CountedString(DirectoryOf(Name.View())).Length;
    Create.FullPathNameLength = Name.Length;
}

}  // namespace

NTSTATUS NtfsOpenTargetDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool FileExists) {
    if (Create.NamesStream()) return STATUS_OBJECT_NAME_INVALID;

    NtfsRestoreExactCase(Create, Create.GivenPath);
    CutNameToDirectory(Create);
    if (Create.Lcb == nullptr) Create.Lcb = FindDirectoryLink(Create, Create.FileObject->FileName.View());
    NtfsCheckOpenAccess(IrpContext, Create.Fcb, nullptr, Create.Irp, Create.DesiredAccess(), false);

    Create.AttrTypeCode = $INDEX_ALLOCATION;
    Create.IndexedAttribute = true;
    SetFlag(Create.CcbFlags, CCB_FLAG_WHOLE_FILE_OPEN);
    SCB* const Scb = NtfsGetCreateScb(IrpContext, Create);
    EnsureNormalizedName(IrpContext, Scb);

    Create.OpenById = false;
    if (!Create.FullName.View().starts_with(u'\\')) {
        SetFlag(Create.CcbFlags, CCB_FLAG_OPENED_BY_FILE_ID);
        const NTSTATUS Status = RootTheName(Create, Scb->ScbType.Index.NormalizedName.View());
        if (!NT_SUCCESS(Status)) return Status;
        CutNameToDirectory(Create);
    }

    const NTSTATUS Status =
        NtfsOpenAttribute(IrpContext, Create, NtfsShareModificationFor(Create.Fcb), UserDirectoryOpen);
    if (NT_SUCCESS(Status)) Create.Irp->IoStatus.Information = FileExists ? FILE_EXISTS : FILE_DOES_NOT_EXIST;
    return Status;
}

NTSTATUS NtfsOpenParentAsTargetDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    // The root has no parent, and a file that was opened by id has none that we know of.
    if (Create.Lcb == nullptr || Create.Lcb->Scb == nullptr || Create.FullPathNameLength == 0)
        return STATUS_INVALID_PARAMETER;

    FCB* const Directory = Create.Lcb->Scb->Fcb;
    ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);  // too late for that: a file is held
    NtfsAcquireFcbWithPaging(IrpContext, Directory, false);
    Create.Fcb = Directory;
    Create.Lcb = nullptr;
    return NtfsOpenTargetDirectory(IrpContext, Create, true);
}
