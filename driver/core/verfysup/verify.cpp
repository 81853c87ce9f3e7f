// Verifying a removable medium. What is read here may come from any medium at all, and nothing in it is trusted.
// Every request is waited for to its end, because its event lies on the sender's stack.
#include "core/verfysup/verify.h"

#include "core/ntfsdata/exception.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/boot.h"

namespace {

constexpr uint32_t VERIFY_POOL_TAG = PoolTag("NtfV");

// Sends an IRP whose next stack location is filled in, waits for it, and frees it.
NTSTATUS SendAndFree(DEVICE_OBJECT* DeviceObject, IRP* Irp) {
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    IoSetCompletionRoutine(Irp, NtfsVerifyReadCompletionRoutine, &Done, true, true, true);
    IoCallDriver(DeviceObject, Irp);
    KeWaitForSingleObject(&Done);

    const NTSTATUS Status = Irp->IoStatus.Status;
    if (Irp->MdlAddress != nullptr) IoReleaseMdlChain(std::exchange(Irp->MdlAddress, nullptr));
    IoFreeIrp(Irp);
    return Status;
}

IRP* BuildVerifyOverrideIrp(IRP_CONTEXT* IrpContext, uint8_t MajorFunction, DEVICE_OBJECT* DeviceObject, void* Buffer,
                            uint32_t Length, int64_t Offset) {
    IRP* const Irp = IoBuildAsynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, Offset, nullptr);
    if (Irp == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    SetFlag(IoGetNextIrpStackLocation(Irp)->Flags, SL_OVERRIDE_VERIFY_VOLUME);
    return Irp;
}

bool IsSameBootSector(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    const POOL_BLOCK<PACKED_BOOT_SECTOR> Boot(NonPagedPool, AlignUp(Vcb->BytesPerSector, PAGE_SIZE), VERIFY_POOL_TAG);
    NtfsReadDiskSync(IrpContext, Vcb, Boot.Get(), 0, Vcb->BytesPerSector);
    return Boot->SerialNumber == Vcb->VolumeSerialNumber && Boot->MftStartLcn == Vcb->MftStartLcn &&
           Boot->Mft2StartLcn == Vcb->Mft2StartLcn && Boot->NumberSectors == Vcb->NumberSectors;
}

// The times open the value of the record's first attribute.
bool HasVolumeTimes(const VCB* Vcb, const FILE_RECORD_HEADER* Record) {
    const int64_t Times[] = {Vcb->VolumeCreationTime, Vcb->VolumeLastModificationTime, Vcb->VolumeLastChangeTime,
                             Vcb->VolumeLastAccessTime};

    const uint32_t AttributeOffset = Record->FirstAttributeOffset;
    if (AttributeOffset + SIZEOF_RESIDENT_ATTRIBUTE_HEADER > Vcb->BytesPerFileRecordSegment) return false;

    const uint32_t ValueOffset =
        AttributeOffset + ReadUnaligned<uint16_t>(Add2Ptr(
                              Record, AttributeOffset + offsetof(ATTRIBUTE_RECORD_HEADER, Form.Resident.ValueOffset)));
    return ValueOffset + sizeof(Times) <= Vcb->BytesPerFileRecordSegment &&
           RtlEqualMemory(Add2Ptr(Record, ValueOffset), Times, sizeof(Times));
}

bool IsSameVolumeFile(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    // A file record may be smaller than a sector.
    const int64_t Offset =
        BytesFromClusters(Vcb, Vcb->MftStartLcn) + VOLUME_DASD_NUMBER * Vcb->BytesPerFileRecordSegment;
    const int64_t Start = AlignDown(Offset, Vcb->BytesPerSector);
    const uint32_t Length = AlignUp(Vcb->BytesPerFileRecordSegment, Vcb->BytesPerSector);

    const POOL_BLOCK<> Sectors(NonPagedPoolCacheAligned, AlignUp(Length, PAGE_SIZE), VERIFY_POOL_TAG);
    NtfsReadDiskSync(IrpContext, Vcb, Sectors.Get(), Start, Length);
    return HasVolumeTimes(Vcb, Add2Ptr<FILE_RECORD_HEADER>(Sectors.Get(), Offset - Start));
}

}  // namespace

bool NtfsVerifySameVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    return IsSameBootSector(IrpContext, Vcb) && IsSameVolumeFile(IrpContext, Vcb) &&
           NtfsSendVerifyOverrideIoctl(IrpContext, Vcb->TargetDeviceObject, IOCTL_DISK_IS_WRITABLE) !=
               STATUS_MEDIA_WRITE_PROTECTED;
}

bool NtfsCheckVerifyVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    const auto VerifyPending = [&] { return FlagOn(Vcb->Vpb->RealDevice->Flags, DO_VERIFY_VOLUME); };
    if (!FlagOn(Vcb->VcbState, VCB_STATE_REMOVABLE_MEDIA) || VerifyPending()) return !VerifyPending();

    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    IO_STATUS_BLOCK IoStatus{};
    IRP* const Irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_CHECK_VERIFY, Vcb->TargetDeviceObject, nullptr, 0,
                                                   nullptr, 0, &Done, &IoStatus);
    if (Irp == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    NTSTATUS Status = IoCallDriver(Vcb->TargetDeviceObject, Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done);
        Status = IoStatus.Status;
    }

    // That the medium has changed is the answer to the question, and the caller goes on to verify it.
    if (Status == STATUS_VERIFY_REQUIRED && VerifyPending()) return false;
    if (!NT_SUCCESS(Status)) NtfsRaiseStatus(IrpContext, Status);
    return !VerifyPending();
}

void NtfsReadDiskSync(IRP_CONTEXT* IrpContext, VCB* Vcb, void* Buffer, int64_t Offset, uint32_t Length) {
    PAGED_CODE();
    IRP* const Irp = BuildVerifyOverrideIrp(IrpContext, IRP_MJ_READ, Vcb->TargetDeviceObject, Buffer, Length, Offset);
    const NTSTATUS Status = SendAndFree(Vcb->TargetDeviceObject, Irp);
    if (!NT_SUCCESS(Status)) NtfsNormalizeAndRaiseStatus(IrpContext, Status);
}

NTSTATUS NtfsSendVerifyOverrideIoctl(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, uint32_t IoControlCode) {
    PAGED_CODE();

    // A flush is a request that is built without a buffer.
    IRP* const Irp = BuildVerifyOverrideIrp(IrpContext, IRP_MJ_FLUSH_BUFFERS, DeviceObject, nullptr, 0, 0);
    IO_STACK_LOCATION* const IrpSp = IoGetNextIrpStackLocation(Irp);
    IrpSp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IrpSp->Parameters.DeviceIoControl = {.IoControlCode = IoControlCode};
    return SendAndFree(DeviceObject, Irp);
}

NTSTATUS NtfsSendFileObjectIrpSync(IRP_CONTEXT*, FILE_OBJECT* FileObject, uint8_t MajorFunction) {
    PAGED_CODE();
    DEVICE_OBJECT* const DeviceObject = IoGetRelatedDeviceObject(FileObject);
    IRP* const Irp = IoAllocateIrp(DeviceObject->StackSize);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    Irp->Flags = IRP_SYNCHRONOUS_API;
    Irp->RequestorProcess = PsGetCurrentProcess();
    Irp->Tail.Overlay.Thread = KeGetCurrentThread();
    Irp->Tail.Overlay.OriginalFileObject = FileObject;
    IO_STACK_LOCATION* const IrpSp = IoGetNextIrpStackLocation(Irp);
    IrpSp->MajorFunction = MajorFunction;
    IrpSp->FileObject = FileObject;

    const bool Reference = MajorFunction != IRP_MJ_CLOSE;
    if (Reference) ObReferenceObject(FileObject);
    const NTSTATUS Status = SendAndFree(DeviceObject, Irp);
    if (Reference) ObDereferenceObject(FileObject);
    return Status;
}

NTSTATUS NtfsVerifyReadCompletionRoutine(DEVICE_OBJECT*, IRP*, void* Context) {
    KeSetEvent(static_cast<KEVENT*>(Context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}
