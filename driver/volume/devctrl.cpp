// Device controls. The driver understands none of them: those sent on a volume handle go to the disk unchanged.
#include "volume/devctrl.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"

NTSTATUS NtfsDispatchDeviceControl(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformDeviceControl);
}

NTSTATUS NtfsPerformDeviceControl(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (Open.TypeOfOpen != UserVolumeOpen) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    NtfsCleanupIrpContext(&IrpContext);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(Open.Vcb->TargetDeviceObject, Irp);
}

NTSTATUS NtfsDeviceIoControl(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, uint32_t IoControlCode,
                             void* InputBuffer, uint32_t InputBufferLength, void* OutputBuffer,
                             uint32_t OutputBufferLength) {
    PAGED_CODE();
    return NtfsCallDiskAndWait(IrpContext, DeviceObject, [&](KEVENT* Event, IO_STATUS_BLOCK* IoStatus) {
        return IoBuildDeviceIoControlRequest(IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer,
                                             OutputBufferLength, Event, IoStatus);
    });
}
