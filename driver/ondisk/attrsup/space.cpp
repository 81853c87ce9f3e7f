// Making room in a file record. Pushing one large attribute out is preferred, since it keeps the file's small
// attributes together; only when there is none is the record split.

#include "ondisk/attrsup/space.h"

#include <algorithm>

#include "core/strucsup/scb.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/definitions.h"
#include "ondisk/attrsup/extension.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/indexsup/insert.h"

namespace {

constexpr uint32_t CANDIDATES = 3;

bool IsWorthMoving(const FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute, uint32_t SizeNeeded,
                   const ATTRIBUTE_CONTEXT* Context) {
    const bool IsLarge = Attribute->RecordLength >= Fcb->Vcb->NonresidentThreshold;
    if (NtfsIsMftFile(Fcb)) return Attribute->TypeCode != $DATA || (IsLarge && NtfsIsInBaseRecord(Fcb, Context));
    if (IsLarge || Attribute->TypeCode != $ATTRIBUTE_LIST) return IsLarge;

    // A split cannot move the list, and might not leave enough behind it.
    const FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    return PtrOffset(FileRecord, NtfsNextAttribute(Attribute)) + SizeNeeded + FILE_RECORD_END_MARKER_SPACE >
           FileRecord->BytesAllocated;
}

bool TryPushOut(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_RECORD_HEADER* Attribute, ATTRIBUTE_CONTEXT* Context) {
    if (Attribute->TypeCode == $INDEX_ROOT) {
        SCB* const IndexScb = NtfsCreateScb(IrpContext, Fcb, $INDEX_ALLOCATION, NtfsAttributeName(Attribute));
        if (IndexScb->ScbType.Index.ChangeInProgress) return false;
        NtfsPushIndexRoot(IrpContext, IndexScb);
    } else if (NtfsIsAttributeResident(Attribute)) {
        if (NtfsIsTypeResidentOnly(Fcb->Vcb, Attribute->TypeCode)) return false;
        NtfsMakeAttributeNonresident(IrpContext, Fcb, Attribute, false);
    } else {
        if (Attribute->TypeCode <= $ATTRIBUTE_LIST ||
            NtfsIsOnlyAttribute(NtfsContainingFileRecord(Context), Attribute)) {
            return false;
        }
        NtfsMoveAttributeToNewRecord(IrpContext, Fcb, Attribute, Context);
    }
    return true;
}

}  // namespace

bool NtfsGetSpaceForAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t Length, ATTRIBUTE_CONTEXT* Context) {
    ASSERT(IsAligned(Length, 8));
    NtfsPinFoundAttribute(IrpContext, Fcb->Vcb, Context);
    if (NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Context)) >= Length) return true;
    NtfsMakeRoomInFileRecord(IrpContext, Fcb, Length, Context);
    return false;
}

bool NtfsGetSpaceToGrowAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t NewLength, ATTRIBUTE_CONTEXT* Context) {
    const uint32_t Growth = NewLength - Min(NewLength, NtfsFoundAttribute(Context)->RecordLength);
    return NtfsGetSpaceForAttribute(IrpContext, Fcb, Growth, Context);
}

void NtfsMakeRoomInFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t SizeNeeded, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    ATTRIBUTE_RECORD_HEADER* Largest[CANDIDATES];
    NtfsFindLargestAttributes(NtfsContainingFileRecord(Context), CANDIDATES, Largest);

    for (ATTRIBUTE_RECORD_HEADER* Attribute : Largest) {
        if (Attribute != nullptr && IsWorthMoving(Fcb, Attribute, SizeNeeded, Context) &&
            TryPushOut(IrpContext, Fcb, Attribute, Context)) {
            return;
        }
    }

    if (NtfsIsMftFile(Fcb)) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    NtfsSplitFileRecord(IrpContext, Fcb, SizeNeeded, Context);
}

void NtfsFindLargestAttributes(const FILE_RECORD_HEADER* FileRecord, uint32_t Count,
                               ATTRIBUTE_RECORD_HEADER** Largest) {
    ATTRIBUTE_RECORD_HEADER** const End = Largest + Count;
    std::fill(Largest, End, nullptr);

    for (auto* Attribute = NtfsFirstAttribute(FileRecord); Attribute->TypeCode != $END;
         Attribute = NtfsNextAttribute(Attribute)) {
        auto** const Slot = std::find_if(Largest, End, [&](const ATTRIBUTE_RECORD_HEADER* Other) {
            return Other == nullptr || Other->RecordLength < Attribute->RecordLength;
        });
        if (Slot == End) continue;
        std::move_backward(Slot, End - 1, End);
        *Slot = Attribute;
    }
}
