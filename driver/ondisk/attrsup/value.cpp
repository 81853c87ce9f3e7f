// Changing attribute values. A logged change can always be undone from the log alone, also when it cuts the value.

#include "ondisk/attrsup/value.h"

#include <algorithm>

#include "io/cachesup/streams.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/definitions.h"
#include "ondisk/attrsup/pages.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/space.h"
#include "ondisk/attrsup/support.h"

namespace {

struct VALUE_CHANGE {
    IRP_CONTEXT* IrpContext;
    FCB* Fcb;
    ATTRIBUTE_CONTEXT* Context;
    uint32_t Offset;
    const uint8_t* Value;
    uint32_t Length;
    bool SetNewLength;
    bool Logged;  // if the value is nonresident
    bool CreateSectionUnderway;

    int64_t End() const { return int64_t{Offset} + Length; }
};

// ---- Resident values

// False when the value is nonresident, or has to become so.
bool MakeResidentRoom(const VALUE_CHANGE& Change) {
    const VCB* const Vcb = Change.Fcb->Vcb;
    for (ROOM_PASSES Passes;; Passes.Count(Change.IrpContext, Change.Fcb)) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Change.Context);
        if (!NtfsIsAttributeResident(Attribute)) return false;
        if (Change.End() <= Attribute->Form.Resident.ValueLength) return true;

        // The caller took the value for longer than the disk has it.
        if (!Change.SetNewLength) NtfsRaiseCorruptFile(Change.IrpContext, Change.Fcb);

        const int64_t NewLength = QuadAlign(Attribute->Form.Resident.ValueOffset + Change.End());
        const uint32_t Free = NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Change.Context));
        if (NewLength <= Attribute->RecordLength + Free) return true;
        if (NewLength >= Vcb->NonresidentThreshold && !NtfsIsTypeResidentOnly(Vcb, Attribute->TypeCode)) return false;

        const ATTRIBUTE_IDENTITY Identity(Attribute);
        NtfsGetSpaceToGrowAttribute(Change.IrpContext, Change.Fcb, static_cast<uint32_t>(NewLength), Change.Context);
        Identity.Find(Change.IrpContext, Change.Fcb, Change.Context);
    }
}

// Offset lies in the value or at its end. Restart tells a resize by the redo and undo lengths being different.
void WriteResident(const VALUE_CHANGE& Change, uint32_t Offset, const uint8_t* Value, uint32_t Length) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Change.Context);
    const uint8_t* Old = NtfsAttributeValue<uint8_t>(Attribute) + Offset;
    uint32_t OldLength = Change.SetNewLength ? Attribute->Form.Resident.ValueLength - Offset : Length;

    if (Value != nullptr) {
        const uint32_t Same = PtrOffset(Old, std::mismatch(Old, Old + Min(Length, OldLength), Value).first);
        Old += Same;
        OldLength -= Same;
        Length -= Same;
        Value = Length != 0 ? Value + Same : nullptr;
    }
    if (Length == 0 && OldLength == 0) return;

    const uint32_t InnerOffset = PtrOffset(Attribute, Old);
    NtfsLogAttributeChange(Change.IrpContext, Change.Fcb->Vcb, Change.Context, {UpdateResidentValue, Value, Length},
                           {UpdateResidentValue, Old, OldLength}, InnerOffset);
    NtfsApplyResidentValueChange(Change.IrpContext, NtfsContainingFileRecord(Change.Context),
                                 NtfsFoundAttributeOffset(Change.Context), InnerOffset, Value, Length,
                                 Length != OldLength);
}

void ChangeResident(const VALUE_CHANGE& Change) {
    const uint32_t CurrentLength = NtfsFoundAttribute(Change.Context)->Form.Resident.ValueLength;
    if (Change.Offset > CurrentLength) WriteResident(Change, CurrentLength, nullptr, Change.Offset - CurrentLength);
    WriteResident(Change, Change.Offset, Change.Value, Change.Length);
}

// ---- Nonresident values

SCB* OpenNonresident(const VALUE_CHANGE& Change) {
    ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Change.Context);
    if (NtfsIsAttributeResident(Attribute)) {
        NtfsMakeAttributeNonresident(Change.IrpContext, Change.Fcb, Attribute, Change.CreateSectionUnderway,
                                     Change.Context);
    }

    SCB* const Scb = NtfsScbOfAttribute(Change.IrpContext, Change.Fcb, NtfsFoundAttribute(Change.Context));
    if (Scb->Header.AllocationSize > MAXULONG || (!Change.SetNewLength && Change.End() > Scb->Header.AllocationSize)) {
        NtfsRaiseCorruptFile(Change.IrpContext, Change.Fcb);
    }
    return Scb;
}

// While a section is being created for the stream, a change of size alone goes through the creator's file object.
FILE_OBJECT* GetCacheFileObject(const VALUE_CHANGE& Change, SCB* Scb, bool Writes) {
    IRP* const Irp = Change.IrpContext->RequestIrp;
    if (Scb->FileObject == nullptr && Change.CreateSectionUnderway && !Writes && Irp != nullptr) {
        FILE_OBJECT* const FileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
        if (FileObject != nullptr && FileObject->SectionObjectPointer == &Scb->NonpagedScb->SegmentObject)
            return FileObject;
    }
    NtfsCreateInternalStream(Change.IrpContext, Scb, false);
    return Scb->FileObject;
}

void SetFileSize(SCB* Scb, int64_t FileSize) {
    FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.FileSize = FileSize;
    Scb->Header.ValidDataLength = Min(Scb->Header.ValidDataLength, FileSize);
    Scb->ValidDataOnDisk = Min(Scb->ValidDataOnDisk, Scb->Header.ValidDataLength);
}

// Before the write, since the lazy writer drops whatever lies beyond the file size.
void Lengthen(const VALUE_CHANGE& Change, SCB* Scb, FILE_OBJECT* FileObject) {
    const VCN Allocated = ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize);
    const VCN Needed = ClustersFromBytes(Scb->Vcb, Change.End());
    if (Needed > Allocated) {
        NtfsExtendAllocation(Change.IrpContext, FileObject, Scb, Allocated, Needed - Allocated, false);
        NtfsNoteAllocatedLength(Scb);
    }
    SetFileSize(Scb, Change.End());
    NtfsPublishCacheSizes(FileObject, Scb);
}

void Shorten(const VALUE_CHANGE& Change, SCB* Scb, FILE_OBJECT* FileObject) {
    const int64_t NewLength = Change.End();

    // The same transaction may grow the value again over these bytes, and would see nothing there to undo.
    if (Change.Logged) {
        NtfsWriteValuePages(Change.IrpContext, Scb, NewLength, nullptr, Scb->Header.ValidDataLength - NewLength, true);
    }
    SetFileSize(Scb, NewLength);

    // A list tends to grow back, so it keeps its clusters until half of them are spare.
    const int64_t Spare = Scb->Header.AllocationSize - NewLength;
    if (Spare >= Scb->Vcb->BytesPerCluster && (Scb->AttributeTypeCode != $ATTRIBUTE_LIST || Spare > NewLength)) {
        NtfsRemoveAllocation(Change.IrpContext, FileObject, Scb, ClustersFromBytes(Scb->Vcb, NewLength), MAXLONGLONG,
                             true, false);
        NtfsNoteAllocatedLength(Scb);
    }
    NtfsPublishCacheSizes(FileObject, Scb);
}

void WriteNonresident(const VALUE_CHANGE& Change, SCB* Scb) {
    const int64_t Valid = Scb->Header.ValidDataLength;
    NtfsWriteValuePages(Change.IrpContext, Scb, Valid, nullptr, Change.Offset - Valid, Change.Logged);
    NtfsWriteValuePages(Change.IrpContext, Scb, Change.Offset, Change.Value, Change.Length, Change.Logged);
}

// A logged change takes from the log the new bytes, the old ones, and twice the old ones held back to undo them. As
// much again can go to the records' headers, to the ends of log pages that records leave empty, and to releasing the
// clusters of a fragmented value that gets shorter. If that is much of the log, and two checkpoints have not made room,
// the request would be retried for ever.
void RefuseIfLogIsTooSmall(const VALUE_CHANGE& Change, const SCB* Scb) {
    constexpr int64_t LOG_BYTES_PER_BYTE = 6;
    const int64_t Touched =
        Change.SetNewLength ? Max(Change.End(), Scb->Header.FileSize) - Change.Offset : Change.Length;
    if (Change.Logged && FlagOn(Change.IrpContext->Flags, IRP_CONTEXT_FLAG_REPEATED_LOG_FULL) &&
        Touched * LOG_BYTES_PER_BYTE > Scb->Vcb->LogFileScb->Header.FileSize / 2) {
        NtfsRaiseStatus(Change.IrpContext, STATUS_DISK_FULL);
    }
}

void ChangeNonresident(const VALUE_CHANGE& Change) {
    SCB* const Scb = OpenNonresident(Change);
    RefuseIfLogIsTooSmall(Change, Scb);
    const int64_t OldSize = Scb->Header.FileSize;
    const int64_t OldValid = Scb->Header.ValidDataLength;

    // What lies beyond the valid data reads as zeros already, but a logged value must be valid throughout.
    const bool Writes = Change.Logged || (Change.Length != 0 && (Change.Value != nullptr || Change.Offset < OldValid));
    FILE_OBJECT* const FileObject = GetCacheFileObject(Change, Scb, Writes);

    if (Change.End() > OldSize) Lengthen(Change, Scb, FileObject);
    if (Writes) WriteNonresident(Change, Scb);
    if (Change.SetNewLength && Change.End() < OldSize) Shorten(Change, Scb, FileObject);

    const int64_t Valid = Scb->Header.ValidDataLength;
    const bool Advanced = Change.Logged && Valid > OldValid;
    if (Advanced) SetFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    if (Advanced || Scb->Header.FileSize != OldSize) {
        NtfsWriteAttributeSizes(Change.IrpContext, Scb, Valid, Advanced, true);
        NtfsNoteFileSize(Scb);
    }
}

}  // namespace

void NtfsModifyAttributeValue(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t ValueOffset, const void* Value,
                              uint32_t Length, bool SetNewLength, bool LogNonresidentWrites, bool CreateSectionUnderway,
                              bool PreserveContext, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    const VALUE_CHANGE Change{.IrpContext = IrpContext,
                              .Fcb = Fcb,
                              .Context = Context,
                              .Offset = ValueOffset,
                              .Value = static_cast<const uint8_t*>(Value),
                              .Length = Length,
                              .SetNewLength = SetNewLength,
                              .Logged = LogNonresidentWrites,
                              .CreateSectionUnderway = CreateSectionUnderway};
    if (MakeResidentRoom(Change)) return ChangeResident(Change);

    const ATTRIBUTE_IDENTITY Identity(NtfsFoundAttribute(Context));
    ChangeNonresident(Change);
    if (PreserveContext) Identity.Find(IrpContext, Fcb, Context);
}
