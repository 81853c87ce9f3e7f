// Opens of the volume itself. One that shares neither writing nor deletion locks the volume, and may do so only when
// nothing is left in the cache and no other file object could change anything.
#include "requests/create/volume.h"

#include "core/ntfsdata/context.h"
#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fullname.h"
#include "core/verfysup/dismount.h"
#include "core/verfysup/verify.h"
#include "io/flush.h"
#include "logging/logsup/commit.h"
#include "ondisk/secursup/access.h"
#include "requests/create/entry.h"
#include "requests/create/handle.h"

namespace {

void AcquireVolumeFile(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    if (Fcb->PagingIoResource != nullptr) NtfsAcquireExclusivePagingIo(IrpContext, Fcb);
    NtfsAcquireExclusiveFcb(IrpContext, Fcb);
}

void ReleaseFiles(IRP_CONTEXT* IrpContext) {
    NtfsCommitRequest(IrpContext);
    NtfsReleaseRequestResources(IrpContext);
}

// Holds no file before or after: the flush takes each in turn, and the volume's own resource keeps opens out.
NTSTATUS FlushVolume(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Purge) {
    ReleaseFiles(IrpContext);
    const NTSTATUS Status = NtfsFlushVolumeStreams(IrpContext, Vcb, true, Purge, true, false);
    ReleaseFiles(IrpContext);
    return Status;
}

bool IsBusy(const CREATE_REQUEST& Create) {
    const VCB* const Vcb = Create.Vcb;
    const uint32_t Tolerated = Create.Shares(FILE_SHARE_READ) ? Vcb->ReadOnlyCloseCount.Load() : 0;
    return Vcb->CloseCount - Vcb->SystemFileCloseCount != Tolerated;
}

NTSTATUS QuiesceForLock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    VCB* const Vcb = Create.Vcb;
    if (!Create.Shares(FILE_SHARE_READ) && Vcb->CleanupCount != 0) return STATUS_SHARING_VIOLATION;

    NTSTATUS Status = FlushVolume(IrpContext, Vcb, true);
    if (NT_SUCCESS(Status) && IsBusy(Create)) {
        // Closes that other threads have in hand may be waiting for the volume.
        NtfsReleaseVcb(IrpContext, Vcb);
        ExAcquireResourceExclusiveLite(&Vcb->Resource, true);
        Status = NtfsCheckVolumeOpenable(IrpContext, Create);
        if (!NT_SUCCESS(Status)) return Status;
        Status = FlushVolume(IrpContext, Vcb, true);
    }
    if (IsBusy(Create)) return NT_SUCCESS(Status) ? STATUS_SHARING_VIOLATION : Status;

    // A program that repairs the volume needs the lock most when the volume is damaged.
    if (Status == STATUS_UNABLE_TO_DELETE_SECTION || Status == STATUS_DISK_CORRUPT_ERROR ||
        Status == STATUS_FILE_CORRUPT_ERROR) {
        NtfsClearException(IrpContext);
        return STATUS_SUCCESS;
    }
    return Status;
}

NTSTATUS OpenVolumeStream(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    const UNICODE_STRING& Name = NtfsSystemFileName(VOLUME_DASD_NUMBER);
    Create.FullName = {Name.Length, Name.Length,
                       FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Name.Length, CREATE_NAME_TAG)};
    RtlCopyMemory(Create.FullName.Buffer, Name.Buffer, Name.Length);
    Create.FullPathNameLength = Name.Length;

    FILE_OBJECT* const FileObject = Create.FileObject;
    FileObject->FileName = Create.FullName;
    ClearFlag(FileObject->Flags, FO_CACHE_SUPPORTED);
    SetFlag(FileObject->Flags, FO_NO_INTERMEDIATE_BUFFERING);

    Create.CcbFlags = CCB_FLAG_WHOLE_FILE_OPEN;
    return NtfsOpenAttribute(IrpContext, Create, NtfsShareModificationFor(Create.Fcb), UserVolumeOpen);
}

bool Locks(const CREATE_REQUEST& Create) { return !Create.Shares(FILE_SHARE_WRITE | FILE_SHARE_DELETE); }

NTSTATUS OpenVolume(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    VCB* const Vcb = Create.Vcb;
    NTSTATUS Status = NtfsCheckVolumeOpenable(IrpContext, Create);
    if (!NT_SUCCESS(Status)) return Status;
    if (!NtfsVerifyVolumeForCreate(IrpContext, Create)) NtfsRaiseStatus(IrpContext, STATUS_WRONG_VOLUME);

    Create.Scb = Vcb->VolumeDasdScb;
    Create.Fcb = Create.Scb->Fcb;
    AcquireVolumeFile(IrpContext, Create.Fcb);
    NtfsCheckOpenAccess(IrpContext, Create.Fcb, nullptr, Create.Irp, Create.DesiredAccess(), false);

    if (Locks(Create) || FlagOn(Create.GrantedAccess(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
        Status = Locks(Create) ? QuiesceForLock(IrpContext, Create) : FlushVolume(IrpContext, Vcb, false);
        if (!NT_SUCCESS(Status)) return Status;
        AcquireVolumeFile(IrpContext, Create.Fcb);
    }
    return OpenVolumeStream(IrpContext, Create);
}

void FinishVolumeOpen(CREATE_REQUEST& Create) {
    if (Locks(Create)) {
        SetFlag(Create.Vcb->VcbState, VCB_STATE_LOCKED);
        Create.Vcb->VolumeLockFileObject = Create.FileObject;
    }

    // A volume's file object has no name, so the one that the driver reports is the CCB's own.
    SetFlag(Create.Ccb->Flags, CCB_FLAG_FREE_FULL_NAME);
    Create.FileObject->FileName = {};
    ExFreePool(Create.OriginalName.Buffer);
    Create.Irp->IoStatus.Information = FILE_OPENED;
}

}  // namespace

NTSTATUS NtfsCheckVolumeOpenable(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    VCB* const Vcb = Create.Vcb;
    if (!FlagOn(Vcb->VcbState, VCB_STATE_LOCKED | VCB_STATE_DISMOUNTED)) return STATUS_SUCCESS;

    Create.VolumeMayGo = FlagOn(Vcb->VcbState, VCB_STATE_DISMOUNTED);
    if (Create.VolumeMayGo && !ExIsResourceAcquiredExclusiveLite(&Vcb->Resource)) {
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);
        NtfsReleaseVcb(IrpContext, Vcb);
        ExAcquireResourceExclusiveLite(&Vcb->Resource, true);
    }
    return STATUS_ACCESS_DENIED;
}

bool NtfsVerifyVolumeForCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create) {
    VCB* const Vcb = Create.Vcb;
    if (NtfsCheckVerifyVolume(IrpContext, Vcb)) return true;
    if (!ExIsResourceAcquiredExclusiveLite(&Vcb->Resource))
        NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE);

    if (NtfsVerifySameVolume(IrpContext, Vcb)) {
        ClearFlag(Vcb->Vpb->RealDevice->Flags, DO_VERIFY_VOLUME);
        return true;
    }
    Create.VolumeMayGo = true;
    NtfsDismountVcb(IrpContext, Vcb, true);
    NtfsClearException(IrpContext);  // its last writes were bound to fail
    return false;
}

void NtfsReleaseVolumeAfterCreate(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create) {
    if (Create.VolumeMayGo) {
        NtfsReleaseVcbAndTryDelete(IrpContext, Create.Vcb, IRP_MJ_CREATE);
    } else {
        ExReleaseResourceLite(&Create.Vcb->Resource);
    }
}

NTSTATUS NtfsPerformVolumeOpen(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    CREATE_REQUEST Create(Irp, nullptr);
    if (!Create.OnlyOpens()) return NtfsFinishRequest(IrpContext, Irp, STATUS_ACCESS_DENIED);
    if (Create.HasOption(FILE_DIRECTORY_FILE)) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    NtfsAcquireExclusiveVcb(IrpContext, Create.Vcb);
    NTSTATUS Status = STATUS_SUCCESS;
    TryFinally(
        [&] {
            Status = OpenVolume(IrpContext, Create);
            NtfsRaiseIfRollbackNeeded(IrpContext, Status);
            if (NT_SUCCESS(Status)) Status = NtfsReserveFilterOplock(Create);
        },
        [&](bool Abnormal) {
            if (Abnormal || !NT_SUCCESS(Status)) {
                NtfsUndoFailedOpen(IrpContext, Create);
                NtfsRestoreCreateRequest(Create);
            } else {
                FinishVolumeOpen(Create);
            }
            NtfsReleaseVolumeAfterCreate(IrpContext, Create);
        });
    return NtfsFinishRequest(IrpContext, Irp, Status);
}
