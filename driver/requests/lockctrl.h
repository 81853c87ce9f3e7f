// IRP_MJ_LOCK_CONTROL, and its fast-I/O entries.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchLockControl(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformLockControl(IRP_CONTEXT* IrpContext, IRP* Irp);

bool NtfsDispatchFastIoLock(FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length, KPROCESS* ProcessId,
                            uint32_t Key, bool FailImmediately, bool ExclusiveLock, IO_STATUS_BLOCK* IoStatus,
                            DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoUnlockSingle(FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length, KPROCESS* ProcessId,
                                    uint32_t Key, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoUnlockAll(FILE_OBJECT* FileObject, KPROCESS* ProcessId, IO_STATUS_BLOCK* IoStatus,
                                 DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoUnlockAllByKey(FILE_OBJECT* FileObject, KPROCESS* ProcessId, uint32_t Key,
                                      IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
