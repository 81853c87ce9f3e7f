// Opens of existing files. When one succeeds, the file's directory entry shows whatever the open has changed.
#include "requests/create/existing.h"

#include "core/filobsup/fileobject.h"
#include "core/ntfsdata/exception.h"
#include "core/prefxsup.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/lcb.h"
#include "core/switches.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/mftsup/filerecords.h"
#include "requests/create/attribute.h"
#include "requests/create/handle.h"
#include "requests/create/names.h"
#include "requests/notify.h"

namespace {

// The sizes of the unnamed data stream, if this create has had to read them.
using FRESH_SIZES = std::optional<SCB_SIZES>;

// STATUS_PENDING counts as a success, but the request is then another thread's.
bool Opened(NTSTATUS Status) { return NT_SUCCESS(Status) && Status != STATUS_PENDING; }

// Does not return for the volume file itself, which stands for the volume.
NTSTATUS DivertVolumeFile(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create, FILE_REFERENCE FileReference) {
    if (!NtfsEqualMftRef(FileReference, NtfsSystemFileReference(VOLUME_DASD_NUMBER))) return STATUS_SUCCESS;
    if (Create.NamesStream()) return STATUS_INVALID_PARAMETER;
    NtfsRestartAsVolumeOpen(IrpContext);
}

bool IsProtected(FILE_REFERENCE FileReference) {
    const int64_t Number = NtfsFullSegmentNumber(FileReference);
    return NtfsProtectSystemFiles && Number < FIRST_USER_FILE_NUMBER && Number != VOLUME_DASD_NUMBER &&
           Number != ROOT_FILE_NAME_INDEX_NUMBER;
}

// The tests that need no more of the file than its directory entry tells.
NTSTATUS CheckFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, FILE_REFERENCE FileReference,
                   const DUPLICATED_INFORMATION& Info) {
    NTSTATUS Status = DivertVolumeFile(IrpContext, Create, FileReference);
    if (NT_SUCCESS(Status)) Status = NtfsCheckValidAttributeAccess(Create, &Info);
    return NT_SUCCESS(Status) && IsProtected(FileReference) ? STATUS_ACCESS_DENIED : Status;
}

// A paging file's records are in non-paged pool, so a file changes roles only by way of a new FCB.
NTSTATUS MatchPagingFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    if (Create.PagingFile == FlagOn(Fcb->FcbState, FCB_STATE_PAGING_FILE)) return STATUS_SUCCESS;
    if (Fcb->CleanupCount != 0 || FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_IN_FSP)) return STATUS_SHARING_VIOLATION;

    NtfsHoldPagingResource(IrpContext, Create);
    CREATE_RECORDS_HOLD Records(Create);
    NtfsFlushAndPurgeFileStreams(IrpContext, Fcb);
    NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_POST_ON_RETRY);
}

bool IsLoaded(const FCB* Fcb) { return FlagOn(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED); }

FRESH_SIZES LoadFile(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb) {
    if (IsLoaded(Fcb)) return {};
    SCB_SIZES Sizes{};
    NtfsLoadFcbInfoFromRecord(IrpContext, Fcb, true, ParentFcb, &Sizes);
    return NtfsIsDirectory(Fcb) ? FRESH_SIZES{} : Sizes;
}

uint32_t DifferencesBetween(const DUPLICATED_INFORMATION& File, const DUPLICATED_INFORMATION& Entry) {
    uint32_t Changes = 0;
    if (File.CreationTime != Entry.CreationTime) Changes |= FCB_INFO_UPDATE_CREATION;
    if (File.LastModificationTime != Entry.LastModificationTime) Changes |= FCB_INFO_UPDATE_LAST_WRITE;
    if (File.LastChangeTime != Entry.LastChangeTime) Changes |= FCB_INFO_UPDATE_CHANGE_TIME;
    if (File.LastAccessTime != Entry.LastAccessTime) Changes |= FCB_INFO_UPDATE_LAST_ACCESS;
    if (File.AllocatedLength != Entry.AllocatedLength) Changes |= FCB_INFO_UPDATE_ALLOCATION_SIZE;
    if (File.FileSize != Entry.FileSize) Changes |= FCB_INFO_UPDATE_FILE_SIZE;
    if (File.FileAttributes != Entry.FileAttributes) Changes |= FCB_INFO_UPDATE_ATTRIBUTES;
    if (File.PackedEaSize != Entry.PackedEaSize) Changes |= FCB_INFO_UPDATE_EA_SIZE;
    return Changes;
}

// The directory comes before the MFT in the lock order, so an open that may change the file takes it beforehand.
void AcquireParentForChange(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    if (!Create.Overwrites() && (Create.MustExist() || Create.IsWholeFile())) return;
    LCB* Lcb = Create.Lcb;
    SCB* ParentScb = nullptr;
    NtfsFindAndAcquireLinkParent(IrpContext, Create.Fcb, &Lcb, &ParentScb, false);
}

void UpdateDirectoryEntries(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    LCB* Lcb = Create.Lcb;
    SCB* ParentScb = nullptr;
    NtfsFindAndAcquireLinkParent(IrpContext, Fcb, &Lcb, &ParentScb, false);
    NtfsUpdateNameEntriesInParent(IrpContext, Fcb, Lcb, ParentScb);

    const uint32_t Filter = NtfsNotifyFilterFromInfoFlags(Fcb->InfoFlags | (Lcb != nullptr ? Lcb->InfoFlags : 0));
    if (Create.Ccb != nullptr && Filter != 0)
        NtfsReportHandleChange(IrpContext, Create.Vcb, Create.Ccb, Filter, FILE_ACTION_MODIFIED);

    NtfsPropagateLinkInfoFlags(Fcb, Lcb);
    Fcb->InfoFlags = 0;
}

void WriteFileInformation(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    SCB* const Scb = Create.Scb;

    if (Create.Ccb != nullptr) NtfsUpdateScbFromFileObject(Create.FileObject, Scb, true);
    if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) NtfsWriteStandardInformation(IrpContext, Fcb);
    if (FlagOn(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP))
        NtfsWriteAttributeSizes(IrpContext, Scb, Scb->Header.ValidDataLength, false, true);
    if (FlagOn(Fcb->InfoFlags, FCB_INFO_DUPLICATE_FLAGS)) UpdateDirectoryEntries(IrpContext, Create);

    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    ClearFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
}

// What all three ways do once the attribute is open.
void FinishOpen(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, const FRESH_SIZES& Sizes, bool EntryIsStale) {
    SCB* const Scb = Create.Scb;
    const bool Changed = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM);

    if (Create.IndexedAttribute) {
        NtfsInheritNormalizedName(IrpContext, Scb, Create.Lcb);
    } else {
        if (Sizes && Create.IsWholeFile() && !Changed && !FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED))
            NtfsUpdateScbFromSizes(IrpContext, Scb, *Sizes);
        NtfsPrepareStreamForIo(IrpContext, Create);
        NtfsMapPagingFile(IrpContext, Scb);
    }
    if (Changed || EntryIsStale) WriteFileInformation(IrpContext, Create);
}

// A program is read by paging alone, which would never move its last access time.
void NoteExecution(const CREATE_REQUEST& Create, ACCESS_MASK Access) {
    if (FlagOn(Access, FILE_EXECUTE) && Create.AttrTypeCode == $DATA)
        SetFlag(Create.FileObject->Flags, FO_FILE_FAST_IO_READ);
}

// Whether a reference, which may be any 8 bytes, is that of a file.
bool FindFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE FileReference, bool* IsDirectory) {
    // Keeps out requests that have allocated or freed the record and have not committed yet.
    RESOURCE_HOLD Mft(Vcb->MftScb->Header.Resource, ResourceShared);
    if (NtfsFullSegmentNumber(FileReference) >= Vcb->MftScb->Header.FileSize >> Vcb->MftShift) return false;

    PINNED Bcb;
    FILE_RECORD_HEADER* FileRecord;
    NtfsMapMftRecord(IrpContext, Vcb, FileReference, &Bcb, &FileRecord, nullptr);
    *IsDirectory = FlagOn(FileRecord->Flags, FILE_RECORD_NAME_INDEX_PRESENT);
    return FileRecord->SequenceNumber == FileReference.SequenceNumber &&
           FlagOn(FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE) && NtfsFileIdOf(FileRecord->BaseFileRecord) == 0;
}

NTSTATUS AcquireFileById(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, FILE_REFERENCE FileReference) {
    NTSTATUS Status = DivertVolumeFile(IrpContext, Create, FileReference);
    if (!NT_SUCCESS(Status)) return Status;

    bool IsDirectory;
    if (!FindFileRecord(IrpContext, Create.Vcb, FileReference, &IsDirectory)) return STATUS_INVALID_PARAMETER;
    if (IsProtected(FileReference)) return STATUS_ACCESS_DENIED;
    if (IsDirectory) {
        Create.AttrName = NtfsFileNameIndex;
        Create.AttrCodeName = NtfsIndexAllocationName;
    } else if (Create.HasOption(FILE_DIRECTORY_FILE)) {
        return STATUS_NOT_A_DIRECTORY;
    }
    Status = NtfsCheckValidAttributeAccess(Create, nullptr);
    if (!NT_SUCCESS(Status)) return Status;

    NtfsAcquireFileForCreate(IrpContext, Create, FileReference, Create.PagingFile, true);
    if (NtfsIsDeletePending(Create)) return STATUS_DELETE_PENDING;

    // Until now nothing has kept the file from being deleted, and loading a free record would count as damage.
    const bool Gone = !IsLoaded(Create.Fcb) && !FindFileRecord(IrpContext, Create.Vcb, FileReference, &IsDirectory);
    return Gone ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

void CatchUpLastAccess(FCB* Fcb) {
    const int64_t Current = Fcb->CurrentLastAccess;
    const int64_t Stored = Fcb->Info.LastAccessTime;
    if (Stored > MAXLONGLONG - NtfsLastAccessUpdateInterval || Current <= Stored + NtfsLastAccessUpdateInterval) return;

    Fcb->Info.LastAccessTime = Current;
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_LAST_ACCESS);
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

}  // namespace

NTSTATUS NtfsOpenFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component) {
    NTSTATUS Status = CheckFile(IrpContext, Create, Component.FileReference, Component.Info);
    if (!NT_SUCCESS(Status)) return Status;
    if (!NtfsAcquireComponent(IrpContext, Create, Component, Create.PagingFile)) return STATUS_DELETE_PENDING;
    Status = MatchPagingFile(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;

    FCB* const Fcb = Create.Fcb;
    FCB* const Directory = Create.ParentScb->Fcb;
    const FRESH_SIZES Sizes = LoadFile(IrpContext, Fcb, Directory);
    if (NtfsIsDirectory(Fcb) != FlagOn(Component.Info.FileAttributes, DUP_ATTRIBUTE_DIRECTORY))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Directory);
    const uint32_t Differences = DifferencesBetween(Fcb->Info, Component.Info);
    SetFlag(Fcb->InfoFlags, Differences);

    Create.Lcb = NtfsCreateLcb(IrpContext, Create.ParentScb, Fcb, Component.Name, Component.NameFlags);
    if (NtfsIsDeletePending(Create)) return STATUS_DELETE_PENDING;

    Status = NtfsOpenAttributeInExistingFile(IrpContext, Create);
    if (!Opened(Status)) return Status;

    NtfsInsertPrefix(Create.Lcb, Create.IgnoreCase);
    Create.Lcb->IndexPositionHint = Component.QuickIndex;
    NoteExecution(Create, Create.GrantedAccess());
    FinishOpen(IrpContext, Create, Sizes, Differences != 0);
    return Status;
}

NTSTATUS NtfsOpenFcbFromPrefixCache(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    FRESH_SIZES Sizes;
    if (!IsLoaded(Fcb)) {
        SCB* const ParentScb = Create.Lcb != nullptr ? Create.Lcb->Scb : nullptr;
        if (ParentScb != nullptr) NtfsAcquireExclusiveScb(IrpContext, ParentScb);
        Sizes = LoadFile(IrpContext, Fcb, ParentScb != nullptr ? ParentScb->Fcb : nullptr);
    }

    NTSTATUS Status = CheckFile(IrpContext, Create, Fcb->FileReference, Fcb->Info);
    if (NT_SUCCESS(Status)) Status = MatchPagingFile(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;

    AcquireParentForChange(IrpContext, Create);
    Status = NtfsOpenAttributeInExistingFile(IrpContext, Create);
    if (!Opened(Status)) return Status;

    NoteExecution(Create, Create.DesiredAccess());
    FinishOpen(IrpContext, Create, Sizes, false);
    return Status;
}

NTSTATUS NtfsOpenFcbById(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool UseCurrentFcb,
                         FILE_REFERENCE FileReference) {
    NTSTATUS Status = UseCurrentFcb ? CheckFile(IrpContext, Create, FileReference, Create.Fcb->Info)
                                    : AcquireFileById(IrpContext, Create, FileReference);
    if (NT_SUCCESS(Status)) Status = MatchPagingFile(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;

    const FRESH_SIZES Sizes = LoadFile(IrpContext, Create.Fcb, nullptr);
    AcquireParentForChange(IrpContext, Create);
    Status = NtfsOpenAttributeInExistingFile(IrpContext, Create);
    if (!Opened(Status)) return Status;

    CatchUpLastAccess(Create.Fcb);
    FinishOpen(IrpContext, Create, Sizes, false);
    return Status;
}
