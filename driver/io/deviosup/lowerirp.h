// The IRPs that a transfer sends to the disk, and their completion.
//
// A request that waits keeps its IRP, and completes it afterwards. One that does not gives up the IRP, the I/O context
// and the resource named there as soon as a routine here has sent anything: completion disposes of all three.
#pragma once

#include "core/records.h"
#include "io/deviosup/context.h"

// The data is good, but one member of a mirror failed to take or give it.
constexpr bool NtfsIsRecoveryStatus(NTSTATUS Status) {
    return Status == STATUS_FT_READ_RECOVERY_FROM_BACKUP || Status == STATUS_FT_WRITE_RECOVERY;
}

constexpr bool NtfsNeedsRecovery(NTSTATUS Status) { return !NT_SUCCESS(Status) || NtfsIsRecoveryStatus(Status); }

inline bool NtfsIsWriting(const IRP_CONTEXT* IrpContext) { return IrpContext->MajorFunction == IRP_MJ_WRITE; }

// What the device does to the buffer of a read or write request.
inline LOCK_OPERATION NtfsBufferAccess(const IRP_CONTEXT* IrpContext) {
    return NtfsIsWriting(IrpContext) ? IoReadAccess : IoWriteAccess;
}

// Gives the request a fresh I/O context: OnStack if it may wait, else one from the lookaside list. Either serves for
// waiting too, so a request can turn synchronous at any point before it sends.
void NtfsSetUpIoContext(IRP_CONTEXT* IrpContext, NTFS_IO_CONTEXT* OnStack, bool PagingIo);

// Makes the request forget an I/O context that an asynchronous transfer has taken over.
void NtfsDetachIoContext(IRP_CONTEXT* IrpContext);

// Sends one associated IRP for each run. If they cannot all be built, none is sent and the failure is raised.
void NtfsIssueAssociatedIrps(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, IRP* MasterIrp,
                             uint32_t MultipleIrpCount, IO_RUN* IoRuns);

// Sends the IRP itself, for the start of its buffer.
void NtfsIssueSingleIrp(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, int64_t Lbo, uint32_t ByteCount,
                        IRP* Irp);

// Waits for what was sent. The outcome is then in the master IRP.
void NtfsWaitForSyncIo(IRP_CONTEXT* IrpContext);

// Answers STATUS_VERIFY_REQUIRED. True if the transfer may be sent again; if not, the volume is no longer mounted.
bool NtfsReverifyVolume(IRP_CONTEXT* IrpContext, VCB* Vcb);

// For those who send IRPs of their own.

// An associated IRP, standing at a stack location of its own, for a piece of the master's buffer. Null without pool.
IRP* NtfsBuildAssociatedIrp(IRP* MasterIrp, const DEVICE_OBJECT* DeviceObject, uint32_t BufferOffset,
                            uint32_t ByteCount);
void NtfsFreeAssociatedIrp(IRP* Irp);

// Overwrites a whole stack location, so the completion routine is set afterwards.
void NtfsDescribeTransfer(IO_STACK_LOCATION* IrpSp, uint8_t MajorFunction, uint8_t Flags, int64_t ByteOffset,
                          uint32_t ByteCount);

// Copies a failure to the master, and a recovery status unless the master has failed.
void NtfsReportToMaster(IRP* MasterIrp, const IRP* Irp);

// Context is the NTFS_IO_CONTEXT. Frees the IRP, and wakes the request after the last one.
NTSTATUS NtfsMultiSyncCompletionRoutine(DEVICE_OBJECT* DeviceObject, IRP* Irp, void* Context);
