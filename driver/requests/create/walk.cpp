// The walk: through the prefix cache as far as that goes, then through the directories' indexes.
// Each directory that it passes stays in memory by the link of the next.
#include "requests/create/walk.h"

#include "core/filobsup/fileobject.h"
#include "core/prefxsup.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/scb.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/namesup.h"
#include "ondisk/secursup/access.h"
#include "requests/create/existing.h"
#include "requests/create/names.h"
#include "requests/create/newfile.h"
#include "requests/create/target.h"

namespace {

bool WantsTargetDirectory(const CREATE_REQUEST& Create) {
    return FlagOn(Create.IrpSp->Flags, SL_OPEN_TARGET_DIRECTORY);
}

// Acquires the root or the related file, under which the related open's name and link hold still, and builds the name.
NTSTATUS StartWalk(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SCB** StartScb) {
    UNICODE_STRING Given;
    if (const NTSTATUS Status = NtfsTrimCreateName(Create, &Given); !NT_SUCCESS(Status)) return Status;

    const FILE_OBJECT* const RelatedFileObject = Create.FileObject->RelatedFileObject;
    DECODED_OPEN Related{UnopenedFileObject};
    if (RelatedFileObject != nullptr) Related = NtfsDecodeFileObject(IrpContext, RelatedFileObject);

    if (Create.OriginalName.Length == 0 &&
        (Related.TypeOfOpen == UnopenedFileObject || Related.TypeOfOpen == UserVolumeOpen)) {
        NtfsRestartAsVolumeOpen(IrpContext);
    }
    if (RelatedFileObject != nullptr) {
        if (Related.Ccb == nullptr || Related.TypeOfOpen == UserVolumeOpen ||
            !FlagOn(Related.Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) {
            return STATUS_INVALID_PARAMETER;
        }
        Create.OpenById = FlagOn(Related.Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID);
        Create.DosOnlyComponent = FlagOn(Related.Ccb->Flags, CCB_FLAG_USE_PARENT_NORMALIZED_NAME);
    }

    const bool MayCreate = Create.Disposition == FILE_CREATE || Create.Disposition == FILE_OPEN_IF;
    if (MayCreate && Given.View().find(u':') != std::u16string_view::npos)
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);

    *StartScb = Related.Ccb != nullptr ? Related.Scb : Create.Vcb->RootIndexScb;
    NtfsAcquireFcbWithPaging(IrpContext, (*StartScb)->Fcb, false);
    Create.Fcb = (*StartScb)->Fcb;
    Create.Lcb = Related.Ccb != nullptr ? Related.Ccb->Lcb : Create.Vcb->RootLcb;
    return NtfsBuildCreateName(Create, Related.Ccb, Given);
}

NTSTATUS OpenCachedPath(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (WantsTargetDirectory(Create)) return NtfsOpenParentAsTargetDirectory(IrpContext, Create);
    if (!Create.OpenById) return NtfsOpenFcbFromPrefixCache(IrpContext, Create);

    Create.FileObject->FileName.MaximumLength = 0;
    return NtfsOpenFcbById(IrpContext, Create, true, Create.Fcb->FileReference);
}

// Takes the next component off Remaining, and makes the current file the directory in which to look for it.
NTSTATUS PrepareLookup(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, UNICODE_STRING* Remaining,
                       UNICODE_STRING* Name) {
    if (!FlagOn(Create.Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED))
        NtfsLoadFcbInfoFromRecord(IrpContext, Create.Fcb, false, nullptr);
    if (!NtfsIsDirectory(Create.Fcb)) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (Create.Lcb != nullptr && Create.Lcb->FileName->Flags == FILE_NAME_DOS) Create.DosOnlyComponent = true;

    FsRtlDissectName(*Remaining, Name, Remaining);
    if (Name->Characters() > NTFS_MAX_FILE_NAME_LENGTH || Name->View() == u".")
        return Remaining->Length == 0 ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_NOT_FOUND;

    SCB* const IndexScb = NtfsCreateScb(IrpContext, Create.Fcb, $INDEX_ALLOCATION, NtfsFileNameIndex);
    NtfsInheritNormalizedName(IrpContext, IndexScb, Create.Lcb);
    NtfsEnterDirectory(IrpContext, Create, IndexScb);

    if (Create.CheckTraverse) NtfsCheckOpenAccess(IrpContext, Create.Fcb, nullptr, Create.Irp, FILE_TRAVERSE, true);
    return Name->Length != 0 && NtfsIsFileNameValid(*Name, false) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

NTSTATUS OpenLastComponent(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component, bool Found) {
    if (WantsTargetDirectory(Create)) return NtfsOpenTargetDirectory(IrpContext, Create, Found);
    if (Found) return NtfsOpenFile(IrpContext, Create, Component);

    NtfsRestoreExactCase(Create, Component.Name);
    return NtfsCreateNewFile(IrpContext, Create, Component);
}

NTSTATUS WalkIndexes(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, UNICODE_STRING Remaining) {
    PATH_COMPONENT Component;
    while (true) {
        NTSTATUS Status = PrepareLookup(IrpContext, Create, &Remaining, &Component.Name);
        if (!NT_SUCCESS(Status)) return Status;

        const bool Found = NtfsLookupComponent(IrpContext, Create, Component, Create.IgnoreCase);
        if (Remaining.Length == 0) return OpenLastComponent(IrpContext, Create, Component, Found);
        if (!Found) return STATUS_OBJECT_PATH_NOT_FOUND;

        Status = NtfsOpenSubdirectory(IrpContext, Create, Component);
        if (!NT_SUCCESS(Status)) return Status;
    }
}

}  // namespace

NTSTATUS NtfsOpenByPath(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    SCB* StartScb = nullptr;
    if (const NTSTATUS Status = StartWalk(IrpContext, Create, &StartScb); !NT_SUCCESS(Status)) return Status;

    // The cache would skip the directories whose traverse right this caller has to show.
    UNICODE_STRING Remaining = Create.GivenPath;
    if (!Create.CheckTraverse && Remaining.Length != 0) {
        NtfsFindPrefix(IrpContext, StartScb, &Create.Fcb, &Create.Lcb, Create.GivenPath, Create.IgnoreCase,
                       &Create.DosOnlyComponent, &Remaining);
    }
    if (NtfsIsDeletePending(Create)) return STATUS_DELETE_PENDING;
    return Remaining.Length == 0 ? OpenCachedPath(IrpContext, Create) : WalkIndexes(IrpContext, Create, Remaining);
}

NTSTATUS NtfsOpenSubdirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component) {
    // The MFT and the bitmap come after every directory in the lock order, so a path must not make us wait for them.
    if (NtfsFullSegmentNumber(Component.FileReference) < FIRST_USER_FILE_NUMBER &&
        !FlagOn(Component.Info.FileAttributes, DUP_ATTRIBUTE_DIRECTORY)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!NtfsAcquireComponent(IrpContext, Create, Component, false)) return STATUS_DELETE_PENDING;

    Create.Lcb = NtfsCreateLcb(IrpContext, Create.ParentScb, Create.Fcb, Component.Name, Component.NameFlags);
    if (!FlagOn(Create.Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED))
        NtfsLoadFcbInfoFromRecord(IrpContext, Create.Fcb, Create.CheckTraverse, Create.ParentScb->Fcb);
    if (NtfsIsDeletePending(Create)) return STATUS_DELETE_PENDING;

    NtfsInsertPrefix(Create.Lcb, Create.IgnoreCase);
    Create.Lcb->IndexPositionHint = Component.QuickIndex;
    return STATUS_SUCCESS;
}
