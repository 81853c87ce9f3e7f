// Building and finishing requests, inside the I/O manager.
#pragma once

#include "platform/io.h"

constexpr uint32_t IO_BUFFER_TAG = PoolTag("IoSb");

// An IRP of the current thread for a file object, its next stack location naming the function and the file.
IRP* IopAllocateFileIrp(FILE_OBJECT* FileObject, uint8_t MajorFunction, POOL_TYPE Pool = NonPagedPool);

// Gives the IRP a system buffer that holds the input and is otherwise zero. Completion copies it to Output.
NTSTATUS IopAttachSystemBuffer(IRP* Irp, const void* Input, uint32_t InputLength, void* Output, uint32_t OutputLength);
// Sets the parameters of a control request, whose buffers travel as its code says.
NTSTATUS IopAttachControlBuffers(IRP* Irp, uint32_t Code, const void* Input, uint32_t InputLength, void* Output,
                                 uint32_t OutputLength);

// Frees an IRP with its MDLs and buffers.
void IopDiscardIrp(IRP* Irp);
// The last stage of completion: copies the output back, frees the IRP, fills the status block and sets the event.
void IopReportAndFree(IRP* Irp);

// Sends an IRP and returns its outcome once it has completed.
IO_STATUS_BLOCK IopCallAndWait(DEVICE_OBJECT* Device, IRP* Irp);

// Synchronous, with no access check.
NTSTATUS IopQueryInformation(FILE_OBJECT* FileObject, FILE_INFORMATION_CLASS Class, uint32_t Length, void* Information);

void IopCancelRequestsOf(FILE_OBJECT* FileObject);

// Checks a list of FILE_GET_EA_INFORMATION as IoCheckEaBufferValidity checks a full one.
NTSTATUS IopCheckEaNameList(const void* List, uint32_t Length, uint32_t* ErrorOffset);
