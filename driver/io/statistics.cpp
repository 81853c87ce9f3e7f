// The paging I/O counters. A system file counts as metadata, and the busiest of its streams under their own names too.
#include "io/statistics.h"

#include "core/records.h"
#include "ondisk/layout/attribute.h"

namespace {

// The flag belongs to the file, not the stream, so every stream of a system file gets the same
// answer.
bool IsSystemFile(const SCB* Scb) { return FlagOn(Scb->Fcb->FcbState, FCB_STATE_SYSTEM_FILE); }
bool IsData(const SCB* Scb) { return Scb->AttributeTypeCode == $DATA; }

// The two counters change one after the other, so a reader in between can see a transfer whose
// bytes are still missing.
void Count(RELAXED<uint32_t>& Transfers, RELAXED<uint32_t>& Bytes, uint32_t ByteCount) {
    ++Transfers;
    Bytes += ByteCount;
}

template <class CAUSES>
void CountCause(const IRP_CONTEXT* IrpContext, RELAXED<uint16_t>& LazyWriter, RELAXED<uint16_t>& LogFileFull,
                RELAXED<uint16_t>& UserRequest, CAUSES& UserLevel) {
    const IRP_CONTEXT* TopLevel = IrpContext->TopLevelIrpContext;
    // A context that is its own top level has no request above it that caused the write, and that
    // alone decides this case, not the identity of the thread.
    if (TopLevel == IrpContext) {
        ++LazyWriter;
    } else if (TopLevel->LastRestartAreaLsn != 0) {
        // Tested before the major function, so a user's request with a nonzero LSN here counts
        // under this cause only.
        ++LogFileFull;
    } else {
        // Counts for every remaining major function, while the breakdown knows just a few, so its
        // sum can stay below this counter.
        ++UserRequest;
        const uint8_t Major = TopLevel->MajorFunction;
        if (Major == IRP_MJ_CREATE) ++UserLevel.Create;
        if (Major == IRP_MJ_WRITE) ++UserLevel.Write;
        if (Major == IRP_MJ_SET_INFORMATION) ++UserLevel.SetInfo;
        // Discards the access to Flush at compile time for a CAUSES type that may not have it.
        if constexpr (std::is_same_v<CAUSES, USER_LEVEL_WRITES>) {
            if (Major == IRP_MJ_FLUSH_BUFFERS) ++UserLevel.Flush;
        }
    }
}

}  // namespace

// The named counters are subsets of the metadata ones: a 4096-byte read of MftScb adds 1 and 4096
// to both pairs, so adding them up would count it twice.
void NtfsCountPagingRead(const SCB* Scb, uint32_t ByteCount) {
    const VCB* Vcb = Scb->Vcb;
    // Bound by reference, since counts made in a copy would be lost.
    auto& [Common, Ntfs] = *NtfsProcessorStatistics(Vcb);
    if (!IsSystemFile(Scb)) {
        if (IsData(Scb)) return Count(Common.UserFileReads, Common.UserFileReadBytes, ByteCount);
        // Takes every stream of a user file that is not $DATA, whatever its type.
        return Count(Ntfs.UserIndexReads, Ntfs.UserIndexReadBytes, ByteCount);
    }

    Count(Common.MetaDataReads, Common.MetaDataReadBytes, ByteCount);
    if (Scb == Vcb->MftScb) Count(Ntfs.MftReads, Ntfs.MftReadBytes, ByteCount);
    if (Scb == Vcb->RootIndexScb) Count(Ntfs.RootIndexReads, Ntfs.RootIndexReadBytes, ByteCount);
    if (Scb == Vcb->BitmapScb) Count(Ntfs.BitmapReads, Ntfs.BitmapReadBytes, ByteCount);
    if (Scb == Vcb->MftBitmapScb) Count(Ntfs.MftBitmapReads, Ntfs.MftBitmapReadBytes, ByteCount);
}

// NtfsPerformWrite calls this before WriteStream, so a write that is later cut at the end of the
// file or fails has still counted in full.
void NtfsCountPagingWrite(const IRP_CONTEXT* IrpContext, const SCB* Scb, uint32_t ByteCount) {
    const VCB* Vcb = Scb->Vcb;
    auto& [Common, Ntfs] = *NtfsProcessorStatistics(Vcb);
    if (!IsSystemFile(Scb)) {
        if (IsData(Scb)) return Count(Common.UserFileWrites, Common.UserFileWriteBytes, ByteCount);
        return Count(Ntfs.UserIndexWrites, Ntfs.UserIndexWriteBytes, ByteCount);
    }
    // Must come before the metadata count, which would otherwise include the log's own writes.
    if (Scb == Vcb->LogFileScb) return;

    Count(Common.MetaDataWrites, Common.MetaDataWriteBytes, ByteCount);
    if (Scb == Vcb->MftScb) {
        Count(Ntfs.MftWrites, Ntfs.MftWriteBytes, ByteCount);
        CountCause(IrpContext, Ntfs.MftWritesLazyWriter, Ntfs.MftWritesFlushForLogFileFull, Ntfs.MftWritesUserRequest,
                   Ntfs.MftWritesUserLevel);
    } else if (Scb == Vcb->Mft2Scb) {
        Count(Ntfs.Mft2Writes, Ntfs.Mft2WriteBytes, ByteCount);
        CountCause(IrpContext, Ntfs.Mft2WritesLazyWriter, Ntfs.Mft2WritesFlushForLogFileFull,
                   Ntfs.Mft2WritesUserRequest, Ntfs.Mft2WritesUserLevel);
    } else if (Scb == Vcb->RootIndexScb) {
        Count(Ntfs.RootIndexWrites, Ntfs.RootIndexWriteBytes, ByteCount);
    } else if (Scb == Vcb->BitmapScb) {
        Count(Ntfs.BitmapWrites, Ntfs.BitmapWriteBytes, ByteCount);
        CountCause(IrpContext, Ntfs.BitmapWritesLazyWriter, Ntfs.BitmapWritesFlushForLogFileFull,
                   Ntfs.BitmapWritesUserRequest, Ntfs.BitmapWritesUserLevel);
    } else if (Scb == Vcb->MftBitmapScb) {
        Count(Ntfs.MftBitmapWrites, Ntfs.MftBitmapWriteBytes, ByteCount);
        CountCause(IrpContext, Ntfs.MftBitmapWritesLazyWriter, Ntfs.MftBitmapWritesFlushForLogFileFull,
                   Ntfs.MftBitmapWritesUserRequest, Ntfs.MftBitmapWritesUserLevel);
    }
}

// Adds runs, not requests: a transfer split into three runs adds 3 here. The log is left out in
// both directions.
void NtfsCountDiskTransfers(const SCB* Scb, bool Writing, uint32_t RunCount) {
    FILESYSTEM_STATISTICS& Common = NtfsProcessorStatistics(Scb->Vcb)->Common;
    // Unlike in the paging counters, a user file's streams other than $DATA fall through to
    // metadata here.
    if (!IsSystemFile(Scb) && IsData(Scb)) {
        (Writing ? Common.UserDiskWrites : Common.UserDiskReads) += RunCount;
    } else if (Scb != Scb->Vcb->LogFileScb) {
        (Writing ? Common.MetaDataDiskWrites : Common.MetaDataDiskReads) += RunCount;
    }
}
