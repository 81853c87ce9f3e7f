// Loading SCBs and FCBs. This is where a stream's sizes and compression state enter from the disk: everything
// further on takes them for ordered, not negative and far from overflow.

#include "ondisk/attrsup/load.h"

#include <algorithm>

#include "core/filobsup/fileobject.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/secursup/descriptors.h"

namespace {

constexpr int64_t MAX_ALLOCATION_SIZE = MAXLONGLONG / 2;

// A unit is compressed or expanded in one transfer buffer.
constexpr uint32_t MAX_COMPRESSION_UNIT_SHIFT = 16;

// A record's CompressionUnit from here on means that it has none.
constexpr uint8_t NO_COMPRESSION_UNIT = 31;

bool IsCompressed(const SCB_SIZES& Sizes) { return FlagOn(Sizes.AttributeFlags, ATTRIBUTE_FLAG_COMPRESSION_MASK); }

SCB_SIZES ReadSizes(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const uint16_t Flags = Attribute->TypeCode != $INDEX_ALLOCATION ? Attribute->Flags : 0;
    if (NtfsIsAttributeResident(Attribute)) {
        const int64_t Length = Attribute->Form.Resident.ValueLength;
        return {QuadAlign(Length), Length, Length, QuadAlign(Length), 0, true, Flags};
    }

    const auto& Record = Attribute->Form.Nonresident;
    if (Record.LowestVcn != 0 || Record.ValidDataLength < 0 || Record.FileSize < 0 ||
        Record.FileSize > Record.AllocatedLength || Record.AllocatedLength > MAX_ALLOCATION_SIZE) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    SCB_SIZES Sizes{.AllocationSize = Record.AllocatedLength,
                    .FileSize = Record.FileSize,
                    .ValidDataLength = Min(Record.ValidDataLength, Record.FileSize),
                    .TotalAllocated = Record.AllocatedLength,
                    .CompressionUnitShift = Record.CompressionUnit,
                    .Resident = false,
                    .AttributeFlags = Flags};
    if (IsCompressed(Sizes) && NtfsHasTotalAllocated(Attribute)) {
        Sizes.TotalAllocated = std::clamp<int64_t>(Record.TotalAllocated, 0, Record.AllocatedLength);
    }
    return Sizes;
}

// 0 for a stream that is not compressed.
uint8_t CheckedUnitShift(IRP_CONTEXT* IrpContext, SCB* Scb, const SCB_SIZES& Sizes) {
    if (!IsCompressed(Sizes)) return 0;

    uint8_t Shift = Sizes.CompressionUnitShift;
    if (Shift == 0 || Shift >= NO_COMPRESSION_UNIT) Shift = NTFS_CLUSTERS_PER_COMPRESSION;

    // An index root carries the flags for the files that will be created in its directory.
    const bool MayHaveFlags =
        NtfsIsTypeCodeCompressible(Scb->AttributeTypeCode) || Scb->AttributeTypeCode == $INDEX_ROOT;
    // The system's own files are read and written before the volume bitmap is open, so none of them is compressed.
    if (!MayHaveFlags || !NtfsIsDataScb(Scb) || !NtfsIsUserFile(Scb->Fcb) ||
        Shift + Scb->Vcb->ClusterShift > MAX_COMPRESSION_UNIT_SHIFT) {
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }
    return Shift;
}

void LoadCompression(IRP_CONTEXT* IrpContext, SCB* Scb, const SCB_SIZES& Sizes) {
    const uint8_t Shift = CheckedUnitShift(IrpContext, Scb, Sizes);
    Scb->CompressionUnitShift = Shift;
    Scb->CompressionUnit = Shift != 0 ? Scb->Vcb->BytesPerCluster << Shift : 0;

    // An index takes its flags from its root.
    if (Scb->AttributeTypeCode == $INDEX_ALLOCATION) return;
    Scb->AttributeFlags = Sizes.AttributeFlags;
    if (!FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING))
        AssignFlag(Scb->ScbState, SCB_STATE_COMPRESSED, Shift != 0);
}

void LoadSizes(SCB* Scb, const SCB_SIZES& Sizes) {
    FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    if (!FlagOn(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED)) {
        Scb->Header.FileSize = Sizes.FileSize;
        Scb->Header.ValidDataLength = Sizes.ValidDataLength;
        if (!Sizes.Resident) Scb->ValidDataOnDisk = Sizes.ValidDataLength;
        SetFlag(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED);
    }
    Scb->Header.AllocationSize = Sizes.AllocationSize;
    Scb->TotalAllocated = Sizes.TotalAllocated;
    AssignFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT, Sizes.Resident);
}

bool HasSpareClusters(const SCB* Scb) {
    const int64_t Needed = AlignUp(ClustersFromBytes(Scb->Vcb, Scb->Header.FileSize), NtfsClustersPerUnit(Scb));
    return ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize) > Needed;
}

// ---- Files

void LoadStandardInformation(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $STANDARD_INFORMATION, Context) ||
        !NtfsIsInBaseRecord(Fcb, Context)) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    const auto* const Value = NtfsFoundValue<STANDARD_INFORMATION>(IrpContext, Fcb, Context);
    Fcb->Info.CreationTime = Value->CreationTime;
    Fcb->Info.LastModificationTime = Value->LastModificationTime;
    Fcb->Info.LastChangeTime = Value->LastChangeTime;
    Fcb->Info.LastAccessTime = Value->LastAccessTime;
    Fcb->CurrentLastAccess = Value->LastAccessTime;

    uint32_t Attributes = Value->FileAttributes;
    AssignFlag(Attributes, DUP_ATTRIBUTE_DIRECTORY,
               FlagOn(NtfsContainingFileRecord(Context)->Flags, FILE_RECORD_NAME_INDEX_PRESENT));
    Fcb->Info.FileAttributes = Attributes;

    if (NtfsFoundAttribute(Context)->Form.Resident.ValueLength > sizeof(STANDARD_INFORMATION)) {
        SetFlag(Fcb->FcbState, FCB_STATE_LARGE_STANDARD_INFO);
    }
}

// The short half of a pair is not a link of its own.
void CountLinks(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    uint16_t Links = 0;
    while (NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, Context)) {
        if (NtfsFoundFileName(IrpContext, Fcb, Context)->Flags != FILE_NAME_DOS) Links += 1;
    }
    if (Links == 0) NtfsRaiseCorruptFile(IrpContext, Fcb);
    Fcb->LinkCount = Links;
    Fcb->TotalLinks = Links;
}

void LoadFileSizes(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB_SIZES* ScbSizes, ATTRIBUTE_CONTEXT* Context) {
    SCB_SIZES Sizes{};
    if (!NtfsIsDirectory(Fcb)) {
        if (!NtfsFindAttributeByName(IrpContext, Fcb, $DATA, NtfsEmptyString, false, Context)) {
            NtfsRaiseCorruptFile(IrpContext, Fcb);
        }
        Sizes = ReadSizes(IrpContext, Fcb, NtfsFoundAttribute(Context));
        if (ScbSizes != nullptr) *ScbSizes = Sizes;
    }
    Fcb->Info.AllocatedLength = Sizes.TotalAllocated;
    Fcb->Info.FileSize = Sizes.FileSize;
}

}  // namespace

void NtfsUpdateScbFromSizes(IRP_CONTEXT* IrpContext, SCB* Scb, const SCB_SIZES& Sizes) {
    PAGED_CODE();
    if (FlagOn(Sizes.AttributeFlags, ATTRIBUTE_FLAG_INACCESSIBLE)) NtfsRaiseStatus(IrpContext, STATUS_ACCESS_DENIED);

    LoadCompression(IrpContext, Scb, Sizes);
    LoadSizes(Scb, Sizes);
    if (!Sizes.Resident && HasSpareClusters(Scb)) SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
    NtfsUpdateFastIoState(Scb);

    AssignFlag(Scb->ScbState, SCB_STATE_UNNAMED_DATA,
               Scb->AttributeTypeCode == $DATA && Scb->AttributeName.Length == 0);
    SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);
    if (NtfsIsExclusiveScb(Scb)) NtfsSnapshotScb(IrpContext, Scb);
}

void NtfsLoadScbFromAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    PAGED_CODE();
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) return SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);

    ATTRIBUTE_CURSOR Context;
    if (Attribute == nullptr) Attribute = NtfsFindScbAttribute(IrpContext, Scb, &Context);
    NtfsUpdateScbFromSizes(IrpContext, Scb, ReadSizes(IrpContext, Scb->Fcb, Attribute));
}

void NtfsLoadFcbInfoFromRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LoadSecurity, FCB* ParentFcb,
                               SCB_SIZES* ScbSizes) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    LoadStandardInformation(IrpContext, Fcb, &Context);
    CountLinks(IrpContext, Fcb, &Context);
    if (LoadSecurity && Fcb->SharedSecurity == nullptr) NtfsLoadFcbSecurity(IrpContext, Fcb, ParentFcb);
    LoadFileSizes(IrpContext, Fcb, ScbSizes, &Context);

    const bool HasEas = NtfsFindAttributeByType(IrpContext, Fcb, $EA_INFORMATION, &Context);
    Fcb->Info.PackedEaSize = HasEas ? NtfsFoundValue<EA_INFORMATION>(IrpContext, Fcb, &Context)->PackedEaSize : 0;
    SetFlag(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED);
}
