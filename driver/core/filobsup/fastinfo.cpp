// Fast queries. They answer from the records alone, and leave to an IRP whatever would need the disk.
#include "core/filobsup/fastinfo.h"

#include "io/cachesup/eofadvance.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/layout/attribute.h"

namespace {

// The stored attribute bits that callers are shown.
constexpr uint32_t REPORTED_ATTRIBUTES = 0x7EB7;

// The mask covers a field of several bits, and any of them set means that the stream is
// compressed.
bool IsCompressed(const SCB* Scb) { return FlagOn(Scb->AttributeFlags, ATTRIBUTE_FLAG_COMPRESSION_MASK); }

// Without a CCB the answer is no, so such callers get the view of the whole file.
bool IsStreamHandle(const CCB* Ccb) { return Ccb != nullptr && !FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN); }

// A named stream is no directory even if its file is one, and has a compression state of its own.
uint32_t ReportedAttributes(const SCB* Scb, bool NamedStream) {
    uint32_t Attributes = Scb->Fcb->Info.FileAttributes & REPORTED_ATTRIBUTES;
    // The stored bit is not relied on: it is set or cleared according to the file and the kind of
    // handle.
    AssignFlag(Attributes, FILE_ATTRIBUTE_DIRECTORY, !NamedStream && NtfsIsDirectory(Scb->Fcb));
    if (NamedStream) AssignFlag(Attributes, FILE_ATTRIBUTE_COMPRESSED, IsCompressed(Scb));
    // REPORTED_ATTRIBUTES leaves out the temporary bit, so it can come only from the state of the
    // open stream.
    if (FlagOn(Scb->ScbState, SCB_STATE_TEMPORARY)) SetFlag(Attributes, FILE_ATTRIBUTE_TEMPORARY);
    // FILE_ATTRIBUTE_NORMAL is how Windows says that no other attribute is set; a plain 0 is not
    // reported.
    return Attributes != 0 ? Attributes : FILE_ATTRIBUTE_NORMAL;
}

template <class INFORMATION>
void FillTimesAndAttributes(const SCB* Scb, bool NamedStream, INFORMATION* Buffer) {
    const FCB* const Fcb = Scb->Fcb;
    // Clears the whole structure, including fields that are not filled below, so callers must
    // store their sizes after this call and not before.
    RtlZeroMemory(Buffer, sizeof(INFORMATION));

    // Another query may be stamping the times.
    const FAST_MUTEX_HOLD Info(Fcb->FcbMutex);
    Buffer->CreationTime = Fcb->Info.CreationTime;
    // Reads note their time here and not in Info, so this is the fresher value.
    Buffer->LastAccessTime = Fcb->CurrentLastAccess;
    Buffer->LastWriteTime = Fcb->Info.LastModificationTime;
    Buffer->ChangeTime = Fcb->Info.LastChangeTime;
    Buffer->FileAttributes = ReportedAttributes(Scb, NamedStream);
}

// Opens of other kinds, such as one of the volume itself, go round as an IRP.
bool IsQueryable(const DECODED_OPEN& Open) {
    return Open.TypeOfOpen == UserFileOpen || Open.TypeOfOpen == UserDirectoryOpen || Open.TypeOfOpen == StreamFileOpen;
}

// Runs Fill() with the file held, unless the answer is not to be had from memory.
template <class FILL>
bool AnswerQuery(const DECODED_OPEN& Open, bool Wait, bool NeedsSizes, uint32_t Length, IO_STATUS_BLOCK* IoStatus,
                 FILL Fill) {
    // Normal kernel APCs must be off while an ERESOURCE is held. Declared before Release, the
    // region outlasts the resource.
    const CRITICAL_REGION Region;
    // The type is tested first, so Fcb is used only for opens that have passed. With Wait false a
    // contended file gives false at once.
    if (!IsQueryable(Open) || !ExAcquireResourceSharedLite(Open.Fcb->Resource, Wait)) return false;
    ScopeExit Release([&] { ExReleaseResourceLite(Open.Fcb->Resource); });

    // These states are tested only once the file is held. All the refusals come before Fill, so a
    // false return leaves the caller's buffer and status as they were.
    if (FlagOn(Open.Fcb->FcbState, FCB_STATE_FILE_DELETED) || FlagOn(Open.Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED) ||
        !NtfsIsVolumeMounted(Open.Vcb)) {
        return false;
    }
    // Until the header is initialised the sizes in the SCB mean nothing, and loading them may need
    // the disk. An index is let through without that flag.
    if (NeedsSizes && !NtfsIsIndexScb(Open.Scb) && !FlagOn(Open.Scb->ScbState, SCB_STATE_HEADER_INITIALIZED))
        return false;

    Fill();
    *IoStatus = {STATUS_SUCCESS, Length};
    return true;
}

}  // namespace

// Takes the file's mutex inside, and a fast mutex cannot be taken twice by one thread, so the
// caller must not hold it.
void NtfsFillBasicInfo(const SCB* Scb, const CCB* Ccb, FILE_BASIC_INFORMATION* Buffer) {
    FillTimesAndAttributes(Scb, IsStreamHandle(Ccb), Buffer);
}

void NtfsFillStandardInfo(const SCB* Scb, const CCB* Ccb, FILE_STANDARD_INFORMATION* Buffer) {
    const FCB* const Fcb = Scb->Fcb;
    // Zeroing also settles Directory for a stream handle, which returns before that field is set.
    RtlZeroMemory(Buffer, sizeof(*Buffer));
    Buffer->AllocationSize = Scb->TotalAllocated;
    Buffer->EndOfFile = Scb->Header.FileSize;
    Buffer->NumberOfLinks = Fcb->LinkCount;

    if (IsStreamHandle(Ccb)) {
        // A handle on one stream reports the deletion of that stream, not of the file.
        Buffer->DeletePending = FlagOn(Scb->ScbState, SCB_STATE_DELETE_ON_CLOSE);
        return;
    }
    // For the whole file, deletion is pending when no link is left or when the link that this
    // handle came through is marked. With two links, deleting the other one does not count.
    // Without a CCB the answer is false.
    Buffer->DeletePending =
        Ccb != nullptr && (Fcb->LinkCount == 0 || (Ccb->Lcb != nullptr && LcbLinkIsDeleted(Ccb->Lcb)));
    // The mutex is taken this late because only the directory test needs it.
    const FAST_MUTEX_HOLD Info(Fcb->FcbMutex);
    Buffer->Directory = NtfsIsDirectory(Fcb);
}

void NtfsFillNetworkOpenInfo(const SCB* Scb, FILE_NETWORK_OPEN_INFORMATION* Buffer) {
    // There is no CCB here, so the stream itself tells which view applies. A directory's index
    // stands for the directory; an index of any other file counts as a named stream. Both sizes
    // stay 0.
    if (NtfsIsIndexScb(Scb)) return FillTimesAndAttributes(Scb, !NtfsIsDirectory(Scb->Fcb), Buffer);

    // Has to come first, because it zeroes the buffer that the sizes go into.
    FillTimesAndAttributes(Scb, !FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA), Buffer);
    Buffer->AllocationSize = Scb->TotalAllocated;
    Buffer->EndOfFile = Scb->Header.FileSize;
}

bool NtfsFastIoCheckIfPossible(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool, uint32_t LockKey,
                               bool CheckForReadOperation, IO_STATUS_BLOCK*, DEVICE_OBJECT*) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    // Directories and other streams have no fast transfers, and the lock fields below belong to
    // data streams.
    if (Open.TypeOfOpen != UserFileOpen || !NtfsIsDataScb(Open.Scb)) return false;

    // A null pointer means that the stream has no lock structure, so no byte range can stand in
    // the way.
    if (FILE_LOCK* const FileLock = Open.Scb->ScbType.Data.FileLock.Acquire()) {
        const auto Check = CheckForReadOperation ? FsRtlFastCheckLockForRead : FsRtlFastCheckLockForWrite;
        if (!Check(FileLock, FileOffset, NtfsUlongToLargeInteger(Length), LockKey, FileObject, PsGetCurrentProcess()))
            return false;
    }
    // Reads and writes to uncompressed streams need no new space. The locks were checked before
    // this, so a write that they refuse reserves nothing.
    if (CheckForReadOperation || !IsCompressed(Open.Scb) || Open.Scb->CompressionUnit == 0) return true;
    return NtfsReserveCompressionUnits(nullptr, Open.Scb, FileOffset, Length);
}

bool NtfsDispatchFastIoQueryBasicInfo(FILE_OBJECT* FileObject, bool Wait, FILE_BASIC_INFORMATION* Buffer,
                                      IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT*) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    // Basic information holds no sizes, so it can be answered even before the stream's header is
    // initialised.
    return AnswerQuery(Open, Wait, false, sizeof(*Buffer), IoStatus,
                       [&] { NtfsFillBasicInfo(Open.Scb, Open.Ccb, Buffer); });
}

bool NtfsDispatchFastIoQueryStandardInfo(FILE_OBJECT* FileObject, bool Wait, FILE_STANDARD_INFORMATION* Buffer,
                                         IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT*) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    // AnswerQuery tests this too, but the SCB is used here before it is called.
    if (!IsQueryable(Open)) return false;
    const auto Answer = [&] {
        return AnswerQuery(Open, Wait, true, sizeof(*Buffer), IoStatus,
                           [&] { NtfsFillStandardInfo(Open.Scb, Open.Ccb, Buffer); });
    };

    // The paging resource is taken before the file's own, which AnswerQuery acquires; code that
    // takes both has to keep to that order.
    ERESOURCE* const PagingIoResource = Open.Scb->Header.PagingIoResource;
    // Without a paging resource the wait for an extending write is skipped.
    if (PagingIoResource == nullptr) return Answer();

    // A write that is extending the file may yet fail, and its sizes must not be reported.
    const CRITICAL_REGION Region;
    const RESOURCE_HOLD Paging(PagingIoResource, ResourceShared);
    const EOF_ADVANCE_GUARD Advance(Open.Scb);
    return Answer();
}

bool NtfsDispatchFastIoQueryNetworkOpenInfo(FILE_OBJECT* FileObject, bool Wait, FILE_NETWORK_OPEN_INFORMATION* Buffer,
                                            IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT*) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    // Sizes are part of this answer, so a data stream with an uninitialised header is refused.
    return AnswerQuery(Open, Wait, true, sizeof(*Buffer), IoStatus, [&] { NtfsFillNetworkOpenInfo(Open.Scb, Buffer); });
}
