// The entries of the fast-I/O table that ask rather than transfer. False sends the request round as an IRP.
#pragma once

#include "core/filobsup/fileobject.h"
#include "platform/fileinfo.h"

// Whether the byte-range locks allow a transfer and, for a compressed write, its clusters could be reserved.
bool NtfsFastIoCheckIfPossible(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait,
                               uint32_t LockKey, bool CheckForReadOperation, IO_STATUS_BLOCK* IoStatus,
                               DEVICE_OBJECT* DeviceObject);

bool NtfsDispatchFastIoQueryBasicInfo(FILE_OBJECT* FileObject, bool Wait, FILE_BASIC_INFORMATION* Buffer,
                                      IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoQueryStandardInfo(FILE_OBJECT* FileObject, bool Wait, FILE_STANDARD_INFORMATION* Buffer,
                                         IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);
bool NtfsDispatchFastIoQueryNetworkOpenInfo(FILE_OBJECT* FileObject, bool Wait, FILE_NETWORK_OPEN_INFORMATION* Buffer,
                                            IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject);

// The answers themselves, for a caller that holds the file, but not its mutex, and has loaded the stream.
// Ccb may be null.
void NtfsFillBasicInfo(const SCB* Scb, const CCB* Ccb, FILE_BASIC_INFORMATION* Buffer);
void NtfsFillStandardInfo(const SCB* Scb, const CCB* Ccb, FILE_STANDARD_INFORMATION* Buffer);
void NtfsFillNetworkOpenInfo(const SCB* Scb, FILE_NETWORK_OPEN_INFORMATION* Buffer);

constexpr int64_t NtfsUlongToLargeInteger(uint32_t Value) { return Value; }
