// IRP_MJ_FLUSH_BUFFERS, and the routines that flush and purge one stream, one file or a whole volume.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The entry of the dispatch table. DeviceObject is a volume's device object.
NTSTATUS NtfsDispatchFlushBuffers(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Makes all that was written through the handle durable, then passes the flush down to the disk.
NTSTATUS NtfsPerformFlushBuffers(IRP_CONTEXT* IrpContext, IRP* Irp);

// Flushes, purges or marks every stream of the volume, taking the volume exclusive meanwhile. The request must
// be allowed to wait. The failure of one stream is rolled back and does not stop the others: the first is
// returned. A full log is raised. With ReleaseFcbs all files that the request holds are released after each file.
NTSTATUS NtfsFlushVolumeStreams(IRP_CONTEXT* IrpContext, VCB* Vcb, bool FlushCache, bool PurgeFromCache,
                                bool ReleaseFcbs, bool MarkStreamsForDismount);

// Forces the log, then writes every stream of the open attribute table, the MFT last. The caller holds all
// files. Returns the last flush failure.
NTSTATUS NtfsFlushForCleanCheckpoint(VCB* Vcb);

// Flushes and purges every stream of a file that the caller holds exclusive, with its paging resource.
// Commits the request; raises a flush failure.
void NtfsFlushAndPurgeFileStreams(IRP_CONTEXT* IrpContext, FCB* Fcb);

// Flushes and purges one stream. Commits the request and releases every file that it holds; the stream, and
// OtherScb if there is one, stay held throughout and are on the request's exclusive list afterwards.
void NtfsFlushAndPurgeStream(IRP_CONTEXT* IrpContext, SCB* Scb, SCB* OtherScb = nullptr);

// Writes the file records that hold the file's attributes. Returns the first failure, normalised.
NTSTATUS NtfsFlushFileRecords(IRP_CONTEXT* IrpContext, FCB* Fcb);

// Commits the request, frees its snapshots, lets it wait from now on, and flushes a range of the stream, or all
// of it if FileOffset is null. A file that has a paging resource is released for the flush and acquired again.
NTSTATUS NtfsFlushStreamCache(IRP_CONTEXT* IrpContext, SCB* Scb, const int64_t* FileOffset = nullptr,
                              uint32_t Length = 0);

// Follows any flush: raises the failure that a nested request left in the top-level request, or else
// FlushStatus, normalised, if that is a failure.
void NtfsRaiseIfFlushFailed(IRP_CONTEXT* IrpContext, NTSTATUS FlushStatus);
