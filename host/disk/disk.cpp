// The disk driver: turns requests into a disk's reads, writes and flushes.
#include "host/disk/disk.h"

#include <atomic>
#include <mutex>

#include "host/client/error.h"
#include "host/client/text.h"

namespace orvane {
namespace {

constexpr uint32_t FixedMedia = 12;
constexpr uint32_t RemovableMedia = 11;

// A request keeps its disk alive while it is being dispatched.
struct DriveExtension {
    KSPIN_LOCK Lock;
    // Points at the shared pointer inside the Drive, and is null when no drive stands behind the
    // device. The extension owns nothing, so it needs no destructor when the device goes.
    const std::shared_ptr<Disk>* Medium;
};

DriveExtension& ExtensionOf(DEVICE_OBJECT* Device) { return *static_cast<DriveExtension*>(Device->DeviceExtension); }

void Insert(DEVICE_OBJECT* Device, const std::shared_ptr<Disk>* Medium) {
    const std::lock_guard Hold(ExtensionOf(Device).Lock);
    ExtensionOf(Device).Medium = Medium;
}

std::shared_ptr<Disk> MediumIn(DEVICE_OBJECT* Device) {
    const std::lock_guard Hold(ExtensionOf(Device).Lock);
    // The copy is made under the lock, so a Drive being destroyed cannot pull the pointer away
    // halfway. Once copied, the reference keeps the disk alive without the lock.
    return ExtensionOf(Device).Medium != nullptr ? *ExtensionOf(Device).Medium : nullptr;
}

NTSTATUS Dispatch(DEVICE_OBJECT* Device, IRP* Irp) {
    if (const std::shared_ptr<Disk> Medium = MediumIn(Device)) return Medium->Serve(Device, Irp);
    Irp->IoStatus = {STATUS_NO_MEDIA_IN_DEVICE, 0};
    IoCompleteRequest(Irp);
    // Returns the constant instead of reading the request, which may be gone once it is completed.
    return STATUS_NO_MEDIA_IN_DEVICE;
}

DRIVER_OBJECT* LoadDiskDriver() {
    const auto Entry = [](DRIVER_OBJECT* Driver, const UNICODE_STRING*) {
        for (const uint8_t Major :
             {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL, IRP_MJ_SHUTDOWN})
            Driver->MajorFunction[Major] = Dispatch;
        return STATUS_SUCCESS;
    };
    DRIVER_OBJECT* Driver = nullptr;
    IoLoadDriver(Entry, &Driver);
    return Driver;
}

template <class Record>
IO_STATUS_BLOCK Reply(IRP* Irp, const Record& Answer) {
    // The answer is given whole or not at all: a short buffer gets no partial record, and the
    // count of bytes returned is then zero.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(Record))
        return {STATUS_BUFFER_TOO_SMALL, 0};
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &Answer, sizeof(Record));
    return {STATUS_SUCCESS, sizeof(Record)};
}

}  // namespace

NTSTATUS Disk::Serve(DEVICE_OBJECT*, IRP* Irp) { return Complete(Irp, Perform(Irp)); }

NTSTATUS Disk::Complete(IRP* Irp, IO_STATUS_BLOCK Outcome) {
    Irp->IoStatus = Outcome;
    // Completion routines run at DISPATCH_LEVEL here, so they must not block or touch pageable
    // memory.
    const KIRQL Previous = KeRaiseIrql(DISPATCH_LEVEL);
    IoCompleteRequest(Irp, IO_DISK_INCREMENT);
    KeLowerIrql(Previous);
    // Outcome is a copy, so it can still be read after the completion has given the request away.
    return Outcome.Status;
}

IO_STATUS_BLOCK Disk::Perform(IRP* Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            return Transfer(Irp);
        case IRP_MJ_DEVICE_CONTROL:
            return Control(Irp);
        // Dispatch is registered for five kinds of request, so what is left here is a flush or a
        // shutdown, and both flush.
        default:
            return {Flush(), 0};
    }
}

bool Disk::IsWholeSectors(int64_t Offset, uint32_t Length) const {
    // Subtracting Length from the size avoids the overflow that Offset + Length could meet; a
    // Length beyond the disk gives a negative limit, which no valid offset passes. One test covers
    // both alignments, because sector sizes are powers of two: with 512-byte sectors, 1024 | 512
    // is 1536 and passes, while 1024 | 100 is 1124 and fails.
    return Offset >= 0 && Offset <= Size() - Length && IsAligned(Offset | Length, SectorSize());
}

IO_STATUS_BLOCK Disk::Transfer(IRP* Irp) {
    const IO_STACK_LOCATION* Request = IoGetCurrentIrpStackLocation(Irp);
    // Serves writes too, as the read and write parameters share one layout.
    const auto [Length, Key, Offset] = Request->Parameters.Read;
    if (!IsWholeSectors(Offset, Length)) return {STATUS_INVALID_PARAMETER, 0};
    // Comes before the buffer check because an empty transfer need not bring a buffer.
    if (Length == 0) return {STATUS_SUCCESS, 0};
    if (Irp->MdlAddress == nullptr || MmGetMdlByteCount(Irp->MdlAddress) < Length)
        return {STATUS_INVALID_USER_BUFFER, 0};

    const std::span Bytes(static_cast<uint8_t*>(MmGetSystemAddressForMdl(Irp->MdlAddress)), Length);
    const NTSTATUS Status = Request->MajorFunction == IRP_MJ_READ
                                ? Read(Offset, Bytes)
                                : Write(Offset, Bytes, FlagOn(Request->Flags, SL_WRITE_THROUGH));
    // NT_SUCCESS also accepts informational statuses, so a transfer that a mirror rescued still
    // reports its full length.
    return {Status, NT_SUCCESS(Status) ? Length : 0};
}

IO_STATUS_BLOCK Disk::Control(IRP* Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
            // One sector per track and one track per cylinder make the product of the fields equal
            // the size: 1,048,576 bytes in 512-byte sectors give 2048 cylinders.
            return Reply(Irp,
                         DISK_GEOMETRY{
                             .Cylinders = Size() / SectorSize(),
                             .MediaType = FlagOn(Characteristics(), FILE_REMOVABLE_MEDIA) ? RemovableMedia : FixedMedia,
                             .TracksPerCylinder = 1,
                             .SectorsPerTrack = 1,
                             .BytesPerSector = SectorSize()});
        case IOCTL_DISK_GET_PARTITION_INFO:
            return Reply(
                Irp, PARTITION_INFORMATION{.PartitionLength = Size(), .PartitionNumber = 1, .RecognizedPartition = 1});
        case IOCTL_DISK_IS_WRITABLE:
        case IOCTL_DISK_CHECK_VERIFY:
        case IOCTL_DISK_MEDIA_REMOVAL:
            return {STATUS_SUCCESS, 0};
        default:
            return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

Drive::Drive(std::shared_ptr<Disk> Inserted) : Medium(std::move(Inserted)) {
    // Loaded with the first drive and shared by the later ones; initialisation of a static local
    // is thread-safe.
    static DRIVER_OBJECT* const Driver = LoadDiskDriver();
    static std::atomic<uint32_t> Drives;
    // The counter is not lowered when a drive goes, so the names run \Device\Disk0, \Device\Disk1
    // and so on, and a device that lingers does not clash with a new one.
    DeviceName = u"\\Device\\Disk" + ToUtf16(std::to_string(Drives++));
    const UNICODE_STRING Name = CountedString(DeviceName);
    Check(IoCreateDevice(Driver, sizeof(DriveExtension), &Name, FILE_DEVICE_DISK, Medium->Characteristics(), false,
                         &DeviceObject),
          DeviceName);
    DeviceObject->SectorSize = static_cast<uint16_t>(Medium->SectorSize());
    // Direct I/O makes requests carry an MDL, which Transfer depends on.
    DeviceObject->Flags = DO_DIRECT_IO;
    // Until this point a request finds no medium. The address of a member is stored, so a Drive
    // must stay where it was built.
    Insert(DeviceObject, &Medium);
}

Drive::~Drive() {
    // Must come before the deletion: a mounted volume can keep the device object in use after
    // IoDeleteDevice, and its requests must no longer find a pointer into this Drive.
    Insert(DeviceObject, nullptr);
    IoDeleteDevice(DeviceObject);
}

}  // namespace orvane
