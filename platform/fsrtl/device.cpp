// What a file system asks about the disk below it.
#include "platform/fsrtl.h"

// Tells failures of the whole device from bad data, and asks a device to balance its reads,
// waiting for the answer.
bool FsRtlIsTotalDeviceFailure(NTSTATUS Status) {
    return !NT_SUCCESS(Status) && Status != STATUS_CRC_ERROR && Status != STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS FsRtlBalanceReads(DEVICE_OBJECT* TargetDevice) {
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    IO_STATUS_BLOCK IoStatus{};
    IRP* Irp =
        IoBuildDeviceIoControlRequest(FT_BALANCED_READ_MODE, TargetDevice, nullptr, 0, nullptr, 0, &Done, &IoStatus);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS Status = IoCallDriver(TargetDevice, Irp);
    // Done and IoStatus lie on this stack, so a pending request must finish before the return.
    if (Status != STATUS_PENDING) return Status;
    KeWaitForSingleObject(&Done);
    return IoStatus.Status;
}
