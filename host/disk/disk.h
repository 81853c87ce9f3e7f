// A disk, and the drive that presents one to the kernel as a device.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/io.h"

namespace orvane {

// Its routines may be called from many threads at once. Sectors are written atomically and in ascending order.
class Disk : NOT_COPYABLE {
public:
    virtual ~Disk() = default;

    virtual int64_t Size() const = 0;
    virtual uint32_t SectorSize() const = 0;
    virtual uint32_t Characteristics() const { return 0; }

    // The range lies within the disk. What a durable write or a flush has completed survives a power cut.
    virtual NTSTATUS Read(int64_t Offset, std::span<uint8_t> Bytes) = 0;
    virtual NTSTATUS Write(int64_t Offset, std::span<const uint8_t> Bytes, bool Durable) = 0;
    virtual NTSTATUS Flush() = 0;

    // Completes the request, now or later. Unless overridden, that is now, with the outcome of Perform.
    virtual NTSTATUS Serve(DEVICE_OBJECT* Device, IRP* Irp);

protected:
    // Carries out a transfer, a flush, a shutdown or a device control.
    IO_STATUS_BLOCK Perform(IRP* Irp);
    bool IsWholeSectors(int64_t Offset, uint32_t Length) const;
    static NTSTATUS Complete(IRP* Irp, IO_STATUS_BLOCK Outcome);

private:
    IO_STATUS_BLOCK Transfer(IRP* Irp);
    IO_STATUS_BLOCK Control(IRP* Irp);
};

// A named disk device. A volume may outlive its drive; its requests then fail with STATUS_NO_MEDIA_IN_DEVICE.
class Drive : NOT_COPYABLE {
public:
    explicit Drive(std::shared_ptr<Disk> Medium);
    ~Drive();

    const std::u16string& Name() const { return DeviceName; }
    DEVICE_OBJECT* Device() const { return DeviceObject; }

private:
    std::shared_ptr<Disk> Medium;
    std::u16string DeviceName;
    DEVICE_OBJECT* DeviceObject = nullptr;
};

}  // namespace orvane
