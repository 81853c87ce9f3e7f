// Changing a stream's compression. A compressed attribute may hold plain units, but a plain one no compressed units:
// so the attribute changes before the data when compressing, and after it when decompressing.
#include "volume/fsctrl/compression.h"

#include "logging/logsup/commit.h"
#include "logging/logsup/write.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/allocsup/store.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/indexsup/root.h"
#include "volume/fsctrl/request.h"
#include "volume/fsctrl/rewrite.h"

namespace {

// As an attribute's flags have it: the format less one.
constexpr uint16_t STATE_PLAIN = 0;
constexpr uint16_t STATE_COMPRESSED = COMPRESSION_FORMAT_LZNT1 - 1;

bool IsFileOrDirectory(const CONTROL_REQUEST& Request) {
    return Request.TypeOfOpen == UserFileOpen || Request.TypeOfOpen == UserDirectoryOpen;
}

FILE_OBJECT* FileObjectOf(const CONTROL_REQUEST& Request) {
    return IoGetCurrentIrpStackLocation(Request.Irp)->FileObject;
}

// The record whose flags say whether the stream is compressed. For a directory that is the root of its index.
ATTRIBUTE_RECORD_HEADER* FindStateAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context) {
    if (!NtfsIsIndexScb(Scb)) return NtfsFindScbAttribute(IrpContext, Scb, Context);
    if (!NtfsFindAttributeByName(IrpContext, Scb->Fcb, $INDEX_ROOT, Scb->AttributeName, /*IgnoreCase=*/false, Context))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
    return NtfsFoundAttribute(Context);
}

void RewriteAttributeHeader(IRP_CONTEXT* IrpContext, SCB* Scb, uint16_t CompressionState) {
    VCB* const Vcb = Scb->Vcb;
    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* const Attribute = FindStateAttribute(IrpContext, Scb, &Context);
    NtfsPinFoundAttribute(IrpContext, Vcb, &Context);

    const bool Resident = NtfsIsAttributeResident(Attribute);
    const uint32_t Length = Resident ? SIZEOF_RESIDENT_ATTRIBUTE_HEADER
                                     : Min(NtfsNonresidentHeaderLength(Attribute), SIZEOF_FULL_NONRES_ATTR_HEADER);
    ATTRIBUTE_RECORD_HEADER Header{};
    RtlCopyMemory(&Header, Attribute, Length);
    Header.Flags = CompressionState;
    if (!Resident) {
        Header.Form.Nonresident.CompressionUnit = CompressionState != STATE_PLAIN ? NTFS_CLUSTERS_PER_COMPRESSION : 0;

        // A header that is long from an earlier compression has not kept this up since.
        Header.Form.Nonresident.TotalAllocated = Scb->TotalAllocated;
    }

    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(&Context);
    const uint32_t Offset = NtfsFoundAttributeOffset(&Context);
    FileRecord->Lsn =
        NtfsWriteLogRecord(IrpContext, Vcb->MftScb,
                           {.Bcb = Context.FoundAttribute.Bcb,
                            .StreamOffset = Context.FoundAttribute.MftFileOffset,
                            .StructureSize = Vcb->BytesPerFileRecordSegment,
                            .RecordOffset = Offset},
                           {UpdateResidentValue, &Header, Length}, {UpdateResidentValue, Attribute, Length});
    NtfsApplyResidentValueChange(IrpContext, FileRecord, Offset, 0, &Header, Length, /*SetNewLength=*/false);
}

// Changes the attribute and the SCB's flags and unit, and commits. The caller holds the stream exclusive.
void NtfsChangeStreamCompression(const CONTROL_REQUEST& Request, uint16_t CompressionState) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    FCB* const Fcb = Request.Fcb;
    SCB* const Scb = Request.Scb;
    const bool Compress = CompressionState != STATE_PLAIN;
    const bool Data = NtfsIsDataScb(Scb);
    const auto HasClusters = [&] { return Data && !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT); };

    ScopeExit Restore([&, Attributes = Fcb->Info.FileAttributes, HadUnit = Scb->CompressionUnit != 0] {
        Fcb->Info.FileAttributes = Attributes;
        SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
        if (!Data) return;
        if (!HadUnit) NtfsDropCompressionReservation(Scb);
        NtfsSetCompressionUnit(Scb, HadUnit);
    });

    if (Compress && HasClusters() &&
        NtfsAllocateWholeUnits(IrpContext, FileObjectOf(Request), Scb, Scb->Header.AllocationSize)) {
        NtfsWriteAttributeSizes(IrpContext, Scb, Scb->Header.ValidDataLength, /*AdvanceOnly=*/false, /*LogIt=*/true);
    }

    // Making room may commit, so the header grows while it still says what it did.
    if (HasClusters()) NtfsGrowNonresidentHeader(IrpContext, Scb, CompressionState);
    RewriteAttributeHeader(IrpContext, Scb, CompressionState);
    if (Data) NtfsSetCompressionUnit(Scb, Compress);

    if (FlagOn(Request.Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN)) {
        AssignFlag(Fcb->Info.FileAttributes, FILE_ATTRIBUTE_COMPRESSED, Compress);
        SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_ATTRIBUTES);
        SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    }

    const auto FirstChunk = static_cast<uint32_t>(Min(Scb->Header.FileSize, REWRITE_CHUNK_SIZE));
    if (Compress && HasClusters() && !NtfsReserveCompressionUnits(IrpContext, Scb, 0, FirstChunk))
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);

    if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO)) {
        NtfsWriteStandardInformation(IrpContext, Fcb);
        ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
    }
    NtfsCommitRequest(IrpContext);
    Restore.Dismiss();

    NtfsSetCompressionFlag(Scb, CompressionState);
    AssignFlag(Scb->ScbState, SCB_STATE_COMPRESSED, Compress);
    if (Data) NtfsUpdateFastIoState(Scb);
}

// Every unit is plain by now. A retry may find the attribute changed already.
void FinishDecompression(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    SCB* const Scb = Request.Scb;
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    if (NtfsHasCompressionFlag(Scb)) NtfsChangeStreamCompression(Request, STATE_PLAIN);
    NtfsDropCompressionReservation(Scb);

    const VCN FirstUnused = ClustersFromBytes(Request.Vcb, Scb->Header.FileSize);
    if (!FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT) &&
        Scb->Header.AllocationSize > BytesFromClusters(Request.Vcb, FirstUnused)) {
        NtfsRemoveAllocation(IrpContext, FileObjectOf(Request), Scb, FirstUnused, MAXLONGLONG, /*LogIt=*/true,
                             /*BreakupAllowed=*/true);
        NtfsNoteAllocatedLength(Scb);
        NtfsCommitRequest(IrpContext);
    }
}

// The cursor follows each unit. On a nearly full volume a few units use up the free clusters until a checkpoint
// releases their old ones, and a retry that went back to the start of the chunk would never get further.
void RewriteUnits(const CONTROL_REQUEST& Request, const REWRITE_CHUNK& Chunk, int64_t Offset, int64_t End) {
    for (const uint32_t Unit = NtfsCompressionUnitSize(Request.Vcb); Offset < End; Offset += Unit) {
        Chunk.Rewrite(Offset, static_cast<uint32_t>(Min(End - Offset, Unit)));
        NtfsSetRewriteCursor(Request.Irp, Offset + Unit);
    }
}

// Decompression ends inside the last chunk's hold, before anybody can give the stream a new hole.
void RewriteFromCursor(const CONTROL_REQUEST& Request, bool Compress) {
    NtfsReleaseRequestResources(Request.IrpContext);
    for (;;) {
        const REWRITE_CHUNK Chunk(Request.IrpContext, FileObjectOf(Request), Request.Scb,
                                  Compress ? ResourceShared : ResourceExclusive);
        const int64_t Offset = NtfsRewriteCursor(Request.Irp);

        // An overwriting open may have made the stream plain meanwhile.
        const uint32_t Length = NtfsHasCompressionFlag(Request.Scb) ? Chunk.LengthAt(Offset) : 0;
        RewriteUnits(Request, Chunk, Offset, Offset + Length);

        if (Length == 0 || Offset + Length >= Request.Scb->Header.FileSize) {
            if (!Compress) FinishDecompression(Request);
            return;
        }
    }
}

NTSTATUS ChangeDataStream(const CONTROL_REQUEST& Request, bool Compress) {
    SCB* const Scb = Request.Scb;
    NtfsAcquireStreamToRewrite(Request.IrpContext, Scb);
    if (!NtfsPrepareStreamToRewrite(Request.IrpContext, Scb)) return STATUS_DISK_FULL;

    if (NtfsRewriteCursor(Request.Irp) == REWRITE_NOT_STARTED) {
        if (FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING)) return STATUS_SUCCESS;
        if (!Compress && !NtfsHasCompressionFlag(Scb)) return STATUS_SUCCESS;

        // This bit decides how units are written from now on.
        Compress ? NtfsChangeStreamCompression(Request, STATE_COMPRESSED)
                 : ClearFlag(Scb->ScbState, SCB_STATE_COMPRESSED);
        SetFlag(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING);
        NtfsSetRewriteCursor(Request.Irp, 0);
    }
    RewriteFromCursor(Request, Compress);
    return STATUS_SUCCESS;
}

NTSTATUS SetCompression(const CONTROL_REQUEST& Request) {
    if (!IsFileOrDirectory(Request) || FlagOn(Request.Fcb->FcbState, FCB_STATE_PAGING_FILE) ||
        Request.InputLength < sizeof(uint16_t)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto Format = ReadUnaligned<uint16_t>(Request.Irp->AssociatedIrp.SystemBuffer);
    if (Format > COMPRESSION_FORMAT_LZNT1) return STATUS_INVALID_PARAMETER;
    const bool Compress = Format != COMPRESSION_FORMAT_NONE;
    if (Compress && !NtfsVolumeCanCompress(Request.Vcb)) return STATUS_INVALID_DEVICE_REQUEST;

    // A directory has no data: its state is what new files in it start with.
    if (NtfsIsIndexScb(Request.Scb)) {
        NtfsAcquireStreamToRewrite(Request.IrpContext, Request.Scb);
        NtfsChangeStreamCompression(Request, Compress ? STATE_COMPRESSED : STATE_PLAIN);
        return STATUS_SUCCESS;
    }
    if (!NtfsCanRewriteStream(Request.Scb)) return STATUS_INVALID_PARAMETER;

    const NTSTATUS Status = ChangeDataStream(Request, Compress);
    NtfsEndCompressionChange(Request.Irp);
    return Status;
}

NTSTATUS GetCompression(const CONTROL_REQUEST& Request) {
    if (!IsFileOrDirectory(Request)) return STATUS_INVALID_PARAMETER;
    void* const Output = Request.SystemOutput();
    if (Output == nullptr) return STATUS_INVALID_USER_BUFFER;
    if (Request.OutputLength < sizeof(uint16_t)) return STATUS_INVALID_PARAMETER;

    SCB* const Scb = Request.Scb;
    const STREAM_HOLD Stream(Request.IrpContext, Scb, ResourceShared);
    if (!NtfsIsVolumeMounted(Request.Vcb)) return STATUS_VOLUME_DISMOUNTED;
    if (NtfsIsIndexScb(Scb) && Scb->ScbType.Index.BytesPerIndexBuffer == 0) {
        ATTRIBUTE_CURSOR Context;
        NtfsLoadIndexParameters(Request.IrpContext, Scb, FindStateAttribute(Request.IrpContext, Scb, &Context));
    }

    const uint16_t State = Scb->AttributeFlags & ATTRIBUTE_FLAG_COMPRESSION_MASK;
    WriteUnaligned<uint16_t>(Output, State != STATE_PLAIN ? State + 1 : COMPRESSION_FORMAT_NONE);
    Request.Irp->IoStatus.Information = sizeof(uint16_t);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsGetCompression(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const CONTROL_REQUEST Request(IrpContext, Irp);
    return Request.Finish(GetCompression(Request));
}

NTSTATUS NtfsSetCompression(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const CONTROL_REQUEST Request(IrpContext, Irp);
    return Request.Finish(SetCompression(Request));
}

void NtfsEndCompressionChange(IRP* Irp) {
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    if (IrpSp->MajorFunction != IRP_MJ_FILE_SYSTEM_CONTROL || IrpSp->MinorFunction != IRP_MN_USER_FS_REQUEST ||
        IrpSp->Parameters.FileSystemControl.FsControlCode != FSCTL_SET_COMPRESSION ||
        NtfsRewriteCursor(Irp) == REWRITE_NOT_STARTED) {
        return;
    }
    NtfsSetRewriteCursor(Irp, REWRITE_NOT_STARTED);

    // However far the change came, a stream whose attribute is compressed counts as such.
    auto* const Scb = static_cast<SCB*>(IrpSp->FileObject->FsContext);
    const RESOURCE_HOLD Stream(Scb->Header.Resource, ResourceExclusive);
    AssignFlag(Scb->ScbState, SCB_STATE_COMPRESSED, NtfsHasCompressionFlag(Scb));
    ClearFlag(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING);
}

NTSTATUS NtfsRejectCompressedTransfer(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return NtfsFinishRequest(IrpContext, Irp, STATUS_NOT_IMPLEMENTED);
}
