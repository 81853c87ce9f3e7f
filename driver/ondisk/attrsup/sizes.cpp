// Writing sizes and standard information. In a record, the valid data length never exceeds the file size, nor that
// the allocation.

#include "ondisk/attrsup/sizes.h"

#include <optional>

#include "ondisk/attrsup/support.h"
#include "ondisk/attrsup/value.h"

namespace {

NEW_ATTRIBUTE_SIZES SizesInRecord(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const auto& Record = Attribute->Form.Nonresident;
    return {.AllocationSize = Record.AllocatedLength,
            .ValidDataLength = Record.ValidDataLength,
            .FileSize = Record.FileSize,
            .TotalAllocated = NtfsHasTotalAllocated(Attribute) ? Record.TotalAllocated : 0};
}

NEW_ATTRIBUTE_SIZES SizesInScb(SCB* Scb, int64_t ValidDataLength) {
    // A paging file's mutex must stay free for the page faults that this thread may cause.
    std::optional<FAST_MUTEX_HOLD> Hold;
    if (!FlagOn(Scb->Fcb->FcbState, FCB_STATE_PAGING_FILE)) Hold.emplace(Scb->Header.FastMutex);

    const int64_t AllocationSize = Scb->Header.AllocationSize;
    const int64_t FileSize = Min(Scb->Header.FileSize, AllocationSize);
    return {.AllocationSize = AllocationSize,
            .ValidDataLength = Min(ValidDataLength, FileSize),
            .FileSize = FileSize,
            .TotalAllocated = Scb->TotalAllocated};
}

}  // namespace

void NtfsWriteAttributeSizes(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t ValidDataLength, bool AdvanceOnly, bool LogIt) {
    PAGED_CODE();
    VCB* const Vcb = Scb->Vcb;
    if (FlagOn(Vcb->VcbState, VCB_STATE_LOCKED)) return;

    ATTRIBUTE_CURSOR Context;
    ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFindScbAttribute(IrpContext, Scb, &Context);
    if (NtfsIsAttributeResident(Attribute)) return;

    const NEW_ATTRIBUTE_SIZES Old = SizesInRecord(Attribute);
    const NEW_ATTRIBUTE_SIZES New = SizesInScb(
        Scb, AdvanceOnly ? Max(Old.ValidDataLength, ValidDataLength) : Min(Old.ValidDataLength, ValidDataLength));

    // Without the longer header, the name or the mapping pairs lie where TotalAllocated would.
    const bool HasTotal = NtfsHasTotalAllocated(Attribute);
    const uint32_t Length = HasTotal ? sizeof(NEW_ATTRIBUTE_SIZES) : SIZEOF_PARTIAL_ATTRIBUTE_SIZES;
    if (RtlEqualMemory(&Old, &New, Length)) return;

    if (LogIt) {
        NtfsLogAttributeChange(IrpContext, Vcb, &Context, {SetAttributeSizes, &New, Length},
                               {SetAttributeSizes, &Old, Length});
    } else {
        NtfsPinFoundAttribute(IrpContext, Vcb, &Context);
        CcSetDirtyPinnedData(Context.FoundAttribute.Bcb);
    }

    auto& Record = Attribute->Form.Nonresident;
    Record.AllocatedLength = New.AllocationSize;
    Record.FileSize = New.FileSize;
    Record.ValidDataLength = New.ValidDataLength;
    if (HasTotal) Record.TotalAllocated = New.TotalAllocated;
}

void NtfsWriteStandardInformation(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $STANDARD_INFORMATION, &Context))
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    STANDARD_INFORMATION Value = *NtfsFoundValue<STANDARD_INFORMATION>(IrpContext, Fcb, &Context);

    if (const int64_t LastAccess = Fcb->CurrentLastAccess; Fcb->Info.LastAccessTime != LastAccess) {
        Fcb->Info.LastAccessTime = LastAccess;
        SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_LAST_ACCESS);
    }

    Value.CreationTime = Fcb->Info.CreationTime;
    Value.LastModificationTime = Fcb->Info.LastModificationTime;
    Value.LastChangeTime = Fcb->Info.LastChangeTime;
    Value.LastAccessTime = Fcb->Info.LastAccessTime;
    Value.FileAttributes = Fcb->Info.FileAttributes & ~DUP_ATTRIBUTE_DIRECTORY;
    NtfsModifyAttributeValue(IrpContext, Fcb, 0, &Value, sizeof(Value), false, false, false, false, &Context);
}

void NtfsNoteAllocatedLength(SCB* Scb) {
    if (!FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA)) return;
    const FAST_MUTEX_HOLD Info(Scb->Fcb->FcbMutex);
    Scb->Fcb->Info.AllocatedLength = Scb->TotalAllocated;
    SetFlag(Scb->Fcb->InfoFlags, FCB_INFO_UPDATE_ALLOCATION_SIZE);
}

void NtfsNoteFileSize(SCB* Scb) {
    if (!FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA)) return;
    const FAST_MUTEX_HOLD Info(Scb->Fcb->FcbMutex);
    Scb->Fcb->Info.FileSize = Scb->Header.FileSize;
    SetFlag(Scb->Fcb->InfoFlags, FCB_INFO_UPDATE_FILE_SIZE);
}

void NtfsCutStreamSizes(SCB* Scb, int64_t AllocationSize) {
    FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->ValidDataOnDisk = Min(Scb->ValidDataOnDisk, AllocationSize);
    Scb->Header.ValidDataLength = Min(Scb->Header.ValidDataLength, AllocationSize);
    Scb->Header.FileSize = Min(Scb->Header.FileSize, AllocationSize);
    Scb->Header.AllocationSize = AllocationSize;
}
