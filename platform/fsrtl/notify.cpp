// Change notification. A watch lasts from its handle's first request to its cleanup, and collects the changes that
// happen between requests. No change is lost silently: when one cannot be kept, the next request is told to list the
// directory again.
#include <algorithm>
#include <mutex>
#include <new>

#include "fsrtl/names.h"
#include "fsrtl/pending.h"
#include "platform/fsrtl.h"
#include "platform/security.h"

// Guards the volume's watches. It is recursive because the traverse callback re-enters the file system.
struct NOTIFY_SYNC {
    std::recursive_mutex Mutex;
};

struct NOTIFY_WATCH {
    LIST_ENTRY Links;
    void* HandleContext;
    void* DirectoryContext;
    const UNICODE_STRING* DirectoryName;
    NOTIFY_TRAVERSE_ROUTINE TraverseCallback;
    SECURITY_SUBJECT_CONTEXT* SubjectContext;
    uint32_t Filter;
    bool WatchTree;
    IRP_LIST Irps;

    // The changes not yet delivered, as the chain of records that the caller will get.
    bool Overflowed;
    uint8_t* Records;
    uint32_t Length;
    uint32_t LastRecord;
    uint32_t Capacity;
    uint32_t Limit;  // the size of the first request's buffer
};
static_assert(offsetof(NOTIFY_WATCH, Links) == 0);

namespace {

constexpr uint32_t NOTIFY_TAG = PoolTag("FSnt");
constexpr uint32_t RECORD_HEADER_BYTES = offsetof(FILE_NOTIFY_INFORMATION, FileName);
constexpr uint32_t RECORD_ALIGNMENT = sizeof(uint32_t);

// A changed name, relative to a watched directory.
struct RELATIVE_NAME {
    std::u16string_view Directories;
    std::u16string_view Name;
    std::u16string_view Stream;

    std::array<std::u16string_view, 5> Pieces() const {
        return {Directories, Directories.empty() ? u"" : u"\\", Name, Stream.empty() ? u"" : u":", Stream};
    }
};

void FreeSubjectContext(SECURITY_SUBJECT_CONTEXT* Subject) {
    if (Subject == nullptr) return;
    SeReleaseSubjectContext(Subject);
    ExFreePool(Subject);
}

NOTIFY_WATCH* FindWatch(NOTIFY_LIST* List, const void* HandleContext) {
    for (NOTIFY_WATCH* Watch : *List) {
        if (Watch->HandleContext == HandleContext) return Watch;
    }
    return nullptr;
}

// ---- Collecting

bool MakeRoom(NOTIFY_WATCH* Watch, uint64_t Bytes) {
    if (Bytes <= Watch->Capacity) return true;
    if (Bytes > Watch->Limit) return false;
    const auto Capacity = static_cast<uint32_t>(Min(Bytes * 2, Watch->Limit));
    auto* Grown = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, Capacity, NOTIFY_TAG));
    if (Grown == nullptr) return false;
    RtlCopyMemory(Grown, Watch->Records, Watch->Length);
    ExFreePool(std::exchange(Watch->Records, Grown));
    Watch->Capacity = Capacity;
    return true;
}

void RecordChange(NOTIFY_WATCH* Watch, uint32_t Action, const RELATIVE_NAME& Name) {
    uint32_t NameBytes = 0;
    for (const std::u16string_view Piece : Name.Pieces()) NameBytes += Piece.size() * sizeof(char16_t);
    const uint64_t Start = AlignUp(uint64_t{Watch->Length}, RECORD_ALIGNMENT);
    const uint64_t End = Start + RECORD_HEADER_BYTES + NameBytes;
    if (Watch->Overflowed || !MakeRoom(Watch, End)) {
        Watch->Overflowed = true;
        return;
    }

    // A short record is smaller than its type, so the fields are reached by offset.
    const auto Field = [&](uint64_t Record, size_t Offset) { return Watch->Records + Record + Offset; };
    RtlZeroMemory(Watch->Records + Watch->Length, End - Watch->Length);
    if (Watch->Length != 0) {
        WriteUnaligned<uint32_t>(Field(Watch->LastRecord, offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset)),
                                 Start - Watch->LastRecord);
    }
    WriteUnaligned(Field(Start, offsetof(FILE_NOTIFY_INFORMATION, Action)), Action);
    WriteUnaligned(Field(Start, offsetof(FILE_NOTIFY_INFORMATION, FileNameLength)), NameBytes);
    auto* Text = Add2Ptr<char16_t>(Field(Start, 0), RECORD_HEADER_BYTES);
    for (const std::u16string_view Piece : Name.Pieces()) Text = std::ranges::copy(Piece, Text).out;
    Watch->LastRecord = static_cast<uint32_t>(Start);
    Watch->Length = static_cast<uint32_t>(End);
}

// The root becomes the empty string, so that every directory is continued by a backslash.
std::u16string_view WithoutFinalBackslash(std::u16string_view Path) {
    if (Path.ends_with(u'\\')) Path.remove_suffix(1);
    return Path;
}

// The directories between the watched one and Parent; nothing when the watch does not cover Parent.
std::optional<std::u16string_view> PathBelowWatch(const NOTIFY_WATCH* Watch, std::u16string_view Parent) {
    if (Watch->DirectoryName->Length == 0) return std::nullopt;
    const std::u16string_view Watched = WithoutFinalBackslash(Watch->DirectoryName->View());
    if (Parent.size() > Watched.size() && (!Watch->WatchTree || Parent[Watched.size()] != u'\\')) return std::nullopt;
    if (!NamesEqualIgnoringCase(Parent.substr(0, Watched.size()), Watched)) return std::nullopt;
    return Parent.substr(Min(Watched.size() + 1, Parent.size()));
}

// ---- Delivering

void* CallerBuffer(const IRP* Irp) {
    if (Irp->AssociatedIrp.SystemBuffer != nullptr) return Irp->AssociatedIrp.SystemBuffer;
    return Irp->MdlAddress != nullptr ? MmGetSystemAddressForMdl(Irp->MdlAddress) : Irp->UserBuffer;
}

bool HasChanges(const NOTIFY_WATCH* Watch) { return Watch->Overflowed || Watch->Length != 0; }

void Deliver(NOTIFY_WATCH* Watch, IRP* Irp, COMPLETION_BATCH& Completions) {
    const uint32_t Length = std::exchange(Watch->Length, 0);
    void* const Buffer = CallerBuffer(Irp);
    if (std::exchange(Watch->Overflowed, false) ||
        Length > IoGetCurrentIrpStackLocation(Irp)->Parameters.NotifyDirectory.Length ||
        !MmIsRangeAccessible(Buffer, Length)) {
        Completions.Add(Irp, STATUS_NOTIFY_ENUM_DIR);
        return;
    }
    RtlCopyMemory(Buffer, Watch->Records, Length);
    Completions.Add(Irp, STATUS_SUCCESS, Length);
}

void DeliverToOldestRequest(NOTIFY_WATCH* Watch, COMPLETION_BATCH& Completions) {
    for (IRP* Irp : Watch->Irps) {
        if (ClaimIrp(Irp)) return Deliver(Watch, Irp, Completions);
    }
}

void CompleteAllRequests(NOTIFY_WATCH* Watch, NTSTATUS Status, COMPLETION_BATCH& Completions) {
    for (IRP* Irp : Watch->Irps) {
        if (ClaimIrp(Irp)) Completions.Add(Irp, Status);
    }
}

// The watch may be gone, but the IRP's file object keeps the volume and its NOTIFY_SYNC.
void CancelRequest(DEVICE_OBJECT*, IRP* Irp) {
    auto* Sync = BeginCancel<NOTIFY_SYNC>(Irp);
    COMPLETION_BATCH Completions;
    const std::lock_guard Hold(Sync->Mutex);
    if (IsQueued(Irp)) IRP_LIST::Remove(Irp);
    Completions.Add(Irp, STATUS_CANCELLED);
}

// Watch is null when the handle has been cleaned up.
void ServeRequest(NOTIFY_SYNC* Sync, NOTIFY_WATCH* Watch, IRP* Irp, COMPLETION_BATCH& Completions) {
    IoMarkIrpPending(Irp);
    if (Watch == nullptr) {
        Completions.Add(Irp, STATUS_NOTIFY_CLEANUP);
    } else if (HasChanges(Watch) && Watch->Irps.IsEmpty()) {
        Deliver(Watch, Irp, Completions);
    } else if (!KeepIrp(Watch->Irps, Irp, CancelRequest, Sync)) {
        Completions.Add(Irp, STATUS_CANCELLED);
    }
}

// The mark may be taken off the directory again, so the watches stay. The file system refuses requests meanwhile.
void ReportDirectoryDeleted(NOTIFY_LIST* List, const void* DirectoryContext, COMPLETION_BATCH& Completions) {
    for (NOTIFY_WATCH* Watch : *List) {
        if (Watch->DirectoryContext == DirectoryContext) CompleteAllRequests(Watch, STATUS_DELETE_PENDING, Completions);
    }
}

}  // namespace

void FsRtlNotifyInitializeSync(NOTIFY_SYNC** NotifySync) {
    *NotifySync = new (FsRtlAllocatePoolWithTag(NonPagedPool, sizeof(NOTIFY_SYNC), NOTIFY_TAG)) NOTIFY_SYNC;
}

void FsRtlNotifyUninitializeSync(NOTIFY_SYNC** NotifySync) {
    if (*NotifySync == nullptr) return;
    (*NotifySync)->~NOTIFY_SYNC();
    ExFreePool(std::exchange(*NotifySync, nullptr));
}

void FsRtlNotifyAcquireSync(NOTIFY_SYNC* NotifySync) { NotifySync->Mutex.lock(); }
void FsRtlNotifyReleaseSync(NOTIFY_SYNC* NotifySync) { NotifySync->Mutex.unlock(); }

void FsRtlNotifyFullChangeDirectory(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, void* FsContext,
                                    const UNICODE_STRING* FullDirectoryName, bool WatchTree, bool IgnoreBuffer,
                                    uint32_t CompletionFilter, IRP* NotifyIrp, NOTIFY_TRAVERSE_ROUTINE TraverseCallback,
                                    SECURITY_SUBJECT_CONTEXT* SubjectContext) {
    COMPLETION_BATCH Completions;
    const std::lock_guard Hold(NotifySync->Mutex);
    if (NotifyIrp == nullptr) return ReportDirectoryDeleted(NotifyList, FsContext, Completions);

    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(NotifyIrp);
    NOTIFY_WATCH* Watch = FindWatch(NotifyList, FsContext);
    if (Watch == nullptr && !FlagOn(IrpSp->FileObject->Flags, FO_CLEANUP_COMPLETE)) {
        Watch = new (FsRtlAllocatePoolWithTag(PagedPool, sizeof(NOTIFY_WATCH), NOTIFY_TAG)) NOTIFY_WATCH{
            .HandleContext = FsContext,
            .DirectoryContext = IrpSp->FileObject->FsContext,
            .DirectoryName = FullDirectoryName,
            .TraverseCallback = TraverseCallback,
            .SubjectContext = std::exchange(SubjectContext, nullptr),
            .Filter = CompletionFilter,
            .WatchTree = WatchTree,
            .Limit = IgnoreBuffer ? 0 : IrpSp->Parameters.NotifyDirectory.Length,
        };
        Watch->Irps.Initialize();
        NotifyList->InsertTail(Watch);
    }
    FreeSubjectContext(SubjectContext);
    ServeRequest(NotifySync, Watch, NotifyIrp, Completions);
}

void FsRtlNotifyFullReportChange(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, const UNICODE_STRING& FullTargetName,
                                 uint16_t TargetNameOffset, const UNICODE_STRING* StreamName,
                                 const UNICODE_STRING* NormalizedParentName, uint32_t FilterMatch, uint32_t Action,
                                 void* TargetContext) {
    const std::u16string_view Target = FullTargetName.View();
    const size_t NameStart = TargetNameOffset / sizeof(char16_t);
    // The root is in no directory, so nobody watches it change.
    if (NameStart >= Target.size() || Target == u"\\") return;

    COMPLETION_BATCH Completions;
    const std::lock_guard Hold(NotifySync->Mutex);
    const bool Normalized = NormalizedParentName != nullptr && NormalizedParentName->Length != 0;
    const std::u16string_view Parent =
        WithoutFinalBackslash(Normalized ? NormalizedParentName->View() : Target.substr(0, NameStart));

    for (NOTIFY_WATCH* Watch : *NotifyList) {
        if (!FlagOn(Watch->Filter, FilterMatch)) continue;
        const std::optional<std::u16string_view> Directories = PathBelowWatch(Watch, Parent);
        if (!Directories) continue;
        if (!Directories->empty() && Watch->TraverseCallback != nullptr &&
            !Watch->TraverseCallback(Watch->HandleContext, TargetContext, Watch->SubjectContext)) {
            continue;
        }
        RecordChange(Watch, Action,
                     {*Directories, Target.substr(NameStart), StreamName != nullptr ? StreamName->View() : u""});
        // The new name follows at once, and the two belong in one answer.
        if (Action != FILE_ACTION_RENAMED_OLD_NAME) DeliverToOldestRequest(Watch, Completions);
    }
}

void FsRtlNotifyCleanup(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, void* FsContext) {
    COMPLETION_BATCH Completions;
    const std::lock_guard Hold(NotifySync->Mutex);
    NOTIFY_WATCH* Watch = FindWatch(NotifyList, FsContext);
    if (Watch == nullptr) return;
    CompleteAllRequests(Watch, STATUS_NOTIFY_CLEANUP, Completions);
    NOTIFY_LIST::Remove(Watch);
    FreeSubjectContext(Watch->SubjectContext);
    ExFreePool(Watch->Records);
    ExFreePool(Watch);
}
