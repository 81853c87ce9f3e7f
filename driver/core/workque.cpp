// Posting requests. A request that waits for a worker holds no resource and has no transaction, and a volume's
// overflow queue is never left with entries but no worker.
#include "core/workque.h"

#include "core/fspdisp.h"
#include "core/ntfsdata/context.h"
#include "io/deviosup/userbuffer.h"

namespace {

constexpr uint32_t MAX_WORKERS_PER_VOLUME = 3;

bool FillsCallersBuffer(uint32_t FsControlCode) {
    return FsControlCode == FSCTL_GET_VOLUME_BITMAP || FsControlCode == FSCTL_GET_RETRIEVAL_POINTERS;
}

// A worker is not in the caller's process, and so can reach the caller's buffer only through an MDL.
void LockBufferForWorker(IRP_CONTEXT* IrpContext, IRP* Irp) {
    const auto& Parameters = IoGetCurrentIrpStackLocation(Irp)->Parameters;
    const auto Lock = [&](LOCK_OPERATION Operation, uint32_t Length) {
        NtfsLockUserBuffer(IrpContext, Irp, Operation, Length);
    };

    switch (IrpContext->MajorFunction) {
        case IRP_MJ_READ:
            ClearFlag(IrpContext->MinorFunction, IRP_MN_DPC);
            if (!FlagOn(IrpContext->MinorFunction, IRP_MN_MDL)) Lock(IoWriteAccess, Parameters.Read.Length);
            break;
        case IRP_MJ_WRITE:
            ClearFlag(IrpContext->MinorFunction, IRP_MN_DPC);
            if (!FlagOn(IrpContext->MinorFunction, IRP_MN_MDL)) Lock(IoReadAccess, Parameters.Write.Length);
            break;
        case IRP_MJ_DIRECTORY_CONTROL:
            if (IrpContext->MinorFunction == IRP_MN_QUERY_DIRECTORY)
                Lock(IoWriteAccess, Parameters.QueryDirectory.Length);
            break;
        case IRP_MJ_QUERY_EA:
            Lock(IoWriteAccess, Parameters.QueryEa.Length);
            break;
        case IRP_MJ_SET_EA:
            Lock(IoReadAccess, Parameters.SetEa.Length);
            break;
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            if (IrpContext->MinorFunction == IRP_MN_USER_FS_REQUEST &&
                FillsCallersBuffer(Parameters.FileSystemControl.FsControlCode)) {
                Lock(IoWriteAccess, Parameters.FileSystemControl.OutputBufferLength);
            }
            break;
        default:
            break;
    }
}

// False when the volume has all its workers, and the request has been left for one of them.
bool ClaimWorker(VOLUME_DEVICE_OBJECT* Device, IRP_CONTEXT* IrpContext) {
    const SPIN_LOCK_HOLD Lock(&Device->OverflowQueueSpinLock);
    if (Device->PostedRequestCount < MAX_WORKERS_PER_VOLUME) {
        ++Device->PostedRequestCount;
        return true;
    }
    Device->OverflowQueue.InsertTail(IrpContext);
    ++Device->OverflowQueueCount;
    return false;
}

}  // namespace

void NtfsPrePostRequest(void* Context, IRP* Irp) {
    auto* const IrpContext = static_cast<IRP_CONTEXT*>(Context);
    NtfsReleaseRequestResources(IrpContext);

    IrpContext->RequestIrp = Irp;
    if (Irp != nullptr) {
        LockBufferForWorker(IrpContext, Irp);
        IoMarkIrpPending(Irp);
    }
    NtfsDetachFromThread(IrpContext);
}

NTSTATUS NtfsPostRequest(IRP_CONTEXT* IrpContext, IRP* Irp) {
    NtfsPrePostRequest(IrpContext, Irp);
    NtfsAddToWorkQueue(IrpContext, Irp);
    return STATUS_PENDING;
}

VOLUME_DEVICE_OBJECT* NtfsPostingDevice(IRP* Irp) {
    if (Irp == nullptr) return nullptr;
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    return IrpSp->FileObject != nullptr ? NtfsVolumeDevice(IrpSp->DeviceObject) : nullptr;
}

void NtfsAddToWorkQueue(IRP_CONTEXT* IrpContext, IRP* Irp) {
    VOLUME_DEVICE_OBJECT* Device = NtfsPostingDevice(Irp);
    if (Device != nullptr && !ClaimWorker(Device, IrpContext)) return;

    // The volume can be deleted before the worker is done with its device, so the worker gets a reference.
    if (Irp == nullptr) Device = NtfsVolumeDevice(IrpContext->Vcb);
    if (Device != nullptr) ObReferenceObject(&Device->DeviceObject);

    ExInitializeWorkItem(&IrpContext->WorkItem, NtfsProcessPostedRequests, IrpContext);
    ExQueueWorkItem(&IrpContext->WorkItem, CriticalWorkQueue);
}

IRP_CONTEXT* NtfsTakeOverflowRequest(VOLUME_DEVICE_OBJECT* Device) {
    const SPIN_LOCK_HOLD Lock(&Device->OverflowQueueSpinLock);
    IRP_CONTEXT* const Next = Device->OverflowQueue.RemoveHead();
    --(Next != nullptr ? Device->OverflowQueueCount : Device->PostedRequestCount);
    return Next;
}

void NtfsOplockComplete(void* Context, IRP* Irp) {
    auto* const IrpContext = static_cast<IRP_CONTEXT*>(Context);
    if (Irp->IoStatus.Status == STATUS_SUCCESS) {
        NtfsAddToWorkQueue(IrpContext, Irp);
    } else {
        NtfsFinishRequest(IrpContext, Irp, Irp->IoStatus.Status);
    }
}
