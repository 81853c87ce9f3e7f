// Fast I/O: copies between a caller's buffer and the cache, without an IRP or a request frame.
//
// Each routine returns false when the fast path cannot serve the call, with the stream's sizes as they were;
// the I/O manager then sends an IRP. None raises.
#pragma once

#include "platform/io.h"

bool NtfsDispatchFastIoRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, uint32_t LockKey,
                            void* Buffer, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);

// A negative offset writes at the end of the file.
bool NtfsDispatchFastIoWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, uint32_t LockKey,
                             void* Buffer, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);

// These two always wait.
bool NtfsDispatchFastIoMdlRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, uint32_t LockKey,
                               MDL** MdlChain, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoPrepareMdlWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, uint32_t LockKey,
                                       MDL** MdlChain, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
