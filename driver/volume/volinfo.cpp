// Volume information. Queries answer from the VCB and the VPB alone, so a locked volume can still be asked; the VPB's
// label changes only once the one on the disk is committed.
#include "volume/volinfo.h"

#include "logging/logsup/commit.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/value.h"
#include "ondisk/bitmpsup/clusters.h"
#include "ondisk/bitmpsup/search.h"
#include "volume/fsctrl/request.h"

namespace {

constexpr UNICODE_STRING FILE_SYSTEM_NAME = CountedString(u"NTFS");
// Counted in characters, whereas the label and name lengths below are in bytes.
constexpr int32_t MAX_COMPONENT_CHARACTERS = 255;

// Each query lowers *Length by what it has written, and writes nothing unless its fixed part fits.

// Copies as much as fits of the text that ends a record, and returns how much that was.
uint32_t AppendText(void* Record, uint32_t FixedLength, const void* Text, uint32_t TextLength, uint32_t* Length) {
    // The subtraction is unsigned, so the caller must first have checked that *Length is at least
    // FixedLength. With a FixedLength of 18, a *Length of 24 and 10 bytes of text, 6 bytes are
    // copied and *Length drops to 0.
    const uint32_t Copied = Min(TextLength, *Length - FixedLength);
    RtlCopyMemory(Add2Ptr(Record, FixedLength), Text, Copied);
    *Length -= FixedLength + Copied;
    return Copied;
}

NTSTATUS NtfsQueryFsVolumeInfo(const VCB* Vcb, FILE_FS_VOLUME_INFORMATION* Buffer, uint32_t* Length) {
    // The text starts at this offset. sizeof would also count the array's declared element and any
    // padding at the end, and so refuse buffers that are large enough.
    constexpr uint32_t FIXED = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
    if (*Length < FIXED) return STATUS_BUFFER_OVERFLOW;

    const VPB* const Vpb = Vcb->Vpb;
    // This also clears the gap that alignment leaves before VolumeLabel, so that no stale byte of
    // the buffer reaches the caller.
    RtlZeroMemory(Buffer, FIXED);
    Buffer->VolumeCreationTime = Vcb->VolumeCreationTime;
    Buffer->VolumeSerialNumber = Vpb->SerialNumber;
    // The label's full length, even when only part of it fits, so that a caller who gets
    // STATUS_BUFFER_OVERFLOW can tell how large a buffer to bring.
    Buffer->VolumeLabelLength = Vpb->VolumeLabelLength;
    Buffer->SupportsObjects = true;

    const uint32_t Copied = AppendText(Buffer, FIXED, Vpb->VolumeLabel, Vpb->VolumeLabelLength, Length);
    return Copied < Vpb->VolumeLabelLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Counts are in clusters. With 20 free and 30 held back, 0 are available rather than -10; clusters
// of 4096 bytes on sectors of 512 give 8 sectors per cluster.
NTSTATUS NtfsQueryFsSizeInfo(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_FS_SIZE_INFORMATION* Buffer, uint32_t* Length) {
    if (*Length < sizeof(*Buffer)) return STATUS_BUFFER_OVERFLOW;

    // The recount needs the bitmap's stream, so a volume that is no longer mounted answers with
    // the count it last had. QueryClass holds the volume only shared, hence the exclusive hold on
    // the bitmap while the count is rebuilt.
    if (NtfsIsVolumeMounted(Vcb) && FlagOn(Vcb->VcbState, VCB_STATE_RECOUNT_FREE_CLUSTERS)) {
        const STREAM_HOLD Bitmap(IrpContext, Vcb->BitmapScb, ResourceExclusive);
        NtfsScanEntireBitmap(IrpContext, Vcb, /*Rescan=*/true);
    }
    // What a request can have; the clusters held back for deletions are not on offer.
    const int64_t Available = Max(Vcb->FreeClusters - NtfsDeletionReserve(Vcb), int64_t{0});
    *Buffer = {Vcb->TotalClusters, Available, Vcb->BytesPerCluster / Vcb->BytesPerSector, Vcb->BytesPerSector};
    *Length -= sizeof(*Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsQueryFsDeviceInfo(const VCB* Vcb, FILE_FS_DEVICE_INFORMATION* Buffer, uint32_t* Length) {
    if (*Length < sizeof(*Buffer)) return STATUS_BUFFER_OVERFLOW;
    *Buffer = {FILE_DEVICE_DISK, Vcb->TargetDeviceObject->Characteristics};
    *Length -= sizeof(*Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsQueryFsAttributeInfo(const VCB* Vcb, FILE_FS_ATTRIBUTE_INFORMATION* Buffer, uint32_t* Length) {
    constexpr uint32_t FIXED = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
    if (*Length < FIXED) return STATUS_BUFFER_OVERFLOW;

    Buffer->FileSystemAttributes =
        FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    // Compression is announced only if the volume's mask leaves room for a compression flag on its
    // attributes.
    if (FlagOn(Vcb->AttributeFlagsMask, ATTRIBUTE_FLAG_COMPRESSION_MASK))
        SetFlag(Buffer->FileSystemAttributes, FILE_FILE_COMPRESSION);
    Buffer->MaximumComponentNameLength = MAX_COMPONENT_CHARACTERS;

    // Unlike the label's length above, this one covers only what was copied: with room for 4 of
    // the name's 8 bytes it is 4, and the status is STATUS_BUFFER_OVERFLOW.
    Buffer->FileSystemNameLength = AppendText(Buffer, FIXED, FILE_SYSTEM_NAME.Buffer, FILE_SYSTEM_NAME.Length, Length);
    return Buffer->FileSystemNameLength < FILE_SYSTEM_NAME.Length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NtfsSetFsLabelInfo(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_FS_LABEL_INFORMATION* Buffer,
                            uint32_t Length) {
    constexpr uint32_t FIXED = offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel);
    if (Length < FIXED) return STATUS_INVALID_PARAMETER;
    const uint32_t LabelLength = Buffer->VolumeLabelLength;
    // Past this check the label fits the VPB's fixed array, and its length survives the cast to
    // uint16_t below.
    if (LabelLength > MAXIMUM_VOLUME_LABEL_LENGTH) return STATUS_INVALID_VOLUME_LABEL;
    // The label must also lie within what the caller passed in: with 6 bytes after the fixed part,
    // a LabelLength of 8 is refused. The first check keeps this subtraction from wrapping.
    if (LabelLength > Length - FIXED) return STATUS_INVALID_PARAMETER;

    const void* const Label = Add2Ptr(Buffer, FIXED);
    FCB* const Fcb = Vcb->VolumeDasdScb->Fcb;
    const STREAM_HOLD VolumeFile(IrpContext, Vcb->VolumeDasdScb, ResourceExclusive);
    {
        ATTRIBUTE_CURSOR Context;
        // A volume without a label attribute is given one. An empty label is stored as a value of
        // length zero; the attribute is not removed.
        if (NtfsFindAttributeByType(IrpContext, Fcb, $VOLUME_NAME, &Context)) {
            NtfsModifyAttributeValue(IrpContext, Fcb, 0, Label, LabelLength, /*SetNewLength=*/true,
                                     /*LogNonresidentWrites=*/false, /*CreateSectionUnderway=*/false,
                                     /*PreserveContext=*/false, &Context);
        } else {
            NtfsCreateResidentAttribute(IrpContext, Fcb, $VOLUME_NAME, nullptr, Label, LabelLength, 0,
                                        /*Indexed=*/false,
                                        /*LogIt=*/true, &Context);
        }
    }
    NtfsRaiseIfRollbackNeeded(IrpContext, STATUS_SUCCESS);
    NtfsCommitRequest(IrpContext);

    // SetClass still holds the volume exclusive, so a query, which holds it shared, cannot see the
    // new length with the old text.
    Vcb->Vpb->VolumeLabelLength = static_cast<uint16_t>(LabelLength);
    RtlCopyMemory(Vcb->Vpb->VolumeLabel, Label, LabelLength);
    return STATUS_SUCCESS;
}

// Does not ask whether the volume is mounted. A class that is not handled leaves *Length as it
// was, so the request reports 0 bytes.
NTSTATUS QueryClass(IRP_CONTEXT* IrpContext, VCB* Vcb, FS_INFORMATION_CLASS Class, void* Buffer, uint32_t* Length) {
    const VOLUME_HOLD Volume(IrpContext, Vcb, ResourceShared);
    switch (Class) {
        case FileFsVolumeInformation:
            return NtfsQueryFsVolumeInfo(Vcb, static_cast<FILE_FS_VOLUME_INFORMATION*>(Buffer), Length);
        case FileFsSizeInformation:
            return NtfsQueryFsSizeInfo(IrpContext, Vcb, static_cast<FILE_FS_SIZE_INFORMATION*>(Buffer), Length);
        case FileFsDeviceInformation:
            return NtfsQueryFsDeviceInfo(Vcb, static_cast<FILE_FS_DEVICE_INFORMATION*>(Buffer), Length);
        case FileFsAttributeInformation:
            return NtfsQueryFsAttributeInfo(Vcb, static_cast<FILE_FS_ATTRIBUTE_INFORMATION*>(Buffer), Length);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS SetClass(IRP_CONTEXT* IrpContext, VCB* Vcb, FS_INFORMATION_CLASS Class, const void* Buffer, uint32_t Length) {
    const VOLUME_HOLD Volume(IrpContext, Vcb, ResourceExclusive);
    // Tested under the exclusive hold, which lasts until the label is set. An unmounted volume
    // gives this status whatever the class.
    if (!NtfsIsVolumeMounted(Vcb)) return STATUS_FILE_INVALID;
    if (Class != FileFsLabelInformation) return STATUS_INVALID_PARAMETER;
    return NtfsSetFsLabelInfo(IrpContext, Vcb, static_cast<const FILE_FS_LABEL_INFORMATION*>(Buffer), Length);
}

}  // namespace

NTSTATUS NtfsDispatchQueryVolumeInformation(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformQueryVolumeInformation);
}

NTSTATUS NtfsDispatchSetVolumeInformation(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformSetVolumeInformation);
}

NTSTATUS NtfsPerformQueryVolumeInformation(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IrpSp->FileObject);
    if (Open.TypeOfOpen == UnopenedFileObject) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);

    const auto [Length, Class] = IrpSp->Parameters.QueryVolume;
    uint32_t Left = Length;
    const NTSTATUS Status = QueryClass(IrpContext, Open.Vcb, Class, Irp->AssociatedIrp.SystemBuffer, &Left);
    // What the query used up is what the I/O manager copies back: of 32 bytes, a size query leaves
    // 8 and reports 24. STATUS_BUFFER_OVERFLOW is a warning, so a truncated label still reaches
    // the caller.
    Irp->IoStatus.Information = Length - Left;

    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    return NtfsFinishRequest(IrpContext, Irp, Status);
}

NTSTATUS NtfsPerformSetVolumeInformation(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IrpSp->FileObject);
    // Other opens, such as those of files and directories, may query but not set.
    if (Open.TypeOfOpen != UserVolumeOpen) return NtfsFinishRequest(IrpContext, Irp, STATUS_ACCESS_DENIED);

    const auto [Length, Class] = IrpSp->Parameters.SetVolume;
    const NTSTATUS Status = SetClass(IrpContext, Open.Vcb, Class, Irp->AssociatedIrp.SystemBuffer, Length);
    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    return NtfsFinishRequest(IrpContext, Irp, Status);
}
