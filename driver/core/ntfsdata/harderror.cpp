// Reporting damage. This runs on the way to a raise, under whatever the request holds, so it never waits for a file
// and settles for a poorer name rather than fail.
#include "core/ntfsdata/harderror.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/fullname.h"
#include "core/verfysup/dirty.h"

namespace {

// The name in a report, with the buffer in which it had to be put together, if any.
struct REPORTED_NAME {
    UNICODE_STRING Text = NtfsUnknownFileName;
    POOL_BLOCK<char16_t> Storage;

    bool Allocate(uint32_t Bytes) {
        Bytes = Min(Bytes, UNICODE_STRING_MAX_BYTES);
        Storage.Reset(static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, Bytes, PoolTag("NtFN"))));
        if (Storage) Text = {0, static_cast<uint16_t>(Bytes), Storage.Get()};
        return static_cast<bool>(Storage);
    }

    void Append(const UNICODE_STRING& Piece) {
        const uint16_t Bytes = Min(Piece.Length, Text.MaximumLength - Text.Length);
        RtlCopyMemory(Add2Ptr(Text.Buffer, Text.Length), Piece.Buffer, Bytes);
        Text.Length += Bytes;
    }
};

// For a file that has no link in memory, as while it is being opened: the name by which the request knows it.
void NameFromFileObject(const IO_STACK_LOCATION* IrpSp, REPORTED_NAME& Name) {
    const FILE_OBJECT* const FileObject = IrpSp->FileObject;
    const bool Create = IrpSp->MajorFunction == IRP_MJ_CREATE;
    if (FileObject == nullptr || (Create && FlagOn(IrpSp->Parameters.Create.Options, FILE_OPEN_BY_FILE_ID))) return;

    const UNICODE_STRING& Own = FileObject->FileName;
    const FILE_OBJECT* const Related = Create ? FileObject->RelatedFileObject : nullptr;
    if (Related == nullptr || Own.View().starts_with(u'\\')) {
        if (Own.Length != 0) Name.Text = Own;
        return;
    }

    constexpr UNICODE_STRING Separator = CountedString(u"\\");
    if (!Name.Allocate(Related->FileName.Length + Separator.Length + Own.Length)) return;
    Name.Append(Related->FileName);
    if (Related->FileName.View() != Separator.View()) Name.Append(Separator);
    Name.Append(Own);
}

void NameFromLinks(FCB* Fcb, REPORTED_NAME& Name) {
    bool Complete;
    const uint32_t Length = NtfsComputeFullNameLength(Fcb, &Complete);
    if (!Name.Allocate(Length)) return;
    Name.Text.Length = Name.Text.MaximumLength;
    NtfsBuildFullName(Fcb, Name.Text.Buffer, Length, Name.Text.Length);
}

void NameFile(const IO_STACK_LOCATION* IrpSp, FCB* Fcb, REPORTED_NAME& Name) {
    // The links may be read only while the file is held. Usually the request holds it already.
    if (ExAcquireResourceSharedLite(Fcb->Resource, false)) {
        ScopeExit Release([&] { ExReleaseResourceLite(Fcb->Resource); });
        if (!Fcb->LcbQueue.IsEmpty()) return NameFromLinks(Fcb, Name);
    }
    if (NtfsIsUserFile(Fcb)) return NameFromFileObject(IrpSp, Name);
    Name.Text = NtfsSystemFileName(NtfsFileNumber(Fcb));
}

void NameFileReference(const IO_STACK_LOCATION* IrpSp, VCB* Vcb, FILE_REFERENCE FileReference, REPORTED_NAME& Name) {
    // The mutex keeps the FCB from being deleted. An enumeration can meet damage while it has the mutex itself.
    const FAST_MUTEX_ENSURED Table(&Vcb->FcbTableMutex);
    if (FCB* const Fcb = NtfsLookupFcb(Vcb, FileReference)) {
        NameFile(IrpSp, Fcb, Name);
    } else {
        Name.Text = NtfsSystemFileName(NtfsFullSegmentNumber(FileReference));
    }
}

}  // namespace

void NtfsRaiseInformationalHardError(IRP_CONTEXT* IrpContext, NTSTATUS Status, const FILE_REFERENCE* FileReference,
                                     FCB* Fcb) {
    const IRP* const Irp = IrpContext->RequestIrp;
    VCB* const Vcb = IrpContext->Vcb;
    if (Irp == nullptr || Vcb == nullptr) return;

    REPORTED_NAME Name;
    if (Fcb != nullptr) {
        NameFile(IoGetCurrentIrpStackLocation(Irp), Fcb, Name);
    } else if (FileReference != nullptr) {
        NameFileReference(IoGetCurrentIrpStackLocation(Irp), Vcb, *FileReference, Name);
    } else {
        Name.Text = {Vcb->Vpb->VolumeLabelLength, Vcb->Vpb->VolumeLabelLength, Vcb->Vpb->VolumeLabel};
    }

    KTHREAD* const Thread = Irp->Tail.Overlay.Thread;
    IoRaiseInformationalHardError(Status, &Name.Text, Thread == nullptr || IoIsSystemThread(Thread) ? nullptr : Thread);
}

void NtfsMarkVolumeCorrupt(IRP_CONTEXT* IrpContext, NTSTATUS Status, const FILE_REFERENCE* FileReference, FCB* Fcb) {
    if (IrpContext->Vcb == nullptr) return;

    // The damage is what the caller must hear of. If the marking fails, the next report tries it again.
    NtfsIgnoreFailure(
        IrpContext, [&] { NtfsMarkVolumeDirty(IrpContext, IrpContext->Vcb); }, NtfsSuccessStatusFilter);
    if (Status != STATUS_SUCCESS) NtfsRaiseInformationalHardError(IrpContext, Status, FileReference, Fcb);
}
