// New files. The record is filled without logging and then logged as one image, in the transaction that also adds the
// name to the directory, so a file appears whole or not at all.
#include "requests/create/newfile.h"

#include "core/ntfsdata/exception.h"
#include "core/prefxsup.h"
#include "core/strucsup/lcb.h"
#include "io/cachesup/streams.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/links.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/namepair.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/indexsup/root.h"
#include "ondisk/layout/index.h"
#include "ondisk/mftsup/filerecords.h"
#include "ondisk/namesup.h"
#include "ondisk/secursup/access.h"
#include "ondisk/secursup/descriptors.h"
#include "requests/create/allocation.h"
#include "requests/create/attribute.h"
#include "requests/create/handle.h"
#include "requests/create/names.h"
#include "requests/create/overwrite.h"
#include "requests/notify.h"

namespace {

// Makes a file or directory in one pass: the request is checked, a record is allocated and given
// its attributes, the stream is opened, and the name is added to the parent directory.
// NtfsCreateNewFile drives the steps and shares a NEW_FILE between them, which keeps the record
// pinned until the function returns. The FCB's Info must be complete before AddName runs. The
// security step must come before the record is logged as an image. NtfsDiscardNewFile is the
// counterpart for a create that fails after the file has become the current one.
constexpr uint32_t CREATION_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;

struct NEW_FILE {
    PINNED Bcb;
    // Points into the record that Bcb pins, so it must not be used after Bcb lets go.
    FILE_RECORD_HEADER* FileRecord = nullptr;
    int64_t MftFileOffset = 0;
    // AddName and the security step both get its address, so the second sees what the first left
    // in it.
    bool Logged = false;

    // What a file that had this name a moment ago has left behind.
    bool Tunnelled = false;
    // Meaningful only if Tunnelled is set, as are the names below.
    int64_t CreationTime = 0;
    NAME_PAIR Names;
};

// Asks the creator's token and not the thread's, since this may be a worker.
bool MayAccessSystemSecurity(const ACCESS_STATE* AccessState) {
    // A descriptor without a DACL grants all ordinary access, so the answer depends on the
    // privilege that ACCESS_SYSTEM_SECURITY requires. The check is made for UserMode because
    // KernelMode would pass without it.
    const SECURITY_DESCRIPTOR Unprotected{.Revision = SECURITY_DESCRIPTOR_REVISION};
    ACCESS_MASK Granted;
    NTSTATUS Status;
    return SeAccessCheck(&Unprotected, &AccessState->SubjectSecurityContext, false, ACCESS_SYSTEM_SECURITY, 0, nullptr,
                         IoGetFileObjectGenericMapping(), UserMode, &Granted, &Status);
}

// Whoever may add a file gets whatever access to it they ask for.
void GrantCreatorAccess(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    // The restore privilege stands in for the right to add an entry to the parent. Without it the
    // parent's own descriptor is asked, for a different right depending on whether a file or a
    // directory is made.
    ACCESS_STATE* const AccessState = Create.AccessState;
    if (!FlagOn(AccessState->Flags, TOKEN_HAS_RESTORE_PRIVILEGE)) {
        NtfsCheckOpenAccess(IrpContext, Create.ParentScb->Fcb, nullptr, Create.Irp,
                            Create.IndexedAttribute ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE, true);
    }

    ACCESS_MASK Wanted = AccessState->RemainingDesiredAccess;
    if (FlagOn(Wanted, ACCESS_SYSTEM_SECURITY) && !MayAccessSystemSecurity(AccessState))
        NtfsRaiseStatus(IrpContext, STATUS_PRIVILEGE_NOT_HELD);
    // A new file has no descriptor yet to work out a maximum from, so MAXIMUM_ALLOWED becomes full
    // access.
    if (FlagOn(Wanted, MAXIMUM_ALLOWED)) Wanted = (Wanted & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;

    // The whole request moves from the remaining to the granted access, which leaves nothing for a
    // later check to decide.
    SetFlag(AccessState->PreviouslyGrantedAccess, Wanted);
    AccessState->RemainingDesiredAccess = 0;
}

// Runs before anything is allocated, so these refusals need no cleanup. Some come back as a
// status, while GrantCreatorAccess raises its own.
NTSTATUS CheckCreation(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.MustExist()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Create.HasOption(FILE_DIRECTORY_FILE) && Create.Disposition == FILE_OVERWRITE_IF)
        return STATUS_OBJECT_NAME_INVALID;
    // Must precede GrantCreatorAccess and the tests below, which go by the IndexedAttribute and
    // whole-file flag set here.
    if (const NTSTATUS Status = NtfsCheckValidAttributeAccess(Create, nullptr); !NT_SUCCESS(Status)) return Status;

    const uint32_t Attributes = Create.FileAttributes();
    if (Create.IndexedAttribute && FlagOn(Attributes, FILE_ATTRIBUTE_TEMPORARY)) return STATUS_INVALID_PARAMETER;
    // A read-only file could not be deleted at its last close, so the two requests contradict each
    // other.
    if (FlagOn(Attributes, FILE_ATTRIBUTE_READONLY) && Create.HasOption(FILE_DELETE_ON_CLOSE))
        return STATUS_CANNOT_DELETE;

    GrantCreatorAccess(IrpContext, Create);
    // Extended attributes belong to the file and not to a stream, so a create of "f:s" may not
    // bring any.
    if (Create.HasEas() && (Create.HasOption(FILE_NO_EA_KNOWLEDGE) || !Create.IsWholeFile()))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// Directories and case-sensitive creates take nothing from the tunnel; File.Tunnelled then stays
// false and the file gets the current time and fresh names.
void LookInTunnel(const CREATE_REQUEST& Create, const UNICODE_STRING& Name, NEW_FILE& File) {
    if (Create.IndexedAttribute || !Create.IgnoreCase) return;

    // Goes in as the room in CreationTime and comes back as the size of what was stored.
    uint32_t TunneledDataSize = sizeof(File.CreationTime);
    File.Tunnelled =
        FsRtlFindInTunnelCache(&Create.Vcb->Tunnel, NtfsFileIdOf(Create.ParentScb->Fcb->FileReference), Name,
                               &File.Names.Short, &File.Names.Long, &TunneledDataSize, &File.CreationTime);
    ASSERT(!File.Tunnelled || TunneledDataSize == sizeof(File.CreationTime));
}

// Makes the file the current one.
void AllocateRecord(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, NEW_FILE& File) {
    VCB* const Vcb = Create.Vcb;
    FILE_REFERENCE FileReference = NtfsAllocateMftRecord(IrpContext, Vcb, false);
    NtfsPinMftRecord(IrpContext, Vcb, FileReference, true, &File.Bcb, &File.FileRecord, &File.MftFileOffset);
    NtfsFormatFileRecord(IrpContext, Vcb, &FileReference, File.FileRecord, File.Bcb, Create.IndexedAttribute);

    NtfsAcquireFileForCreate(IrpContext, Create, FileReference, Create.PagingFile, Create.IndexedAttribute);
    // Set only once Create.Fcb is the new file, since NtfsDiscardNewFile works through that FCB. A
    // failure further up has no FCB to mark.
    Create.FileCreated = true;
}

// Everything but the stream that is being opened: a file always has its unnamed stream, and a directory its index.
void CreateFixedAttributes(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create, const NEW_FILE& File) {
    const VCB* const Vcb = Create.Vcb;
    // The parent directory decides the compression, and the same value goes to the index or the
    // unnamed stream made here.
    const uint16_t Compression = NtfsInheritedCompression(Create, Create.ParentScb);
    NtfsCreateStandardInformation(IrpContext, Create.Fcb, Create.IndexedAttribute, Compression != 0,
                                  Create.FileAttributes(), File.Tunnelled ? &File.CreationTime : nullptr);

    if (Create.IndexedAttribute) {
        NtfsCreateIndex(IrpContext, Create.Fcb, $FILE_NAME, COLLATION_FILE_NAME, Vcb->DefaultBytesPerIndexBuffer,
                        static_cast<uint8_t>(Vcb->DefaultBlocksPerIndexBuffer), nullptr, Compression, true, false);
    } else if (!Create.IsWholeFile()) {
        ATTRIBUTE_CURSOR Context;
        NtfsCreateResidentAttribute(IrpContext, Create.Fcb, $DATA, nullptr, nullptr, 0, Compression, false, false,
                                    &Context);
    }
}

// A directory's index already exists, so it just needs opening, and SetShareAccess fits because a
// new stream has no handles. For a file, the attribute is created and opened in one step.
NTSTATUS OpenNewFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    if (Create.IndexedAttribute) return NtfsOpenAttribute(IrpContext, Create, SetShareAccess, UserDirectoryOpen);

    const NTSTATUS Status = NtfsOpenNewAttribute(IrpContext, Create, false);
    if (!NT_SUCCESS(Status)) return Status;

    NtfsPrepareStreamForIo(IrpContext, Create);
    // AddName builds the directory entry from Info, so the sizes have to be there first. For "f:s"
    // they stay 0, the size of the unnamed stream.
    if (Create.IsWholeFile()) {
        Create.Fcb->Info.AllocatedLength = Create.Scb->TotalAllocated;
        Create.Fcb->Info.FileSize = Create.Scb->Header.FileSize;
    }
    return STATUS_SUCCESS;
}

void AddName(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create, PATH_COMPONENT& Component, NEW_FILE& File) {
    const VCB* const Vcb = Create.Vcb;
    LCB* const Lcb = Create.Lcb;

    // Names that differ only in case can stand side by side, but their short names could not.
    const bool ShortNamesAllowed = Create.IgnoreCase;
    uint8_t NameFlags = 0;
    // The index key takes over the spelling in Component.Name before the link is added, so the
    // entry is stored in that case.
    RtlCopyMemory(NtfsFileNameString(Component.Key).Buffer, Component.Name.Buffer, Component.Name.Length);
    NtfsAddFileLink(IrpContext, ShortNamesAllowed, Create.ParentScb, Create.Fcb, Component.Key, &File.Logged,
                    &NameFlags, &Lcb->IndexPositionHint, File.Tunnelled ? &File.Names : nullptr);

    // The flags are settled only while the link is being added, so both copies of the name are
    // brought up to date afterwards.
    Lcb->FileName->Flags = NameFlags;
    Component.Key->Flags = NameFlags;
    // The flags are compared as a whole, so a name that carries any further flag keeps its case.
    // One that is purely a short name is upcased in the link and in the component alike.
    if (NameFlags == FILE_NAME_DOS) {
        NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Lcb->ExactCaseLink.LinkName);
        NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Component.Name);
    }
    if (Create.IndexedAttribute) NtfsInheritNormalizedName(IrpContext, Create.Scb, Lcb);
}

// The record and the directory entry have just been written from the FCB.
void ForgetPendingUpdates(const CREATE_REQUEST& Create) {
    Create.Fcb->InfoFlags = 0;
    ClearFlag(Create.Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    ClearFlag(Create.FileObject->Flags, FO_FILE_MODIFIED | FO_FILE_SIZE_CHANGED | FO_FILE_FAST_IO_READ);
    ClearFlag(Create.Ccb->Flags, CCB_FLAG_UPDATE_LAST_WRITE | CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
}

}  // namespace

NTSTATUS NtfsCreateNewFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component) {
    NTSTATUS Status = CheckCreation(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;

    FCB* const Directory = Create.ParentScb->Fcb;
    NEW_FILE File;
    LookInTunnel(Create, Component.Name, File);
    AllocateRecord(IrpContext, Create, File);
    CreateFixedAttributes(IrpContext, Create, File);

    // The link has to exist before AddName, which writes the flags and the index hint into it.
    Create.Lcb = NtfsCreateLcb(IrpContext, Create.ParentScb, Create.Fcb, Component.Name, 0);
    Status = OpenNewFile(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;
    AddName(IrpContext, Create, Component, File);
    // Has to follow AddName, or updates would be dropped before the entry had been written.
    ForgetPendingUpdates(Create);

    NtfsAssignSecurityOnCreate(IrpContext, Directory, Create.Irp, Create.Fcb, File.FileRecord, File.Bcb,
                               File.MftFileOffset, &File.Logged);
    // The image covers what was written to the record without logging, so the steps up to here may
    // leave their changes unlogged. The extended attributes below come too late to be part of it.
    NtfsLogMftRecordImage(IrpContext, Create.Vcb, File.FileRecord, File.MftFileOffset, File.Bcb, true);
    if (Create.HasEas()) NtfsAddEasOnCreate(IrpContext, Create);
    if (!Create.IndexedAttribute) NtfsMapPagingFile(IrpContext, Create.Scb);

    NtfsSetFcbChangeTime(Directory);
    // Needs the CCB from OpenNewFile, and reports the name after it has been added.
    NtfsReportHandleChange(IrpContext, Create.Vcb, Create.Ccb,
                           Create.IndexedAttribute ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME,
                           FILE_ACTION_ADDED);
    // Comes after the steps that can raise, though NtfsDiscardNewFile would take the prefix out
    // again.
    NtfsInsertPrefix(Create.Lcb, Create.IgnoreCase);
    Create.Irp->IoStatus.Information = FILE_CREATED;
    return STATUS_SUCCESS;
}

void NtfsCreateStandardInformation(IRP_CONTEXT* IrpContext, FCB* Fcb, bool IsDirectory, bool Compressed,
                                   uint32_t FileAttributes, const int64_t* TunnelledCreationTime) {
    // Bits outside the mask are dropped without an error. A file asked for with 0x802, hidden and
    // compressed, gets 0x22, hidden and archive, unless Compressed is set.
    uint32_t Attributes = FileAttributes & CREATION_ATTRIBUTES;
    if (!IsDirectory) SetFlag(Attributes, FILE_ATTRIBUTE_ARCHIVE);
    if (Compressed) SetFlag(Attributes, FILE_ATTRIBUTE_COMPRESSED);

    const int64_t Now = KeQuerySystemTime();
    const int64_t Created = TunnelledCreationTime != nullptr ? *TunnelledCreationTime : Now;
    // The members not named here become 0, among them the sizes that OpenNewFile fills in later.
    // The directory bit goes into Info alone; the value stored below is built without it.
    Fcb->Info = {.CreationTime = Created,
                 .LastModificationTime = Now,
                 .LastChangeTime = Now,
                 .LastAccessTime = Now,
                 .FileAttributes = Attributes | (IsDirectory ? DUP_ATTRIBUTE_DIRECTORY : 0)};
    Fcb->CurrentLastAccess = Now;

    const STANDARD_INFORMATION Value{Created, Now, Now, Now, Attributes};
    ATTRIBUTE_CURSOR Context;
    NtfsCreateResidentAttribute(IrpContext, Fcb, $STANDARD_INFORMATION, nullptr, &Value, sizeof(Value), 0, false, false,
                                &Context);
    // The one name is counted now, before AddName has written it.
    Fcb->LinkCount = 1;
    Fcb->TotalLinks = 1;
    SetFlag(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED);
}

void NtfsDiscardNewFile(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    FCB* const Fcb = Create.Fcb;
    SetFlag(Fcb->FcbState, FCB_STATE_FILE_DELETED);
    ClearFlag(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED);
    // Null if the create failed before its link was made.
    if (Create.Lcb != nullptr) NtfsRemovePrefix(Create.Lcb);

    // The rollback that is still to come may undo a logged write anywhere in what such a stream has now, as when a
    // list that went nonresident was written over. Its snapshot takes the allocation back down once that is done.
    const bool RollbackFollows = IrpContext->TransactionId != 0;
    for (SCB* Scb : Fcb->ScbQueue) {
        FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
        // The allocation is kept only if all three hold: a transaction is open, the stream's
        // writes are logged, and a snapshot exists to restore the old size. In all other cases it
        // drops to 0 along with the file size.
        const bool KeptForRollback =
            RollbackFollows && FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM) && Scb->ScbSnapshot != nullptr;
        if (!KeptForRollback) Scb->Header.AllocationSize = 0;
        Scb->Header.FileSize = 0;
        Scb->Header.ValidDataLength = 0;
        Scb->ValidDataOnDisk = 0;
        SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    }
}
