// Listing a directory, and watching it for changes.
//
// Between queries a handle's cursor stands on the first entry that has not been returned whole, so a listing
// neither repeats nor skips a name that was there all along, however the index changes meanwhile.
#include "requests/dirctrl.h"

#include <optional>

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/workque.h"
#include "io/deviosup/userbuffer.h"
#include "ondisk/colatsup.h"
#include "ondisk/indexsup/enumerate.h"
#include "ondisk/indexsup/partner.h"
#include "ondisk/namesup.h"
#include "ondisk/secursup/access.h"
#include "platform/security.h"

namespace {

constexpr uint32_t DIRCTRL_TAG = PoolTag("NtFd");
constexpr uint32_t ENTRY_ALIGNMENT = 8;
constexpr uint32_t DOTS_RETURNED = CCB_FLAG_DOT_RETURNED | CCB_FLAG_DOTDOT_RETURNED;

// Overlapping requests on one asynchronous handle share its cursor.
class DIRECTORY_HANDLE_HOLD : NOT_COPYABLE {
public:
    explicit DIRECTORY_HANDLE_HOLD(CCB* Ccb) : Mutex(&Ccb->DirectoryMutex) { ExAcquireFastMutexUnsafe(Mutex); }
    ~DIRECTORY_HANDLE_HOLD() { ExReleaseFastMutexUnsafe(Mutex); }

private:
    FAST_MUTEX* Mutex;
};

struct DIRECTORY_SCAN {
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
    CCB* Ccb;
    FILE_INFORMATION_CLASS Class;
    uint32_t BaseLength;
    uint8_t* Buffer;
    uint32_t Length;

    bool FirstQuery;
    bool MatchAll;
    FCB* HeldFcb;        // referenced and held shared, because an earlier attempt could not get it
    INDEX_ENTRY* Found;  // where the cursor stands; null at the end

    uint32_t LastOffset;  // of the entry written last
    uint32_t BytesUsed;
    PARTNER_NAME_BUFFER Partner;
};

// What is reported of one name.
struct LISTED_NAME {
    const DUPLICATED_INFORMATION* Info;
    UNICODE_STRING Name;
    UNICODE_STRING ShortName;
};

// Zero for a class that lists nothing.
uint32_t BaseLengthOf(FILE_INFORMATION_CLASS Class) {
    switch (Class) {
        case FileDirectoryInformation:
            return offsetof(FILE_DIRECTORY_INFORMATION, FileName);
        case FileFullDirectoryInformation:
            return offsetof(FILE_FULL_DIR_INFORMATION, FileName);
        case FileBothDirectoryInformation:
            return offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        case FileNamesInformation:
            return offsetof(FILE_NAMES_INFORMATION, FileName);
        default:
            return 0;
    }
}

bool IsDotName(const UNICODE_STRING& Name) { return Name.View() == u"." || Name.View() == u".."; }

bool IsQueryNameValid(const UNICODE_STRING& Name, bool DotsAllowed) {
    if (IsDotName(Name)) return DotsAllowed;
    return Name.Characters() <= NTFS_MAX_FILE_NAME_LENGTH && NtfsIsFileNameValid(Name, true);
}

// An index key that holds the expression.
FILE_NAME* BuildTemplate(const SCB* Scb, const UNICODE_STRING& Expression) {
    auto* Template = FsRtlAllocatePoolWithTag<FILE_NAME>(PagedPool, sizeof(FILE_NAME) + Expression.Length, DIRCTRL_TAG);
    *Template = {.ParentDirectory = Scb->Fcb->FileReference,
                 .FileNameLength = static_cast<uint8_t>(Expression.Characters())};
    RtlCopyMemory(Add2Ptr(Template, FILE_NAME_HEADER_SIZE), Expression.Buffer, Expression.Length);
    return Template;
}

FILE_NAME* TemplateOf(const CCB* Ccb) { return static_cast<FILE_NAME*>(Ccb->QueryBuffer); }

void StoreTemplate(SCB* Scb, CCB* Ccb, const UNICODE_STRING& Expression) {
    Ccb->QueryBuffer = BuildTemplate(Scb, Expression);
    Ccb->QueryLength = NtfsFileNameSize(TemplateOf(Ccb));
    if (NodeType(Scb) != NTFS_NTC_SCB_ROOT_INDEX &&
        FsRtlIsNameInExpression(Expression, CountedString(u"."), false, nullptr))
        SetFlag(Ccb->Flags, CCB_FLAG_RETURN_DOT | CCB_FLAG_RETURN_DOTDOT);
}

// A file comes before its directory in the lock order, so one that an earlier attempt found busy is taken first. The
// volume stays held until the directory is too: a rename that holds the volume exclusive holds the directory as well,
// and waits for the file.
void AcquireBusyFile(DIRECTORY_SCAN& Scan, std::optional<RESOURCE_HOLD>& Volume) {
    const FILE_REFERENCE Wanted = std::exchange(Scan.Ccb->FcbToAcquire, {});
    if (NtfsFileIdOf(Wanted) == 0) return;
    VCB* const Vcb = Scan.Scb->Vcb;
    Volume.emplace(&Vcb->Resource, ResourceShared);
    {
        const FCB_TABLE_HOLD Table(Vcb);
        Scan.HeldFcb = NtfsLookupFcb(Vcb, Wanted);
        if (Scan.HeldFcb == nullptr) return;
        ++Scan.HeldFcb->ReferenceCount;
    }
    NtfsAcquireSharedFcb(Scan.IrpContext, Scan.HeldFcb, nullptr, true);
}

void ReleaseBusyFile(DIRECTORY_SCAN& Scan) {
    FCB* const Fcb = std::exchange(Scan.HeldFcb, nullptr);
    if (Fcb == nullptr) return;
    NtfsReleaseFcb(Scan.IrpContext, Fcb);
    const FCB_TABLE_HOLD Table(Fcb->Vcb);
    --Fcb->ReferenceCount;
}

void StartAt(DIRECTORY_SCAN& Scan, FILE_NAME* Key, bool AfterKey) {
    const bool IgnoreCase = FlagOn(Scan.Ccb->Flags, CCB_FLAG_IGNORE_CASE);
    if (!NtfsStartIndexEnumeration(Scan.IrpContext, Scan.Ccb, Scan.Scb, Key, IgnoreCase, AfterKey, &Scan.Found,
                                   Scan.HeldFcb))
        Scan.Found = nullptr;
}

void Resume(DIRECTORY_SCAN& Scan, bool Next) {
    if (!NtfsResumeIndexEnumeration(Scan.IrpContext, Scan.Ccb, Scan.Scb, Next, &Scan.Found)) Scan.Found = nullptr;
}

void Position(DIRECTORY_SCAN& Scan, bool Restart, const UNICODE_STRING* ResumeName) {
    CCB* const Ccb = Scan.Ccb;
    if (Scan.FirstQuery || Restart) {
        ClearFlag(Ccb->Flags, DOTS_RETURNED);
        return StartAt(Scan, TemplateOf(Ccb), false);
    }
    if (ResumeName == nullptr) return Resume(Scan, false);

    SetFlag(Ccb->Flags, DOTS_RETURNED);
    if (ResumeName->View() == u".") ClearFlag(Ccb->Flags, CCB_FLAG_DOTDOT_RETURNED);
    if (IsDotName(*ResumeName)) return StartAt(Scan, TemplateOf(Ccb), false);
    const POOL_BLOCK<FILE_NAME> Key(BuildTemplate(Scan.Scb, *ResumeName));
    StartAt(Scan, Key.Get(), true);
}

bool MatchesTemplate(const DIRECTORY_SCAN& Scan, const FILE_NAME* Name) {
    const auto Test =
        FlagOn(Scan.Ccb->Flags, CCB_FLAG_EXPRESSION_HAS_WILDCARDS) ? NtfsIsFileNameInExpression : NtfsAreFileNamesEqual;
    return Test(Scan.Scb->Vcb->UpcaseTable, TemplateOf(Scan.Ccb), Name, FlagOn(Scan.Ccb->Flags, CCB_FLAG_IGNORE_CASE));
}

enum ENTRY_VERDICT { ListEntry, SkipEntry, EntryMustWait };

// A file is listed under its long name, once: at its short name's place only if the long one does not match.
ENTRY_VERDICT DescribeFound(DIRECTORY_SCAN& Scan, LISTED_NAME* Listed) {
    const FILE_NAME* const Key = NtfsIndexEntryFileName(Scan.Found);
    const uint8_t Flavour = Key->Flags & (FILE_NAME_NTFS | FILE_NAME_DOS);
    *Listed = {&Key->Info, NtfsFileNameString(Key), {}};
    if (Flavour == FILE_NAME_DOS && Scan.MatchAll) return SkipEntry;
    if (Flavour != FILE_NAME_DOS && !(Flavour == FILE_NAME_NTFS && Scan.Class == FileBothDirectoryInformation))
        return ListEntry;

    bool MustWait = false;
    const FILE_NAME* const Partner = NtfsFindPartnerFileName(Scan.IrpContext, Scan.Ccb, Scan.Scb, Scan.Found,
                                                             &Scan.Partner, Scan.HeldFcb, &MustWait);
    if (Partner == nullptr && MustWait) return EntryMustWait;
    if (Flavour == FILE_NAME_NTFS) {
        if (Partner != nullptr) Listed->ShortName = NtfsFileNameString(Partner);
        return ListEntry;
    }
    if (Partner == nullptr || MatchesTemplate(Scan, Partner)) return SkipEntry;
    Listed->ShortName = std::exchange(Listed->Name, NtfsFileNameString(Partner));
    return ListEntry;
}

// The three long classes are prefixes of one another.
void FillBase(const DIRECTORY_SCAN& Scan, const LISTED_NAME& Listed, uint8_t* Place) {
    if (Scan.Class == FileNamesInformation) {
        const FILE_NAMES_INFORMATION Entry{.FileNameLength = Listed.Name.Length};
        return RtlCopyMemory(Place, &Entry, Scan.BaseLength);
    }
    const DUPLICATED_INFORMATION& Info = *Listed.Info;
    uint32_t Attributes = Info.FileAttributes & FILE_ATTRIBUTE_VALID_FLAGS;
    if (FlagOn(Info.FileAttributes, DUP_ATTRIBUTE_DIRECTORY)) SetFlag(Attributes, FILE_ATTRIBUTE_DIRECTORY);

    FILE_BOTH_DIR_INFORMATION Entry;
    RtlZeroMemory(&Entry, sizeof(Entry));
    Entry.CreationTime = Info.CreationTime;
    Entry.LastAccessTime = Info.LastAccessTime;
    Entry.LastWriteTime = Info.LastModificationTime;
    Entry.ChangeTime = Info.LastChangeTime;
    Entry.EndOfFile = Info.FileSize;
    Entry.AllocationSize = Info.AllocatedLength;
    Entry.FileAttributes = Attributes != 0 ? Attributes : FILE_ATTRIBUTE_NORMAL;
    Entry.FileNameLength = Listed.Name.Length;
    Entry.EaSize = Info.PackedEaSize != 0 ? Info.PackedEaSize + sizeof(uint32_t) : 0;
    Entry.ShortNameLength = static_cast<uint8_t>(Min(Listed.ShortName.Length, sizeof(Entry.ShortName)));
    RtlCopyMemory(Entry.ShortName, Listed.ShortName.Buffer, Entry.ShortNameLength);
    RtlCopyMemory(Place, &Entry, Scan.BaseLength);
}

// True when the whole entry fitted. Only the first entry of a buffer is written in part.
bool WriteEntry(DIRECTORY_SCAN& Scan, const LISTED_NAME& Listed) {
    const uint64_t Offset = AlignUp(uint64_t{Scan.BytesUsed}, ENTRY_ALIGNMENT);
    const bool Fits = Offset + Scan.BaseLength + Listed.Name.Length <= Scan.Length;
    if (!Fits && Offset != 0) return false;

    const uint32_t NameBytes = Fits ? Listed.Name.Length : Scan.Length - Scan.BaseLength;
    FillBase(Scan, Listed, Scan.Buffer + Offset);
    RtlCopyMemory(Scan.Buffer + Offset + Scan.BaseLength, Listed.Name.Buffer, NameBytes);
    if (Offset != 0) WriteUnaligned(Scan.Buffer + Scan.LastOffset, static_cast<uint32_t>(Offset - Scan.LastOffset));
    Scan.LastOffset = static_cast<uint32_t>(Offset);
    Scan.BytesUsed = Scan.LastOffset + Scan.BaseLength + NameBytes;
    return Fits;
}

// The flag that will say that the next dot entry has been returned; 0 when none is due.
uint32_t DueDot(const CCB* Ccb) {
    const uint32_t Flags = Ccb->Flags;
    if (FlagOn(Flags, CCB_FLAG_RETURN_DOT) && !FlagOn(Flags, CCB_FLAG_DOT_RETURNED)) return CCB_FLAG_DOT_RETURNED;
    if (FlagOn(Flags, CCB_FLAG_RETURN_DOTDOT) && !FlagOn(Flags, CCB_FLAG_DOTDOT_RETURNED))
        return CCB_FLAG_DOTDOT_RETURNED;
    return 0;
}

NTSTATUS FillBuffer(DIRECTORY_SCAN& Scan, bool SingleEntry) {
    while (Scan.BytesUsed == 0 || !SingleEntry) {
        const bool Empty = Scan.BytesUsed == 0;
        const uint32_t Dot = DueDot(Scan.Ccb);
        if (Dot == 0 && Scan.Found == nullptr) {
            if (Empty) return Scan.FirstQuery ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
            break;
        }

        LISTED_NAME Listed{&Scan.Scb->Fcb->Info, CountedString(Dot == CCB_FLAG_DOT_RETURNED ? u"." : u"..")};
        const ENTRY_VERDICT Verdict = Dot != 0 ? ListEntry : DescribeFound(Scan, &Listed);
        if (Verdict == EntryMustWait) {
            if (Empty) NtfsRaiseStatus(Scan.IrpContext, STATUS_CANT_WAIT);
            break;
        }
        if (Verdict == ListEntry && !WriteEntry(Scan, Listed)) return Empty ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;

        if (Dot != 0) {
            SetFlag(Scan.Ccb->Flags, Dot);
            continue;
        }
        if (Scan.HeldFcb != nullptr && NtfsEqualMftRef(Scan.HeldFcb->FileReference, Scan.Found->FileReference))
            ReleaseBusyFile(Scan);
        Resume(Scan, true);
    }
    return STATUS_SUCCESS;
}

NTSTATUS RunScan(DIRECTORY_SCAN& Scan, const IO_STACK_LOCATION* IrpSp) {
    CCB* const Ccb = Scan.Ccb;
    FCB* const Directory = Scan.Scb->Fcb;
    const DIRECTORY_HANDLE_HOLD Handle(Ccb);

    const UNICODE_STRING* Name = IrpSp->Parameters.QueryDirectory.FileName;
    const bool HasTemplate = Ccb->QueryBuffer != nullptr;
    if (Name != nullptr && (Name->Length == 0 || (HasTemplate && !FlagOn(IrpSp->Flags, SL_INDEX_SPECIFIED))))
        Name = nullptr;
    if (Name != nullptr && !IsQueryNameValid(*Name, HasTemplate)) return STATUS_OBJECT_NAME_INVALID;
    if (!HasTemplate) StoreTemplate(Scan.Scb, Ccb, Name != nullptr ? *Name : CountedString(u"*"));

    const std::u16string_view Expression = NtfsFileNameString(TemplateOf(Ccb)).View();
    Scan.MatchAll = Expression == u"*" || Expression == u"*.*";
    Scan.FirstQuery = Ccb->IndexContext == nullptr;

    const ScopeExit ReleaseFile([&] { ReleaseBusyFile(Scan); });
    {
        std::optional<RESOURCE_HOLD> Volume;
        AcquireBusyFile(Scan, Volume);
        NtfsAcquireSharedScb(Scan.IrpContext, Scan.Scb);
    }
    const ScopeExit ReleaseDirectory([&] {
        NtfsResetCcbIndexEnumeration(Scan.IrpContext, Ccb);
        NtfsReleaseFcb(Scan.IrpContext, Directory);
    });
    if (!NtfsIsVolumeMounted(Directory->Vcb)) NtfsRaiseStatus(Scan.IrpContext, STATUS_VOLUME_DISMOUNTED);

    Position(Scan, FlagOn(IrpSp->Flags, SL_RESTART_SCAN), Name);
    const NTSTATUS Status = FillBuffer(Scan, FlagOn(IrpSp->Flags, SL_RETURN_SINGLE_ENTRY));
    NtfsRaiseIfRollbackNeeded(Scan.IrpContext, Status);
    if (!FlagOn(Ccb->Flags, CCB_FLAG_USER_SET_LAST_ACCESS) && !FlagOn(NtfsData.Flags, NTFS_FLAGS_DISABLE_LAST_ACCESS))
        Directory->CurrentLastAccess = KeQuerySystemTime();
    return Status;
}

NTSTATUS NtfsQueryDirectory(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, CCB* Ccb) {
    if (!NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const auto& Query = IrpSp->Parameters.QueryDirectory;
    const uint32_t BaseLength = BaseLengthOf(Query.FileInformationClass);
    if (BaseLength == 0) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_INFO_CLASS);
    if (Query.Length < BaseLength) return NtfsFinishRequest(IrpContext, Irp, STATUS_INFO_LENGTH_MISMATCH);

    auto* const Buffer = static_cast<uint8_t*>(NtfsProbeUserBuffer(IrpContext, Irp, IoWriteAccess, Query.Length));
    DIRECTORY_SCAN Scan{IrpContext, Scb, Ccb, Query.FileInformationClass, BaseLength, Buffer, Query.Length};
    Irp->IoStatus.Information = 0;
    const NTSTATUS Status = RunScan(Scan, IrpSp);
    Irp->IoStatus.Information = Scan.BytesUsed;
    return NtfsFinishRequest(IrpContext, Irp, Status);
}

// The directory is held, so that the handle's cleanup either sees the watch or has already refused it.
void RegisterWatch(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, CCB* Ccb) {
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    VCB* const Vcb = Scb->Vcb;
    const DIRECTORY_HANDLE_HOLD Handle(Ccb);
    const RESOURCE_HOLD Volume(&Vcb->Resource, ResourceShared);
    const RESOURCE_HOLD Directory(Scb->Fcb->Resource, ResourceShared);
    if (!NtfsIsVolumeMounted(Vcb)) NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);
    if (FlagOn(IrpSp->FileObject->Flags, FO_CLEANUP_COMPLETE)) NtfsRaiseStatus(IrpContext, STATUS_INVALID_PARAMETER);
    if (Scb->Fcb->LinkCount == 0) NtfsRaiseStatus(IrpContext, STATUS_DELETE_PENDING);

    POOL_BLOCK<SECURITY_SUBJECT_CONTEXT> Subject;
    if (FlagOn(Ccb->Flags, CCB_FLAG_TRAVERSE_CHECK)) {
        Subject.Reset(FsRtlAllocatePoolWithTag<SECURITY_SUBJECT_CONTEXT>(PagedPool, sizeof(SECURITY_SUBJECT_CONTEXT),
                                                                         DIRCTRL_TAG));
        SeCaptureSubjectContext(Subject.Get());
    }
    const ScopeExit ReleaseSubject([&] {
        if (Subject) SeReleaseSubjectContext(Subject.Get());
    });
    FsRtlNotifyFullChangeDirectory(Vcb->NotifySync, &Vcb->DirNotifyList, Ccb, &Scb->ScbType.Index.NormalizedName,
                                   FlagOn(IrpSp->Flags, SL_WATCH_TREE), false,
                                   IrpSp->Parameters.NotifyDirectory.CompletionFilter, Irp,
                                   Subject ? NtfsNotifyTraverseCheck : nullptr, Subject.Get());
    Subject.Release();

    if (FlagOn(Ccb->Flags, CCB_FLAG_DIR_NOTIFY)) return;
    SetFlag(Ccb->Flags, CCB_FLAG_DIR_NOTIFY);
    Vcb->NotifyCount.InterlockedIncrement();
}

NTSTATUS NtfsNotifyChangeDirectory(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, CCB* Ccb) {
    if (FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID))
        return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    RegisterWatch(IrpContext, Irp, Scb, Ccb);
    NtfsCompleteRequest(&IrpContext, nullptr, STATUS_SUCCESS);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS NtfsDispatchDirectoryControl(DEVICE_OBJECT*, IRP* Irp) {
    return NtfsRunRequest(Irp, NtfsPerformDirectoryControl, {.TopLevel = ForceTopLevel});
}

NTSTATUS NtfsPerformDirectoryControl(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IrpSp->FileObject);
    if (Open.TypeOfOpen != UserDirectoryOpen) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    switch (IrpSp->MinorFunction) {
        case IRP_MN_QUERY_DIRECTORY:
            return NtfsQueryDirectory(IrpContext, Irp, Open.Scb, Open.Ccb);
        case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
            return NtfsNotifyChangeDirectory(IrpContext, Irp, Open.Scb, Open.Ccb);
        default:
            return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
