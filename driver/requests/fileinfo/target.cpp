// What rename and hard link share. Every check comes before the first change on the disk, and a replaced file's
// records change only after the last step that can fail, since a rollback does not put them back.
#include "requests/fileinfo/target.h"

#include "core/filobsup/fileobject.h"
#include "core/prefxsup.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/fullname.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/snapshot.h"
#include "core/strucsup/teardown.h"
#include "core/workque.h"
#include "ondisk/attrsup/deletefile.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/namesup.h"
#include "ondisk/secursup/access.h"
#include "platform/fileinfo.h"
#include "requests/notify.h"
#include "requests/unlink.h"

namespace {

// The name in the request itself, or nothing if it does not consist of whole characters.
std::u16string_view RequestedName(IRP* Irp) {
    const auto* const Request = static_cast<const FILE_RENAME_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer);
    if (!IsAligned(Request->FileNameLength, sizeof(char16_t))) return {};
    return {Add2Ptr<char16_t>(Request, offsetof(FILE_RENAME_INFORMATION, FileName)),
            Request->FileNameLength / sizeof(char16_t)};
}

// The open of a target directory leaves the last component between its name's Length and MaximumLength.
std::u16string_view SplitTargetPath(const UNICODE_STRING& Path, LINK_TARGET* Target) {
    if (Path.MaximumLength < Path.Length || !IsAligned(Path.MaximumLength, sizeof(char16_t))) return {};
    if (Path.View().starts_with(u'\\')) Target->DirectoryPath = CountedString(Path.View());

    std::u16string_view Name(Path.Buffer, Path.MaximumLength / sizeof(char16_t));
    Name.remove_prefix(Path.Characters());
    if (Name.starts_with(u'\\')) Name.remove_prefix(1);
    return Name;
}

bool HoldsVcbExclusive(const IRP_CONTEXT* IrpContext) {
    return FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
}

[[noreturn]] void RetryWithVcbExclusive(IRP_CONTEXT* IrpContext) {
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
    NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
}

void EnsureNormalizedName(IRP_CONTEXT* IrpContext, SCB* Directory) {
    if (NtfsHasNormalizedName(Directory)) return;

    UNICODE_STRING Path{};
    NtfsBuildPathToRoot(IrpContext, Directory, &Path);
    const POOL_BLOCK<char16_t> OldBuffer(std::exchange(Directory->ScbType.Index.NormalizedName, Path).Buffer);
}

bool FindEntry(IRP_CONTEXT* IrpContext, bool IgnoreCase, LINK_TARGET* Target) {
    Target->EntryPin.Unpin();
    if (NtfsFindFileNameInIndex(IrpContext, Target->Directory, IgnoreCase, Target->NewName, &Target->Key,
                                &Target->KeySize, nullptr, &Target->Entry, &Target->EntryPin))
        return true;
    Target->Entry = nullptr;
    Target->EntryPin.Unpin();
    return false;
}

void ReleaseOtherPagingIo(LINK_TARGET* Target) {
    if (ERESOURCE* const PagingIo = std::exchange(Target->OtherPagingIo, nullptr)) ExReleaseResourceLite(PagingIo);
}

void AcquireOtherFile(IRP_CONTEXT* IrpContext, LINK_TARGET* Target) {
    VCB* const Vcb = Target->Directory->Vcb;
    FCB_TABLE_HOLD Table(Vcb);
    FCB* const Fcb =
        NtfsCreateFcb(IrpContext, Vcb, Target->Entry->FileReference, false, false, &Target->OtherFcbExisted);

    // The volume, held exclusive, keeps the FCB alive as well as the mutex does.
    const bool Wait = HoldsVcbExclusive(IrpContext);
    if (Wait) Table.Release();

    if (ERESOURCE* const PagingIo = Fcb->PagingIoResource) {
        if (!ExAcquireResourceExclusiveLite(PagingIo, Wait)) RetryWithVcbExclusive(IrpContext);
        Target->OtherPagingIo = PagingIo;
    }
    if (!NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true, !Wait)) {
        ReleaseOtherPagingIo(Target);
        RetryWithVcbExclusive(IrpContext);
    }
    Target->OtherFcb = Fcb;
}

// A file that may not be replaced could be held open only by somebody who caches the handle.
NTSTATUS RefuseUnlessOplockBreaks(IRP_CONTEXT* IrpContext, IRP* Irp, LINK_TARGET* Target, NTSTATUS Refusal) {
    Target->EntryPin.Unpin();
    for (SCB* const Scb : Target->OtherFcb->ScbQueue) {
        if (!NtfsHasBatchOplock(Scb)) continue;

        const NTSTATUS Status = NtfsBreakBatchOplock(IrpContext, Irp, Scb);
        if (Status != STATUS_SUCCESS) return Status;
        if (!NtfsHasBatchOplock(Scb)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
        break;
    }
    return Refusal;
}

NTSTATUS ClaimOtherFile(IRP_CONTEXT* IrpContext, IRP* Irp, LINK_TARGET* Target) {
    if (NtfsFullSegmentNumber(Target->Entry->FileReference) < FIRST_USER_FILE_NUMBER) return STATUS_ACCESS_DENIED;

    AcquireOtherFile(IrpContext, Target);
    FCB* const Fcb = Target->OtherFcb;
    if (!FlagOn(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED))
        NtfsLoadFcbInfoFromRecord(IrpContext, Fcb, true, Target->Directory->Fcb);

    const NTSTATUS Status =
        NtfsCheckDeleteAccess(IrpContext, Target->Directory, Fcb, Target->OtherFcbExisted, Target->Entry);
    return NT_SUCCESS(Status) ? STATUS_SUCCESS : RefuseUnlessOplockBreaks(IrpContext, Irp, Target, Status);
}

// The file's links in other directories stay valid, and their trees are not ours to change.
void NtfsRemoveLinksFromPrefixTable(FCB* Fcb, const SCB* Directory) {
    for (LCB* const Lcb : Fcb->LcbQueue) {
        if (Lcb->Scb == Directory) NtfsRemovePrefix(Lcb);
    }
}

void NtfsMarkReplacedTargetLinks(LCB* Replaced) {
    for (LCB* const Lcb : {Replaced, NtfsPartnerLcb(Replaced)}) {
        if (Lcb != nullptr) SetFlag(Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE | LCB_STATE_LINK_REMOVED);
    }
}

// The FCB stays in the table, where a dismount must find it while the cache still refers to one of its streams.
void MarkFileDeleted(FCB* Fcb) {
    SetFlag(Fcb->FcbState, FCB_STATE_FILE_DELETED);
    for (SCB* const Scb : Fcb->ScbQueue) {
        FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
        Scb->Header.ValidDataLength = 0;
        Scb->Header.FileSize = 0;
        Scb->Header.AllocationSize = 0;
        Scb->ValidDataOnDisk = 0;
        SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    }
}

}  // namespace

void REPORT_PATH::Join(IRP_CONTEXT* IrpContext, std::u16string_view DirectoryPath, std::u16string_view LastComponent) {
    const size_t Start = DirectoryPath.size() + (DirectoryPath.ends_with(u'\\') ? 0 : 1);
    const size_t Characters = Start + LastComponent.size();
    if (Characters * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES)
        NtfsRaiseStatus(IrpContext, STATUS_OBJECT_NAME_INVALID);

    auto* const Text = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Characters * sizeof(char16_t), FILE_INFO_TAG);
    Storage.Reset(Text);
    DirectoryPath.copy(Text, DirectoryPath.size());
    Text[Start - 1] = u'\\';
    LastComponent.copy(Text + Start, LastComponent.size());
    FullName = CountedString({Text, Characters});
    LastFileNameOffset = static_cast<uint16_t>(Start * sizeof(char16_t));
}

void REPORT_PATH::Report(IRP_CONTEXT* IrpContext, SCB* Directory, uint32_t Filter, uint32_t Action) const {
    NtfsReportChange(IrpContext, Directory->Vcb,
                     {.FullName = FullName,
                      .LastFileNameOffset = LastFileNameOffset,
                      .ParentScb = Directory,
                      .UseParentNormalizedName = true,
                      .Filter = Filter,
                      .Action = Action});
}

LINK_TARGET::~LINK_TARGET() {
    ReleaseOtherPagingIo(this);
    if (Key != nullptr) ExFreePool(Key);
}

NTSTATUS NtfsResolveLinkTarget(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* DefaultDirectory, LINK_TARGET* Target) {
    PAGED_CODE();
    std::u16string_view Name;
    if (const FILE_OBJECT* const TargetFileObject = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetFile.FileObject) {
        const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, TargetFileObject);
        if (Open.TypeOfOpen != UserDirectoryOpen || Open.Vcb != IrpContext->Vcb)
            NtfsRaiseStatus(IrpContext, STATUS_INVALID_PARAMETER);
        Target->Directory = Open.Scb;
        Name = SplitTargetPath(TargetFileObject->FileName, Target);
    } else {
        Target->Directory = DefaultDirectory;
        Name = RequestedName(Irp);
    }

    if (Name.empty() || Name.size() > NTFS_MAX_FILE_NAME_LENGTH) return STATUS_OBJECT_NAME_INVALID;
    Target->NewName = CountedString(Name);
    return NtfsIsFileNameValid(Target->NewName, false) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

void NtfsAcquireLinkParent(IRP_CONTEXT* IrpContext, SCB* ParentScb) {
    PAGED_CODE();
    NtfsAcquireExclusiveScb(IrpContext, ParentScb);
    EnsureNormalizedName(IrpContext, ParentScb);
}

void NtfsAcquireOtherDirectory(IRP_CONTEXT* IrpContext, SCB* Directory) {
    PAGED_CODE();
    if (!NtfsAcquireExclusiveFcb(IrpContext, Directory->Fcb, Directory, false, !HoldsVcbExclusive(IrpContext)))
        RetryWithVcbExclusive(IrpContext);
    NtfsSnapshotScb(IrpContext, Directory);

    // Building the name waits for the directories above, in no order with the one that is held already.
    if (!NtfsHasNormalizedName(Directory) && !HoldsVcbExclusive(IrpContext)) RetryWithVcbExclusive(IrpContext);
    EnsureNormalizedName(IrpContext, Directory);
}

bool NtfsLookUpLinkTarget(IRP_CONTEXT* IrpContext, const CCB* Ccb, LINK_TARGET* Target) {
    PAGED_CODE();
    const bool IgnoreCase = FlagOn(Ccb->Flags, CCB_FLAG_IGNORE_CASE);
    if (!FindEntry(IrpContext, IgnoreCase, Target)) return false;
    if (NtfsFileNameString(NtfsIndexEntryFileName(Target->Entry)).View() == Target->NewName.View()) return true;

    // Of names that differ only in case, the exact one is in the way: adding it would make it a duplicate.
    return FindEntry(IrpContext, false, Target) || FindEntry(IrpContext, IgnoreCase, Target);
}

NTSTATUS NtfsClaimTargetEntry(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* SourceFcb, bool Notify, LINK_TARGET* Target) {
    PAGED_CODE();
    FCB* Owner = SourceFcb;
    if (!NtfsEntryNamesFile(Target->Entry, SourceFcb)) {
        if (const NTSTATUS Status = ClaimOtherFile(IrpContext, Irp, Target); Status != STATUS_SUCCESS) return Status;
        Owner = Target->OtherFcb;
    }

    const FILE_NAME* const Found = NtfsIndexEntryFileName(Target->Entry);
    const UNICODE_STRING Name = NtfsFileNameString(Found);
    Target->EntryLcb = NtfsCreateLcb(IrpContext, Target->Directory, Owner, Name, Found->Flags);

    // A marked link has left LinkCount already. Counting it out again would cost the file its life.
    if (LcbLinkIsDeleted(Target->EntryLcb)) return STATUS_DELETE_PENDING;

    if (Notify) Target->EntryPath.Join(IrpContext, Target->Directory->ScbType.Index.NormalizedName.View(), Name.View());
    return STATUS_SUCCESS;
}

void NtfsRemoveTargetEntry(IRP_CONTEXT* IrpContext, LINK_TARGET* Target) {
    PAGED_CODE();
    Target->Entry = nullptr;
    Target->EntryPin.Unpin();

    if (FCB* const Other = Target->OtherFcb) {
        NtfsRemoveLinksFromPrefixTable(Other, Target->Directory);
        if (Other->TotalLinks <= 1) {
            for (SCB* const Scb : Other->ScbQueue) NtfsSnapshotScb(IrpContext, Scb);
            NtfsDeleteFileRecords(IrpContext, Other, Target->Directory, nullptr);
            Target->OtherFileDeleted = true;
            return;
        }
    }
    const LCB* const Lcb = Target->EntryLcb;
    NtfsRemoveFileLink(IrpContext, Lcb->Fcb, Target->Directory, Lcb->ExactCaseLink.LinkName, nullptr);
}

void NtfsRetireReplacedFile(LINK_TARGET* Target) {
    PAGED_CODE();
    FCB* const Fcb = Target->OtherFcb;
    if (Fcb == nullptr) return;

    NtfsMarkReplacedTargetLinks(Target->EntryLcb);
    --Fcb->LinkCount;
    --Fcb->TotalLinks;
    if (Target->OtherFileDeleted) {
        MarkFileDeleted(Fcb);
    } else {
        NtfsSetFcbChangeTime(Fcb);
    }
}

void NtfsReleaseReplacedFile(IRP_CONTEXT* IrpContext, LINK_TARGET* Target) {
    PAGED_CODE();
    Target->EntryPin.Unpin();
    ReleaseOtherPagingIo(Target);

    FCB* const Fcb = std::exchange(Target->OtherFcb, nullptr);
    if (Fcb != nullptr && Fcb->CleanupCount == 0)
        NtfsTeardownStructures(IrpContext, Fcb, Target->EntryLcb, IrpContext->TransactionId != 0, false);
}

void NtfsReportReplacement(IRP_CONTEXT* IrpContext, const REPORT_PATH& Path, SCB* Directory) {
    PAGED_CODE();
    constexpr uint32_t Everything = NtfsNotifyFilterFromInfoFlags(FCB_INFO_DUPLICATE_FLAGS | FCB_INFO_UPDATE_SECURITY);
    Path.Report(IrpContext, Directory, Everything, FILE_ACTION_MODIFIED);
}

bool NtfsHasBatchOplock(const SCB* Scb) {
    return NtfsIsDataScb(Scb) && Scb->AttributeTypeCode == $DATA && FsRtlCurrentBatchOplock(&Scb->ScbType.Data.Oplock);
}

NTSTATUS NtfsBreakBatchOplock(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb) {
    PAGED_CODE();
    return FsRtlCheckOplock(&Scb->ScbType.Data.Oplock, Irp, IrpContext, NtfsOplockComplete, NtfsPrePostRequest);
}
