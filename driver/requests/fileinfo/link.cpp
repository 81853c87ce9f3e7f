// Adding a hard link. It never gets a short name, so a file has at most one pair of names.
#include "requests/fileinfo/link.h"

#include "core/workque.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/secursup/access.h"
#include "platform/fileinfo.h"
#include "requests/fileinfo/relink.h"
#include "requests/fileinfo/target.h"

namespace {

constexpr uint32_t NTFS_MAX_LINK_COUNT = 1024;

constexpr uint32_t LINK_SAME_FILE = 0x1;   // the entry found under the new name is one of the file's own
constexpr uint32_t LINK_EXACT_CASE = 0x2;  // and has the very characters of the new name

struct NEW_LINK {
    IRP* Irp;
    FCB* Fcb;
    CCB* Ccb;
    bool Notify;
    uint32_t Flags = 0;
    LINK_TARGET Target{};
    REPORT_PATH NewPath{};
};

NTSTATUS CheckSource(const FCB* Fcb, const CCB* Ccb, bool HasTargetDirectory) {
    if (!FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) return STATUS_INVALID_PARAMETER;
    if (NtfsIsDirectory(Fcb)) return STATUS_FILE_IS_A_DIRECTORY;
    if (Ccb->Lcb == nullptr && !HasTargetDirectory) return STATUS_INVALID_PARAMETER;
    if (Ccb->Lcb != nullptr && LcbLinkIsDeleted(Ccb->Lcb)) return STATUS_ACCESS_DENIED;
    return NtfsIsUserFile(Fcb) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// True when the entry is the link that was asked for.
bool NtfsClassifyLinkTargetEntry(const FCB* Fcb, const INDEX_ENTRY* Entry, const UNICODE_STRING& NewName,
                                 uint32_t* Flags) {
    AssignFlag(*Flags, LINK_SAME_FILE, NtfsEntryNamesFile(Entry, Fcb));
    AssignFlag(*Flags, LINK_EXACT_CASE, NtfsFileNameString(NtfsIndexEntryFileName(Entry)).View() == NewName.View());
    return FlagOn(*Flags, LINK_SAME_FILE) && FlagOn(*Flags, LINK_EXACT_CASE);
}

void ReportLink(IRP_CONTEXT* IrpContext, const NEW_LINK& Link, bool Replaced) {
    SCB* const Directory = Link.Target.Directory;
    if (FlagOn(Link.Flags, LINK_EXACT_CASE)) return NtfsReportReplacement(IrpContext, Link.NewPath, Directory);

    if (Replaced)
        Link.Target.EntryPath.Report(IrpContext, Directory, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED);
    Link.NewPath.Report(IrpContext, Directory, FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
}

void AddLink(IRP_CONTEXT* IrpContext, NEW_LINK& Link) {
    LINK_TARGET& Target = Link.Target;
    FCB* const Fcb = Link.Fcb;
    NtfsCheckParentAccess(IrpContext, Target.Directory->Fcb, FILE_ADD_FILE);
    if (Link.Notify)
        Link.NewPath.Join(IrpContext, Target.Directory->ScbType.Index.NormalizedName.View(), Target.NewName.View());

    const bool Replaces = Target.EntryLcb != nullptr;
    if (Replaces) NtfsRemoveTargetEntry(IrpContext, &Target);
    uint8_t NameFlags = 0;
    NtfsAddFileLink(IrpContext, false, Target.Directory, Fcb, Target.Key, nullptr, &NameFlags, nullptr, nullptr);

    if (FlagOn(Link.Flags, LINK_SAME_FILE)) {
        NtfsAttachNewLinkLcbs(IrpContext, Target.EntryLcb, Target.NewName, NameFlags);
    } else {
        NtfsRetireReplacedFile(&Target);
        ++Fcb->LinkCount;
        ++Fcb->TotalLinks;
    }
    SetFlag(Link.Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME);
    NtfsSetFcbChangeTime(Target.Directory->Fcb);
    if (Link.Notify) ReportLink(IrpContext, Link, Replaces);
}

NTSTATUS LinkFile(IRP_CONTEXT* IrpContext, NEW_LINK& Link) {
    LINK_TARGET& Target = Link.Target;
    const LCB* const Lcb = Link.Ccb->Lcb;
    SCB* const ParentScb = Lcb != nullptr ? Lcb->Scb : nullptr;
    if (const NTSTATUS Status = NtfsResolveLinkTarget(IrpContext, Link.Irp, ParentScb, &Target); !NT_SUCCESS(Status))
        return Status;

    if (Target.Directory == ParentScb) {
        NtfsAcquireLinkParent(IrpContext, ParentScb);
        if (Target.NewName.View() == Lcb->ExactCaseLink.LinkName.View()) return STATUS_SUCCESS;
    } else {
        NtfsAcquireOtherDirectory(IrpContext, Target.Directory);
    }
    if (Link.Fcb->TotalLinks >= NTFS_MAX_LINK_COUNT) return STATUS_TOO_MANY_LINKS;

    if (NtfsLookUpLinkTarget(IrpContext, Link.Ccb, &Target)) {
        if (NtfsClassifyLinkTargetEntry(Link.Fcb, Target.Entry, Target.NewName, &Link.Flags)) return STATUS_SUCCESS;
        if (!IoGetCurrentIrpStackLocation(Link.Irp)->Parameters.SetFile.ReplaceIfExists)
            return STATUS_OBJECT_NAME_COLLISION;

        const NTSTATUS Status = NtfsClaimTargetEntry(IrpContext, Link.Irp, Link.Fcb, Link.Notify, &Target);
        if (Status != STATUS_SUCCESS) return Status;
    }
    AddLink(IrpContext, Link);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsSetLinkInfo(IRP_CONTEXT* IrpContext, IRP* Irp, VCB* Vcb, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    const bool HasTargetDirectory = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileObject != nullptr;
    if (const NTSTATUS Status = CheckSource(Scb->Fcb, Ccb, HasTargetDirectory); !NT_SUCCESS(Status)) return Status;
    if (!NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);

    const bool Notify = Vcb->NotifyCount != 0 && !FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID) &&
                        Ccb->FullFileName.View().starts_with(u'\\');
    NEW_LINK Link{.Irp = Irp, .Fcb = Scb->Fcb, .Ccb = Ccb, .Notify = Notify};
    return NtfsRunWithLinkTarget(IrpContext, &Link.Target, [&] { return LinkFile(IrpContext, Link); });
}
