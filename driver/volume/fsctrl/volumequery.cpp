// Questions about a volume. Whatever reads a system stream holds the volume shared, since a dismount through another
// handle takes those streams away.
#include "volume/fsctrl/volumequery.h"

#include "core/verfysup/dirty.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/userbuffer.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/bitmpsup/volumebitmap.h"
#include "volume/fsctrl/request.h"

namespace {

NTSTATUS GetVolumeData(const CONTROL_REQUEST& Request) {
    VCB* const Vcb = Request.Vcb;
    const VOLUME_HOLD Volume(Request.IrpContext, Vcb, ResourceShared);
    if (!NtfsIsVolumeMounted(Vcb)) return STATUS_VOLUME_DISMOUNTED;
    if (Request.OutputLength < sizeof(NTFS_VOLUME_DATA_BUFFER)) return STATUS_BUFFER_TOO_SMALL;

    const STREAM_HOLD Bitmap(Request.IrpContext, Vcb->BitmapScb, ResourceExclusive);
    *static_cast<NTFS_VOLUME_DATA_BUFFER*>(Request.SystemOutput()) = {
        .VolumeSerialNumber = Vcb->VolumeSerialNumber,
        .NumberSectors = Vcb->NumberSectors,
        .TotalClusters = Vcb->TotalClusters,
        .FreeClusters = Vcb->FreeClusters,
        .TotalReserved = Vcb->TotalReserved,
        .BytesPerSector = Vcb->BytesPerSector,
        .BytesPerCluster = Vcb->BytesPerCluster,
        .BytesPerFileRecordSegment = Vcb->BytesPerFileRecordSegment,
        .ClustersPerFileRecordSegment = Vcb->ClustersPerFileRecordSegment,
        .MftValidDataLength = Vcb->MftScb->Header.ValidDataLength,
        .MftStartLcn = Vcb->MftStartLcn,
        .Mft2StartLcn = Vcb->Mft2StartLcn,
        .MftZoneStart = Vcb->MftZoneStart,
        .MftZoneEnd = Vcb->MftZoneEnd,
    };
    Request.Irp->IoStatus.Information = sizeof(NTFS_VOLUME_DATA_BUFFER);
    return STATUS_SUCCESS;
}

NTSTATUS GetVolumeBitmap(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    VCB* const Vcb = Request.Vcb;
    const VOLUME_HOLD Volume(IrpContext, Vcb, ResourceShared);
    if (!NtfsIsVolumeMounted(Vcb)) return STATUS_VOLUME_DISMOUNTED;
    if (Request.InputLength < sizeof(LCN) || Request.OutputLength < sizeof(VOLUME_BITMAP_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;

    const LCN Requested = Request.RawInput();
    void* const Output = NtfsProbeUserBuffer(IrpContext, Request.Irp, IoWriteAccess, Request.OutputLength);
    if (Requested < 0 || Requested >= Vcb->TotalClusters) return STATUS_INVALID_PARAMETER;

    const LCN StartingLcn = AlignDown(Requested, BITS_PER_BITMAP_PAGE);
    const int64_t BitmapSize = Vcb->TotalClusters - StartingLcn;
    WriteUnaligned(Add2Ptr(Output, offsetof(VOLUME_BITMAP_BUFFER, StartingLcn)), StartingLcn);
    WriteUnaligned(Add2Ptr(Output, offsetof(VOLUME_BITMAP_BUFFER, BitmapSize)), BitmapSize);

    constexpr uint32_t HEADER = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
    const int64_t Needed = (BitmapSize + 7) / 8;
    const int64_t Bytes = Min(Needed, Request.OutputLength - HEADER);

    const STREAM_HOLD Bitmap(IrpContext, Vcb->BitmapScb, ResourceShared);
    for (int64_t Copied = 0; Copied < Bytes; Copied += BYTES_PER_BITMAP_PAGE) {
        const MASKED_VOLUME_PAGE Page(IrpContext, Vcb, StartingLcn + Copied * 8);
        RtlCopyMemory(Add2Ptr(Output, HEADER + Copied), Page.Bits.Buffer, Min(Bytes - Copied, BYTES_PER_BITMAP_PAGE));
    }
    Request.Irp->IoStatus.Information = HEADER + Bytes;
    return Bytes < Needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The highest record in use at or below Number. Record 0 is in use whatever the bitmap says.
int64_t FindRecordInUse(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t Number) {
    // Records beyond the end of the bitmap are free.
    Number = Min(Number, Vcb->MftBitmapScb->Header.FileSize * 8 - 1);
    while (Number > 0) {
        const int64_t PageStart = AlignDown(Number, BITS_PER_BITMAP_PAGE);
        PINNED Map;
        uint8_t* Bits;
        NtfsMapStreamData(IrpContext, Vcb->MftBitmapScb, PageStart / 8,
                          static_cast<uint32_t>((Number - PageStart) / 8 + 1), &Map, &Bits);
        for (; Number >= PageStart; --Number) {
            if (FlagOn(Bits[(Number - PageStart) / 8], 1u << Number % 8)) return Number;
        }
    }
    return 0;
}

void CopyFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t Number, void* Output, uint32_t Length) {
    const int64_t Offset = Number << Vcb->MftShift;
    PINNED Map;
    void* Record = nullptr;
    const auto MapFrom = [&](SCB* Scb) {
        NtfsMapStreamData(IrpContext, Scb, Offset, Vcb->BytesPerFileRecordSegment, &Map, &Record);
    };

    if (Offset >= Vcb->Mft2Scb->Header.FileSize) {
        MapFrom(Vcb->MftScb);
    } else if (!NT_SUCCESS(NtfsTryExpected(IrpContext, [&] { MapFrom(Vcb->MftScb); }))) {
        MapFrom(Vcb->Mft2Scb);
    }
    RtlCopyMemory(Output, Record, Length);
}

NTSTATUS GetMftRecord(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    VCB* const Vcb = Request.Vcb;
    const VOLUME_HOLD Volume(IrpContext, Vcb, ResourceShared);
    if (!NtfsIsVolumeMounted(Vcb)) return STATUS_VOLUME_DISMOUNTED;
    if (Request.InputLength < sizeof(FILE_REFERENCE) || Request.OutputLength < sizeof(NTFS_FILE_RECORD_OUTPUT_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;

    auto* const Output = static_cast<NTFS_FILE_RECORD_OUTPUT_BUFFER*>(Request.SystemOutput());
    const uint32_t Requested = NtfsUnsafeSegmentNumber(ReadUnaligned<FILE_REFERENCE>(Output));

    // One past the last record is where a caller starts who walks them all downwards.
    const STREAM_HOLD Mft(IrpContext, Vcb->MftScb, ResourceShared);
    const int64_t Records = Vcb->MftScb->Header.ValidDataLength >> Vcb->MftShift;
    if (Requested > Records) return STATUS_INVALID_PARAMETER;
    const int64_t Number = FindRecordInUse(IrpContext, Vcb, Min(Requested, Records - 1));

    constexpr uint32_t HEADER = offsetof(NTFS_FILE_RECORD_OUTPUT_BUFFER, FileRecordBuffer);
    const uint32_t Bytes = Min(Vcb->BytesPerFileRecordSegment, Request.OutputLength - HEADER);
    CopyFileRecord(IrpContext, Vcb, Number, Add2Ptr(Output, HEADER), Bytes);
    Output->FileReferenceNumber = Number;
    Output->FileRecordLength = Vcb->BytesPerFileRecordSegment;

    Request.Irp->IoStatus.Information = HEADER + Bytes;
    return Bytes < Vcb->BytesPerFileRecordSegment ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS QueryVolumeDirty(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    void* const Output = Request.SystemOutput();
    if (Output == nullptr) return STATUS_INVALID_USER_BUFFER;
    if (Request.OutputLength < sizeof(uint32_t)) return STATUS_INVALID_PARAMETER;
    WriteUnaligned<uint32_t>(Output, 0);

    // A dismount waits for this file too.
    const STREAM_HOLD VolumeFile(IrpContext, Request.Scb, ResourceShared);
    if (!NtfsIsVolumeMounted(Request.Vcb)) return STATUS_VOLUME_DISMOUNTED;
    NtfsSettleDirtyMark(IrpContext, Request.Vcb);

    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Request.Fcb, $VOLUME_INFORMATION, &Context))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Request.Fcb);
    if (FlagOn(NtfsFoundValue<VOLUME_INFORMATION>(IrpContext, Request.Fcb, &Context)->VolumeFlags, VOLUME_DIRTY))
        WriteUnaligned(Output, VOLUME_IS_DIRTY);

    Request.Irp->IoStatus.Information = sizeof(uint32_t);
    return STATUS_SUCCESS;
}

NTSTATUS AllowExtendedIo(const CONTROL_REQUEST& Request) {
    SetFlag(Request.Ccb->Flags, CCB_FLAG_ALLOW_EXTENDED_DASD_IO);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsGetStatistics(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const CONTROL_REQUEST Request(IrpContext, Irp);
    auto* const Output = static_cast<VOLUME_STATISTICS*>(Request.SystemOutput());
    const uint32_t Processors = KeNumberProcessors();

    if (Request.TypeOfOpen == UnopenedFileObject) return Request.Finish(STATUS_INVALID_PARAMETER);
    if (Output == nullptr) return Request.Finish(STATUS_INVALID_USER_BUFFER);
    if (Request.OutputLength < Processors * sizeof(VOLUME_STATISTICS)) return Request.Finish(STATUS_BUFFER_TOO_SMALL);

    // Counter by counter, since they are being counted meanwhile.
    RtlZeroMemory(Output, Processors * sizeof(VOLUME_STATISTICS));
    for (uint32_t Processor = 0; Processor < Processors; ++Processor)
        Output[Processor] = Request.Vcb->Statistics[Processor];

    Irp->IoStatus.Information = Processors * sizeof(VOLUME_STATISTICS);
    return Request.Finish(STATUS_SUCCESS);
}

NTSTATUS NtfsGetVolumeData(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, GetVolumeData);
}

NTSTATUS NtfsGetVolumeBitmap(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, GetVolumeBitmap);
}

NTSTATUS NtfsGetMftRecord(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, GetMftRecord);
}

NTSTATUS NtfsQueryVolumeDirty(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, QueryVolumeDirty);
}

NTSTATUS NtfsAllowExtendedDasdIo(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, AllowExtendedIo);
}
