// IRP_MJ_QUERY_INFORMATION, and the classes of a fixed size. A query changes nothing on the disk, and the sizes that
// it returns belong together: it owns the end-of-file advance while it reads them.
#include "requests/fileinfo/query.h"

#include <bit>
#include <optional>

#include "core/filobsup/fastinfo.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/indexsup/root.h"
#include "requests/fileinfo/names.h"

namespace {

// Zeroes a record and charges it to what remains. The I/O manager has made sure that it fits.
template <class RECORD>
void Claim(RECORD* Buffer, uint32_t* Length) {
    RtlZeroMemory(Buffer, sizeof(RECORD));
    *Length -= sizeof(RECORD);
}

void LoadStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED) && Scb->AttributeTypeCode != $INDEX_ALLOCATION)
        NtfsLoadScbFromAttribute(IrpContext, Scb);
}

void NtfsQueryBasicInfo(const SCB* Scb, const CCB* Ccb, FILE_BASIC_INFORMATION* Buffer, uint32_t* Length) {
    Claim(Buffer, Length);
    NtfsFillBasicInfo(Scb, Ccb, Buffer);
}

void NtfsQueryStandardInfo(IRP_CONTEXT* IrpContext, SCB* Scb, const CCB* Ccb, FILE_STANDARD_INFORMATION* Buffer,
                           uint32_t* Length) {
    Claim(Buffer, Length);
    LoadStream(IrpContext, Scb);
    NtfsFillStandardInfo(Scb, Ccb, Buffer);
}

void NtfsQueryInternalInfo(const SCB* Scb, FILE_INTERNAL_INFORMATION* Buffer, uint32_t* Length) {
    Claim(Buffer, Length);
    Buffer->IndexNumber = NtfsFileIdOf(Scb->Fcb->FileReference);
}

void NtfsQueryEaInfo(const SCB* Scb, FILE_EA_INFORMATION* Buffer, uint32_t* Length) {
    constexpr uint32_t ListLengthField = sizeof(uint32_t);  // opens the packed form, but is not stored
    Claim(Buffer, Length);
    if (const uint32_t Packed = Scb->Fcb->Info.PackedEaSize; Packed != 0) Buffer->EaSize = Packed + ListLengthField;
}

void NtfsQueryPositionInfo(const FILE_OBJECT* FileObject, FILE_POSITION_INFORMATION* Buffer, uint32_t* Length) {
    Claim(Buffer, Length);
    Buffer->CurrentByteOffset = FileObject->CurrentByteOffset;
}

// An index takes its compression state from its root.
void LoadIndex(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (Scb->AttributeTypeCode != $INDEX_ALLOCATION || Scb->ScbType.Index.BytesPerIndexBuffer != 0) return;

    ATTRIBUTE_CURSOR Root;
    if (!NtfsFindAttributeByName(IrpContext, Scb->Fcb, $INDEX_ROOT, Scb->AttributeName, false, &Root))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
    NtfsLoadIndexParameters(IrpContext, Scb, NtfsFoundAttribute(&Root));
}

NTSTATUS NtfsQueryCompressionInfo(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_COMPRESSION_INFORMATION* Buffer,
                                  uint32_t* Length) {
    NtfsRequireRoom(IrpContext, Length, sizeof(*Buffer));
    Claim(Buffer, Length);
    LoadStream(IrpContext, Scb);
    LoadIndex(IrpContext, Scb);

    if (!NtfsIsIndexScb(Scb)) Buffer->CompressedFileSize = Min(Scb->TotalAllocated, Scb->Header.FileSize);
    if (const uint32_t Stored = Scb->AttributeFlags & ATTRIBUTE_FLAG_COMPRESSION_MASK; Stored != 0) {
        Buffer->CompressionFormat = static_cast<uint16_t>(Stored + 1);
        Buffer->ClusterShift = static_cast<uint8_t>(Scb->Vcb->ClusterShift);
        Buffer->CompressionUnitShift = static_cast<uint8_t>(Scb->CompressionUnitShift + Buffer->ClusterShift);
        Buffer->ChunkShift = std::countr_zero(COMPRESSION_CHUNK_SIZE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtfsQueryNetworkOpenInfo(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_NETWORK_OPEN_INFORMATION* Buffer,
                                  uint32_t* Length) {
    Claim(Buffer, Length);
    LoadStream(IrpContext, Scb);
    NtfsFillNetworkOpenInfo(Scb, Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS QueryAll(IRP_CONTEXT* IrpContext, const FILE_OBJECT* FileObject, SCB* Scb, const CCB* Ccb,
                  FILE_ALL_INFORMATION* All, uint32_t* Length) {
    // The I/O manager has filled these in.
    *Length -= sizeof(All->AccessInformation) + sizeof(All->ModeInformation) + sizeof(All->AlignmentInformation);

    NtfsQueryBasicInfo(Scb, Ccb, &All->BasicInformation, Length);
    NtfsQueryStandardInfo(IrpContext, Scb, Ccb, &All->StandardInformation, Length);
    NtfsQueryInternalInfo(Scb, &All->InternalInformation, Length);
    NtfsQueryEaInfo(Scb, &All->EaInformation, Length);
    NtfsQueryPositionInfo(FileObject, &All->PositionInformation, Length);
    return NtfsQueryNameInfo(IrpContext, Scb, Ccb, &All->NameInformation, Length);
}

NTSTATUS QueryClass(IRP_CONTEXT* IrpContext, const FILE_OBJECT* FileObject, SCB* Scb, const CCB* Ccb,
                    FILE_INFORMATION_CLASS Class, void* Buffer, uint32_t* Length) {
    const bool NeedsName =
        Class == FileNameInformation || Class == FileAllInformation || Class == FileAlternateNameInformation;
    if (NeedsName && Ccb != nullptr && FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID)) return STATUS_INVALID_PARAMETER;

    switch (Class) {
        case FileBasicInformation:
            NtfsQueryBasicInfo(Scb, Ccb, static_cast<FILE_BASIC_INFORMATION*>(Buffer), Length);
            return STATUS_SUCCESS;
        case FileStandardInformation:
            NtfsQueryStandardInfo(IrpContext, Scb, Ccb, static_cast<FILE_STANDARD_INFORMATION*>(Buffer), Length);
            return STATUS_SUCCESS;
        case FileInternalInformation:
            NtfsQueryInternalInfo(Scb, static_cast<FILE_INTERNAL_INFORMATION*>(Buffer), Length);
            return STATUS_SUCCESS;
        case FileEaInformation:
            NtfsQueryEaInfo(Scb, static_cast<FILE_EA_INFORMATION*>(Buffer), Length);
            return STATUS_SUCCESS;
        case FilePositionInformation:
            NtfsQueryPositionInfo(FileObject, static_cast<FILE_POSITION_INFORMATION*>(Buffer), Length);
            return STATUS_SUCCESS;
        case FileNameInformation:
            return NtfsQueryNameInfo(IrpContext, Scb, Ccb, static_cast<FILE_NAME_INFORMATION*>(Buffer), Length);
        case FileAllInformation:
            return QueryAll(IrpContext, FileObject, Scb, Ccb, static_cast<FILE_ALL_INFORMATION*>(Buffer), Length);
        case FileAlternateNameInformation:
            return NtfsQueryAlternateNameInfo(IrpContext, Ccb != nullptr ? Ccb->Lcb : nullptr,
                                              static_cast<FILE_NAME_INFORMATION*>(Buffer), Length);
        case FileStreamInformation:
            return NtfsQueryStreamInfo(IrpContext, Scb->Fcb, static_cast<FILE_STREAM_INFORMATION*>(Buffer), Length);
        case FileCompressionInformation:
            return NtfsQueryCompressionInfo(IrpContext, Scb, static_cast<FILE_COMPRESSION_INFORMATION*>(Buffer),
                                            Length);
        case FileNetworkOpenInformation:
            return NtfsQueryNetworkOpenInfo(IrpContext, Scb, static_cast<FILE_NETWORK_OPEN_INFORMATION*>(Buffer),
                                            Length);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS QueryUnderLocks(IRP_CONTEXT* IrpContext, IRP* Irp, const DECODED_OPEN& Open) {
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const FILE_INFORMATION_CLASS Class = IrpSp->Parameters.QueryFile.FileInformationClass;
    SCB* const Scb = Open.Scb;

    // An internal stream has no path, and building one goes through other files.
    const bool VcbHeld = Open.TypeOfOpen == StreamFileOpen && NtfsAcquireSharedVcb(IrpContext, Open.Vcb);
    ScopeExit ReleaseVcb([&] {
        if (VcbHeld) NtfsReleaseVcb(IrpContext, Open.Vcb);
    });

    const bool ReturnsSizes =
        Class == FileStandardInformation || Class == FileAllInformation || Class == FileCompressionInformation;
    std::optional<RESOURCE_HOLD> PagingIo;
    if (ReturnsSizes && Scb->Header.PagingIoResource != nullptr)
        PagingIo.emplace(Scb->Header.PagingIoResource, ResourceShared);
    const EOF_ADVANCE_GUARD EofAdvance(Scb, PagingIo.has_value());

    NtfsAcquireSharedFcb(IrpContext, Open.Fcb, Scb);
    ScopeExit ReleaseFcb([&] { NtfsReleaseFcb(IrpContext, Open.Fcb); });
    if (FlagOn(Scb->ScbState, SCB_STATE_VOLUME_DISMOUNTED)) NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);

    uint32_t Remaining = IrpSp->Parameters.QueryFile.Length;
    const NTSTATUS Status =
        QueryClass(IrpContext, IrpSp->FileObject, Scb, Open.Ccb, Class, Irp->AssociatedIrp.SystemBuffer, &Remaining);
    Irp->IoStatus.Information = IrpSp->Parameters.QueryFile.Length - Remaining;
    NtfsRaiseIfRollbackNeeded(IrpContext, Status);
    return Status;
}

}  // namespace

NTSTATUS NtfsDispatchQueryInformation(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    return NtfsRunRequest(Irp, NtfsPerformQueryInformation);
}

NTSTATUS NtfsPerformQueryInformation(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const DECODED_OPEN Open = NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (Open.TypeOfOpen == UserVolumeOpen || Open.TypeOfOpen == UnopenedFileObject)
        return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    return NtfsFinishRequest(IrpContext, Irp, QueryUnderLocks(IrpContext, Irp, Open));
}
