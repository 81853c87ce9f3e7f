// Rename, in three stages: the checks, then the names on the disk, then the records in memory. The disk can be rolled
// back and the records cannot, so nothing can fail once the first of them has changed.
#include "requests/fileinfo/rename.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/fullname.h"
#include "core/strucsup/lcb.h"
#include "core/workque.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/secursup/access.h"
#include "platform/fileinfo.h"
#include "requests/fileinfo/relink.h"
#include "requests/fileinfo/target.h"
#include "requests/unlink.h"

namespace {

constexpr uint32_t RENAME_SAME_FILE = 0x1;        // the entry found under the new name is one of the file's own
constexpr uint32_t RENAME_EXACT_CASE = 0x2;       // that entry has the very characters of the new name
constexpr uint32_t RENAME_DELETE_OLD_NAME = 0x4;  // clear when the old name is that entry, or stays
constexpr uint32_t RENAME_OLD_NAME_GOES = 0x8;
constexpr uint32_t RENAME_TARGET_FOUND = 0x10;  // the entry must be removed
constexpr uint32_t RENAME_ADD_NEW_NAME = 0x20;
constexpr uint32_t RENAME_SAME_FILE_ENTRY_REMOVED = 0x40;
constexpr uint32_t RENAME_SAME_FILE_ENTRY_KEPT = 0x80;
constexpr uint32_t RENAME_NEW_DIRECTORY = 0x100;
constexpr uint32_t RENAME_WITH_SHORT_NAME = 0x200;
constexpr uint32_t RENAME_TARGET_IS_OLD_LINK = 0x400;  // or its partner

struct RENAME {
    FILE_OBJECT* FileObject;
    IRP* Irp;
    SCB* Scb;
    CCB* Ccb;
    bool Notify;
    FCB* Fcb = Scb->Fcb;
    LCB* Lcb = Ccb->Lcb;
    SCB* OldParent = Lcb->Scb;

    uint32_t Flags = RENAME_DELETE_OLD_NAME | RENAME_OLD_NAME_GOES | RENAME_ADD_NEW_NAME;
    LINK_TARGET Target{};
    uint8_t NewNameFlags = 0;

    // The creation time of a file that had the new name a moment ago.
    bool Tunnelled = false;
    int64_t TunnelledCreationTime = 0;

    REPORT_PATH OldPath{};
    REPORT_PATH NewPath{};

    bool Has(uint32_t Flag) const { return FlagOn(Flags, Flag); }
};

// The long or short name of a pair, or a name that is both.
bool IsPrimaryName(const FILE_NAME* Name) { return FlagOn(Name->Flags, FILE_NAME_NTFS | FILE_NAME_DOS); }

// A link that has been removed stays in memory for as long as its file does, but no longer puts the file anywhere.
bool HasLinkBelow(const FCB* Fcb, const SCB* Directory) {
    for (const LCB* const Link : Fcb->LcbQueue) {
        if (Link->Scb == nullptr || FlagOn(Link->LcbState, LCB_STATE_LINK_REMOVED)) continue;
        if (NtfsIsAtOrBelow(Link->Scb->Fcb, Directory->Fcb)) return true;
    }
    return false;
}

// STATUS_PENDING says that all that is open holds batch oplocks, and gives the first such stream and their number.
NTSTATUS NtfsCheckOpenHandlesBelowDirectory(SCB* Directory, SCB** FirstOplocked, uint32_t* OplockCount) {
    *OplockCount = 0;
    for (SCB* Scb = NtfsGetNextDescendantIndexScb(Directory, Directory); Scb != nullptr;
         Scb = NtfsGetNextDescendantIndexScb(Scb, Directory)) {
        if (Scb->Fcb->CleanupCount == 0 || !HasLinkBelow(Scb->Fcb, Directory)) continue;
        if (!NtfsHasBatchOplock(Scb)) return STATUS_ACCESS_DENIED;
        if (++*OplockCount == 1) *FirstOplocked = Scb;
    }
    return *OplockCount == 0 ? STATUS_SUCCESS : STATUS_PENDING;
}

// Each attempt breaks one oplock, and the next goes on only if there are fewer.
NTSTATUS RequireNoHandlesBelow(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Directory) {
    SCB* Oplocked = nullptr;
    uint32_t Count = 0;
    if (const NTSTATUS Status = NtfsCheckOpenHandlesBelowDirectory(Directory, &Oplocked, &Count);
        Status != STATUS_PENDING)
        return Status;

    if (Irp->IoStatus.Information != 0 && Count >= Irp->IoStatus.Information) return STATUS_ACCESS_DENIED;
    Irp->IoStatus.Information = Count;
    const NTSTATUS Status = NtfsBreakBatchOplock(IrpContext, Irp, Oplocked);
    if (Status == STATUS_SUCCESS) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
    return Status;
}

void NtfsClassifyRenameTargetEntry(RENAME& Rename) {
    const FILE_NAME* const Found = NtfsIndexEntryFileName(Rename.Target.Entry);
    const std::u16string_view FoundName = NtfsFileNameString(Found).View();
    SetFlag(Rename.Flags, RENAME_TARGET_FOUND);
    AssignFlag(Rename.Flags, RENAME_EXACT_CASE, FoundName == Rename.Target.NewName.View());
    if (!NtfsEntryNamesFile(Rename.Target.Entry, Rename.Fcb)) return;
    SetFlag(Rename.Flags, RENAME_SAME_FILE);

    const bool BothPrimary = IsPrimaryName(Found) && IsPrimaryName(Rename.Lcb->FileName);
    if (!Rename.Has(RENAME_NEW_DIRECTORY) && (BothPrimary || FoundName == Rename.Lcb->ExactCaseLink.LinkName.View())) {
        SetFlag(Rename.Flags, RENAME_TARGET_IS_OLD_LINK);
        ClearFlag(Rename.Flags, RENAME_DELETE_OLD_NAME);
        if (BothPrimary && Rename.Has(RENAME_EXACT_CASE)) ClearFlag(Rename.Flags, RENAME_OLD_NAME_GOES);
    }

    // The entry will do as it stands, unless it has to take over the old link's short name.
    if (Rename.Has(RENAME_EXACT_CASE) &&
        (Rename.Has(RENAME_TARGET_IS_OLD_LINK) || !Rename.Has(RENAME_WITH_SHORT_NAME))) {
        ClearFlag(Rename.Flags, RENAME_TARGET_FOUND | RENAME_ADD_NEW_NAME);
        SetFlag(Rename.Flags, RENAME_SAME_FILE_ENTRY_KEPT);
        Rename.NewNameFlags = Found->Flags;
    } else {
        SetFlag(Rename.Flags, RENAME_SAME_FILE_ENTRY_REMOVED);
    }
}

NTSTATUS CheckNewName(IRP_CONTEXT* IrpContext, RENAME& Rename) {
    LINK_TARGET& Target = Rename.Target;
    if (IsPrimaryName(Rename.Lcb->FileName) && FlagOn(Rename.Ccb->Flags, CCB_FLAG_IGNORE_CASE))
        SetFlag(Rename.Flags, RENAME_WITH_SHORT_NAME);

    if (NtfsLookUpLinkTarget(IrpContext, Rename.Ccb, &Target)) {
        NtfsClassifyRenameTargetEntry(Rename);
        if (!Rename.Has(RENAME_SAME_FILE) &&
            !IoGetCurrentIrpStackLocation(Rename.Irp)->Parameters.SetFile.ReplaceIfExists)
            return STATUS_OBJECT_NAME_COLLISION;

        const NTSTATUS Status = NtfsClaimTargetEntry(IrpContext, Rename.Irp, Rename.Fcb, Rename.Notify, &Target);
        if (Status != STATUS_SUCCESS) return Status;
    }

    // Not left until the name is added: deleting a large file that it replaces commits on the way.
    if (Rename.Has(RENAME_ADD_NEW_NAME)) {
        NtfsCheckParentAccess(IrpContext, Target.Directory->Fcb,
                              NtfsIsDirectory(Rename.Fcb) ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
    }
    return STATUS_SUCCESS;
}

void RemoveOldName(IRP_CONTEXT* IrpContext, const RENAME& Rename) {
    NAME_PAIR Names;
    NtfsRemoveFileLink(IrpContext, Rename.Fcb, Rename.OldParent, Rename.Lcb->ExactCaseLink.LinkName, &Names);
    if (!NtfsIsDirectory(Rename.Fcb)) NtfsTunnelRemovedNames(Rename.FileObject, Rename.Ccb, Rename.OldParent, Names);
}

void AddNewName(IRP_CONTEXT* IrpContext, RENAME& Rename) {
    LINK_TARGET& Target = Rename.Target;
    NAME_PAIR Names;
    if (!NtfsIsDirectory(Rename.Fcb) && !FlagOn(Rename.FileObject->Flags, FO_OPENED_CASE_SENSITIVE)) {
        uint32_t TunneledDataSize = sizeof(Rename.TunnelledCreationTime);
        Rename.Tunnelled = FsRtlFindInTunnelCache(
            &Rename.Fcb->Vcb->Tunnel, NtfsFileIdOf(Target.Directory->Fcb->FileReference), Target.NewName, &Names.Short,
            &Names.Long, &TunneledDataSize, &Rename.TunnelledCreationTime);
        ASSERTMSG("TunneledDataSize == sizeof( LONGLONG )", TunneledDataSize == sizeof(int64_t));
    }

    NtfsAddFileLink(IrpContext, Rename.Has(RENAME_WITH_SHORT_NAME), Target.Directory, Rename.Fcb, Target.Key, nullptr,
                    &Rename.NewNameFlags, nullptr, Rename.Tunnelled ? &Names : nullptr);
    Target.Key->Flags = Rename.NewNameFlags;

    // A name that came back as the short half of a tunnelled pair has that half's case, not the caller's.
    Target.NewName = NtfsFileNameString(Target.Key);
}

void ChangeNamesOnDisk(IRP_CONTEXT* IrpContext, RENAME& Rename) {
    Rename.Target.EntryPin.Unpin();
    if (Rename.Has(RENAME_TARGET_FOUND)) NtfsRemoveTargetEntry(IrpContext, &Rename.Target);
    if (Rename.Has(RENAME_DELETE_OLD_NAME)) RemoveOldName(IrpContext, Rename);
    if (Rename.Has(RENAME_ADD_NEW_NAME)) AddNewName(IrpContext, Rename);
}

// As the caller spelled it, if the request has a path.
UNICODE_STRING NewParentPath(const LINK_TARGET& Target) {
    return Target.DirectoryPath.Length != 0 ? Target.DirectoryPath : Target.Directory->ScbType.Index.NormalizedName;
}

// The handle's own path is about to be overwritten.
void SaveReportPaths(IRP_CONTEXT* IrpContext, RENAME& Rename) {
    const std::u16string_view OldPath = Rename.Ccb->FullFileName.View();
    const size_t Split = Min(Rename.Ccb->LastFileNameOffset / sizeof(char16_t), OldPath.size());
    Rename.OldPath.Join(IrpContext, OldPath.substr(0, Split), OldPath.substr(Split));
    Rename.NewPath.Join(IrpContext, NewParentPath(Rename.Target).View(), Rename.Target.NewName.View());
}

void RenameLinks(IRP_CONTEXT* IrpContext, const RENAME& Rename) {
    const LINK_TARGET& Target = Rename.Target;
    const bool Displaces = Rename.Has(RENAME_SAME_FILE_ENTRY_REMOVED | RENAME_SAME_FILE_ENTRY_KEPT) &&
                           !Rename.Has(RENAME_TARGET_IS_OLD_LINK);
    const RENAMED_LINK Link{.Lcb = Rename.Lcb,
                            .Name = Target.NewName,
                            .NameFlags = Rename.NewNameFlags,
                            .Displaced = Displaces ? Target.EntryLcb : nullptr,
                            .DisplacedRemoved = Displaces && Rename.Has(RENAME_SAME_FILE_ENTRY_REMOVED)};
    if (Rename.Has(RENAME_NEW_DIRECTORY)) {
        NtfsMoveLinkLcbsToNewParent(IrpContext, Link, Target.Directory, NewParentPath(Target));
    } else {
        NtfsRenameLinkLcbsInParent(IrpContext, Link);
    }
}

// Renaming a directory's link drops its normalized name, which those who watch it are known by. If pool for the new
// one cannot be had afterwards, the next request that needs it builds it.
void RenameDirectoryLinks(IRP_CONTEXT* IrpContext, const RENAME& Rename) {
    NOTIFY_SYNC* const NotifySync = Rename.Fcb->Vcb->NotifySync;
    FsRtlNotifyAcquireSync(NotifySync);
    ScopeExit ReleaseSync([&] { FsRtlNotifyReleaseSync(NotifySync); });

    SCB* const Parent = Rename.Target.Directory;
    const FILE_NAME* const Name = Rename.Has(RENAME_ADD_NEW_NAME) ? Rename.Target.Key : nullptr;
    NtfsBuildNormalizedName(IrpContext, Parent, Rename.Scb, Name, true);
    RenameLinks(IrpContext, Rename);
    NtfsIgnoreFailure(IrpContext, [&] { NtfsBuildNormalizedName(IrpContext, Parent, Rename.Scb, Name, false); });
}

void UpdateFiles(RENAME& Rename) {
    FCB* const Fcb = Rename.Fcb;
    NtfsRetireReplacedFile(&Rename.Target);

    // Only a rename onto another of the file's own links leaves it with fewer.
    if (Rename.Has(RENAME_SAME_FILE) && !Rename.Has(RENAME_TARGET_IS_OLD_LINK)) {
        --Fcb->LinkCount;
        --Fcb->TotalLinks;
    }
    if (Rename.Tunnelled) {
        Fcb->Info.CreationTime = Rename.TunnelledCreationTime;
        SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_CREATION);
        SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    }

    if (Rename.Has(RENAME_ADD_NEW_NAME) && Rename.Has(RENAME_NEW_DIRECTORY))
        NtfsSetFcbChangeTime(Rename.Target.Directory->Fcb);
    if (Rename.Has(RENAME_OLD_NAME_GOES)) NtfsSetFcbChangeTime(Rename.OldParent->Fcb);
    SetFlag(Rename.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME);
}

void ReportRename(IRP_CONTEXT* IrpContext, const RENAME& Rename) {
    const LINK_TARGET& Target = Rename.Target;
    const uint32_t Filter = NtfsIsDirectory(Rename.Fcb) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
    const bool NameIsNew = !Rename.Has(RENAME_EXACT_CASE);
    const bool AsPair = NameIsNew && !Rename.Has(RENAME_NEW_DIRECTORY);

    // A directory is never replaced.
    if (NameIsNew && Rename.Has(RENAME_TARGET_FOUND) && !Rename.Has(RENAME_TARGET_IS_OLD_LINK))
        Target.EntryPath.Report(IrpContext, Target.Directory, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);

    if (Rename.Has(RENAME_OLD_NAME_GOES)) {
        Rename.OldPath.Report(IrpContext, Rename.OldParent, Filter,
                              AsPair ? FILE_ACTION_RENAMED_OLD_NAME : FILE_ACTION_REMOVED);
    }

    if (NameIsNew) {
        Rename.NewPath.Report(IrpContext, Target.Directory, Filter,
                              AsPair ? FILE_ACTION_RENAMED_NEW_NAME : FILE_ACTION_ADDED);
    } else if (!Rename.Has(RENAME_SAME_FILE)) {
        NtfsReportReplacement(IrpContext, Rename.NewPath, Target.Directory);
    }
}

NTSTATUS RenameFile(IRP_CONTEXT* IrpContext, RENAME& Rename) {
    LINK_TARGET& Target = Rename.Target;
    const bool IsIndex = NtfsIsIndexScb(Rename.Scb);
    NTSTATUS Status = NtfsResolveLinkTarget(IrpContext, Rename.Irp, Rename.OldParent, &Target);
    if (Status != STATUS_SUCCESS) return Status;

    NtfsAcquireLinkParent(IrpContext, Rename.OldParent);
    if (IsIndex && !NtfsHasNormalizedName(Rename.Scb))
        NtfsBuildNormalizedName(IrpContext, Rename.OldParent, Rename.Scb, nullptr, false);

    if (Target.Directory != Rename.OldParent) {
        SetFlag(Rename.Flags, RENAME_NEW_DIRECTORY);
        NtfsAcquireOtherDirectory(IrpContext, Target.Directory);
        if (IsIndex && NtfsIsAtOrBelow(Target.Directory->Fcb, Rename.Fcb)) return STATUS_INVALID_PARAMETER;
    } else if (Target.NewName.View() == Rename.Lcb->ExactCaseLink.LinkName.View()) {
        return STATUS_SUCCESS;
    }

    Status = CheckNewName(IrpContext, Rename);
    if (Status != STATUS_SUCCESS) return Status;

    ChangeNamesOnDisk(IrpContext, Rename);
    if (Rename.Notify) SaveReportPaths(IrpContext, Rename);
    IsIndex ? RenameDirectoryLinks(IrpContext, Rename) : RenameLinks(IrpContext, Rename);
    UpdateFiles(Rename);
    if (Rename.Notify) ReportRename(IrpContext, Rename);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsSetRenameInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, VCB* Vcb, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    if (!FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN) || Ccb->Lcb == nullptr || !NtfsIsUserFile(Scb->Fcb))
        return STATUS_INVALID_PARAMETER;
    if (LcbLinkIsDeleted(Ccb->Lcb)) return STATUS_ACCESS_DENIED;
    if (!NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);

    if (NtfsIsIndexScb(Scb)) {
        if (const NTSTATUS Status = RequireNoHandlesBelow(IrpContext, Irp, Scb); Status != STATUS_SUCCESS)
            return Status;
    }

    const bool Notify = Vcb->NotifyCount != 0 && !FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID);
    RENAME Rename{.FileObject = FileObject, .Irp = Irp, .Scb = Scb, .Ccb = Ccb, .Notify = Notify};
    return NtfsRunWithLinkTarget(IrpContext, &Rename.Target, [&] { return RenameFile(IrpContext, Rename); });
}
