// Storing run maps. Records are rewritten from the last one concerned to the first, each from the map as a whole,
// and the map's ranges are made to follow the records' bounds.

#include "ondisk/allocsup/store.h"

#include <algorithm>

#include "core/ntfsdata/context.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/allocsup/pairs.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/extension.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/space.h"
#include "ondisk/attrsup/support.h"

namespace {

struct STORE {
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
    ATTRIBUTE_CONTEXT* Context;
    VCN FirstVcn;
    VCN LastVcn;                // to be described by the record in hand and by those added after it
    bool AtEnd;                 // the stream grows at its end, so records are filled to the brim
    uint32_t HeaderGrowth = 0;  // room to leave in the record in hand
    bool Appends = false;       // FirstVcn lies beyond the old allocation

    bool IsMft() const { return Scb == Scb->Vcb->MftScb; }
};

// How much of a record's runs its pairs are to hold.
struct PAIRS_PLAN {
    uint32_t Size;
    VCN StopVcn;
};

bool IsBeingHotFixed(const SCB* Scb) {
    const TOP_LEVEL_CONTEXT* const TopLevel = NtfsGetTopLevelContext();
    return TopLevel != nullptr && TopLevel->HotFixScb == Scb;
}

PAIRS_PLAN PlanPairs(SCB* Scb, uint32_t Budget, VCN LowestVcn, VCN LastVcn) {
    PAIRS_PLAN Plan;
    Plan.Size = NtfsSizeMappingPairs(&Scb->Mcb, Budget, LowestVcn, &LastVcn, &Plan.StopVcn);
    return Plan;
}

// Logs only from the first byte that changes.
void ReplacePairs(IRP_CONTEXT* IrpContext, SCB* Scb, PAIRS_PLAN Plan, bool LogIt, ATTRIBUTE_CONTEXT* Context) {
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    const uint8_t* const Old = NtfsMappingPairs(Attribute);
    const uint32_t OldSize = PtrOffset(Old, NtfsNextAttribute(Attribute));
    if (Plan.Size > OldSize + NtfsFileRecordFreeBytes(FileRecord)) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    SCRATCH_BUFFER New(NonPagedPool, Plan.Size);
    NtfsBuildMappingPairs(&Scb->Mcb, Attribute->Form.Nonresident.LowestVcn, &Plan.StopVcn, New.Get());
    const uint32_t Same = PtrOffset(Old, std::mismatch(Old, Old + Min(OldSize, Plan.Size), New.Get()).first);
    const uint32_t InnerOffset = PtrOffset(Attribute, Old + Same);

    if (LogIt) {
        NtfsLogAttributeChange(IrpContext, Scb->Vcb, Context, {ReplaceMappingPairs, New.Get() + Same, Plan.Size - Same},
                               {ReplaceMappingPairs, Old + Same, OldSize - Same}, InnerOffset);
    } else {
        NtfsPinFoundAttribute(IrpContext, Scb->Vcb, Context);
    }
    NtfsApplyMappingPairsChange(IrpContext, Scb->Vcb, FileRecord, NtfsFoundAttributeOffset(Context), InnerOffset,
                                New.Get() + Same, Plan.Size - Same);
    ASSERT(Attribute->Form.Nonresident.HighestVcn == Plan.StopVcn);
}

// The MFT's records keep a reserve, into which a hole or a replaced cluster can grow them later.
uint32_t BudgetFor(const STORE& Store, uint32_t MappingPairsOffset) {
    const bool KeepsReserve =
        Store.IsMft() && Store.AtEnd && NtfsHasAttributeList(Store.Context) && !IsBeingHotFixed(Store.Scb);
    const VCB* const Vcb = Store.Scb->Vcb;
    return NtfsMappingPairsBudget(Vcb, MappingPairsOffset + (KeepsReserve ? Vcb->MftMappingReserve : 0));
}

// Finds the record that is to hold LastVcn, and makes all that it is to describe one loaded range.
const ATTRIBUTE_RECORD_HEADER* EnterRecord(STORE& Store) {
    SCB* const Scb = Store.Scb;
    const ATTRIBUTE_RECORD_HEADER* const Attribute =
        NtfsFindScbAttribute(Store.IrpContext, Scb, Store.Context, &Store.LastVcn);
    const auto& Record = Attribute->Form.Nonresident;
    if (NtfsIsAttributeResident(Attribute) || Record.LowestVcn < 0 || Record.LowestVcn > Store.LastVcn) {
        NtfsRaiseCorruptFile(Store.IrpContext, Scb->Fcb);
    }

    Store.LastVcn = Max(Store.LastVcn, Record.HighestVcn);
    if (Scb->Mcb.PoolType == PagedPool) {
        NtfsNoteModifiedVcns(Store.IrpContext, Scb, Record.LowestVcn, Store.LastVcn);
        NtfsPreloadAllocation(Store.IrpContext, Scb, Record.LowestVcn, Record.HighestVcn);
        NtfsDefineMcbRange(&Scb->Mcb, Record.LowestVcn, Store.LastVcn);
    }
    return Attribute;
}

bool DeservesOwnFileRecord(const STORE& Store, uint32_t NewLength) {
    const FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Store.Context);
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Store.Context);
    const uint32_t Threshold = Store.Scb->Vcb->NonresidentThreshold;

    return NewLength > Attribute->RecordLength + NtfsFileRecordFreeBytes(FileRecord) &&
           Attribute->TypeCode != $ATTRIBUTE_LIST && !NtfsIsOnlyAttribute(FileRecord, Attribute) &&
           (Attribute->RecordLength >= Threshold || (NewLength >= Threshold && NtfsHasAttributeList(Store.Context))) &&
           (!Store.IsMft() || NtfsIsInBaseRecord(Store.Scb->Fcb, Store.Context));
}

// Leaves the cursor on the record, which has room for the plan.
PAIRS_PLAN PrepareRecord(STORE& Store) {
    FCB* const Fcb = Store.Scb->Fcb;
    for (ROOM_PASSES Passes;; Passes.Count(Store.IrpContext, Fcb)) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = EnterRecord(Store);
        const auto& Record = Attribute->Form.Nonresident;
        const uint32_t PairsOffset = Record.MappingPairsOffset + Store.HeaderGrowth;

        const PAIRS_PLAN Plan = PlanPairs(Store.Scb, BudgetFor(Store, PairsOffset), Record.LowestVcn, Store.LastVcn);
        if (Plan.StopVcn == Record.LowestVcn) NtfsRaiseCorruptFile(Store.IrpContext, Fcb);

        const uint32_t NewLength = QuadAlign(PairsOffset + Plan.Size);
        if (DeservesOwnFileRecord(Store, NewLength)) {
            NtfsMoveAttributeToNewRecord(Store.IrpContext, Fcb, Attribute, Store.Context);
        } else if (NtfsGetSpaceToGrowAttribute(Store.IrpContext, Fcb, NewLength, Store.Context)) {
            return Plan;
        }
    }
}

// A record that overflows in the middle of a stream gives up part of what would still fit, or the next change
// would overflow it again.
PAIRS_PLAN LeaveSlack(const STORE& Store, VCN LowestVcn, const PAIRS_PLAN& Full) {
    NTFS_MCB* const Mcb = &Store.Scb->Mcb;
    MCB_RANGE_HANDLE Range;
    uint32_t Low, High;
    if (!NtfsLookupMcbEntry(Mcb, LowestVcn, nullptr, nullptr, nullptr, nullptr, &Range, &Low) ||
        !NtfsLookupMcbEntry(Mcb, Full.StopVcn - 1, nullptr, nullptr, nullptr, nullptr, nullptr, &High)) {
        return Full;
    }

    VCN Vcn;
    LCN Lcn;
    int64_t ClusterCount;
    const uint32_t Kept = Store.Appends ? (High - Low) * 7 / 8 : (High - Low) / 2;
    if (!NtfsGetNextMcbEntry(Mcb, &Range, Low + Kept, &Vcn, &Lcn, &ClusterCount)) return Full;
    return PlanPairs(Store.Scb, Full.Size, LowestVcn, Vcn + ClusterCount - 1);
}

void NoteFullMftRecord(const STORE& Store) {
    VCB* const Vcb = Store.Scb->Vcb;
    if (NtfsIsInBaseRecord(Store.Scb->Fcb, Store.Context) ||
        NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Store.Context)) >= Vcb->MftRecordReserve) {
        return;
    }
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    SetFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ACTIVE | VCB_MFT_DEFRAG_MAPPING_FULL);
}

void ContinueInNewRecords(const STORE& Store, VCN NextVcn) {
    SCB* const Scb = Store.Scb;
    if (Store.IsMft() && IsBeingHotFixed(Scb)) NtfsRaiseStatus(Store.IrpContext, STATUS_INTERNAL_ERROR);
    // This is the list itself, which nothing could lead to a second record.
    if (!NtfsHasAttributeList(Store.Context)) NtfsRaiseStatus(Store.IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    const uint16_t Flags = NtfsFoundAttribute(Store.Context)->Flags;
    const uint32_t Budget = BudgetFor(Store, SIZEOF_PARTIAL_NONRES_ATTR_HEADER + QuadAlign(Scb->AttributeName.Length));
    while (NextVcn <= Store.LastVcn) {
        NEW_FILE_RECORD New;
        NtfsAllocateNewFileRecord(Store.IrpContext, Scb->Fcb, Store.IsMft(), &New);
        NextVcn = 1 + NtfsAddContinuationRecord(Store.IrpContext, Scb, New, Flags, NextVcn, Store.LastVcn, Budget,
                                                Store.Context);
    }
}

// Returns the record's LowestVcn.
VCN RewriteRecord(STORE& Store) {
    PAIRS_PLAN Plan = PrepareRecord(Store);
    const VCN LowestVcn = NtfsFoundAttribute(Store.Context)->Form.Nonresident.LowestVcn;

    if (Plan.StopVcn <= Store.LastVcn && !Store.AtEnd && !Store.IsMft()) Plan = LeaveSlack(Store, LowestVcn, Plan);
    ReplacePairs(Store.IrpContext, Store.Scb, Plan, true, Store.Context);
    if (Store.IsMft()) NoteFullMftRecord(Store);
    if (Plan.StopVcn <= Store.LastVcn) ContinueInNewRecords(Store, Plan.StopVcn);
    return LowestVcn;
}

// Of the first record, on which the cursor stands.
VCN LastAllocatedVcn(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_CONTEXT* Context) {
    const ATTRIBUTE_RECORD_HEADER* const First = NtfsFoundAttribute(Context);
    if (NtfsIsAttributeResident(First) || First->Form.Nonresident.LowestVcn != 0)
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    return ClustersFromBytes(Scb->Vcb, First->Form.Nonresident.AllocatedLength) - 1;
}

void StoreRuns(STORE Store) {
    SCB* const Scb = Store.Scb;
    const VCN OldLastVcn = LastAllocatedVcn(Store.IrpContext, Scb, Store.Context);
    const ATTRIBUTE_RECORD_HEADER* const First = NtfsFoundAttribute(Store.Context);
    Store.Appends = Store.FirstVcn > OldLastVcn;

    const bool Grows = Store.LastVcn > OldLastVcn;
    if (Grows) Scb->Header.AllocationSize = BytesFromClusters(Scb->Vcb, Store.LastVcn + 1);
    if (Grows || (NtfsHasTotalAllocated(First) && First->Form.Nonresident.TotalAllocated != Scb->TotalAllocated)) {
        NtfsWriteAttributeSizes(Store.IrpContext, Scb, Scb->Header.ValidDataLength, false, true);
    }

    while (Store.LastVcn >= Store.FirstVcn) {
        Store.LastVcn = RewriteRecord(Store) - 1;
        Store.AtEnd = false;
    }
    NtfsFindScbAttribute(Store.IrpContext, Scb, Store.Context);
}

const ATTRIBUTE_RECORD_HEADER* MakeRoomForHeader(IRP_CONTEXT* IrpContext, SCB* Scb, uint32_t Growth,
                                                 ATTRIBUTE_CONTEXT* Context) {
    for (ROOM_PASSES Passes;; Passes.Count(IrpContext, Scb->Fcb)) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFindScbAttribute(IrpContext, Scb, Context);
        const FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);

        if (NtfsFileRecordFreeBytes(FileRecord) < Growth && NtfsIsOnlyAttribute(FileRecord, Attribute)) {
            const VCN HighestVcn = Attribute->Form.Nonresident.HighestVcn;
            NtfsPreloadAllocation(IrpContext, Scb, 0, HighestVcn);
            StoreRuns({IrpContext, Scb, Context, 0, HighestVcn, false, Growth});
        } else if (NtfsGetSpaceToGrowAttribute(IrpContext, Scb->Fcb, Attribute->RecordLength + Growth, Context)) {
            return Attribute;
        }
    }
}

}  // namespace

void NtfsStoreMappingPairs(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context, const VCN* Vcn,
                           int64_t ClusterCount) {
    PAGED_CODE();
    if (Vcn == nullptr) return NtfsStoreMappingPairsToEnd(IrpContext, Scb, Context, MAXLONGLONG);
    StoreRuns({IrpContext, Scb, Context, *Vcn, *Vcn + ClusterCount - 1, false});
}

void NtfsStoreMappingPairsToEnd(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context, VCN FirstVcn) {
    PAGED_CODE();
    VCN LastVcn = -1;
    LCN LastLcn;
    NtfsLookupLastMcbEntry(&Scb->Mcb, &LastVcn, &LastLcn);

    // A stream may end in a hole, and a compressed one ends with a whole unit.
    LastVcn = AlignUp(Max(LastVcn, LastAllocatedVcn(IrpContext, Scb, Context)) + 1, NtfsClustersPerUnit(Scb)) - 1;
    if (LastVcn < 0) return;
    if (NtfsClustersPerUnit(Scb) != 1) NtfsTruncateMcb(&Scb->Mcb, LastVcn + 1, MAXLONGLONG, true);

    StoreRuns({IrpContext, Scb, Context, Min(FirstVcn, LastVcn), LastVcn, true});
}

void NtfsShrinkMappingPairs(IRP_CONTEXT* IrpContext, SCB* Scb, bool LogIt, VCN LastVcn, ATTRIBUTE_CONTEXT* Context,
                            bool SetAllocationSize) {
    PAGED_CODE();
    const VCN LowestVcn = NtfsFoundAttribute(Context)->Form.Nonresident.LowestVcn;
    ReplacePairs(IrpContext, Scb, PlanPairs(Scb, MAXULONG, LowestVcn, LastVcn), LogIt, Context);
    if (SetAllocationSize) NtfsCutStreamSizes(Scb, BytesFromClusters(Scb->Vcb, LastVcn + 1));
}

void NtfsGrowNonresidentHeader(IRP_CONTEXT* IrpContext, SCB* Scb, uint16_t NewAttributeFlags) {
    PAGED_CODE();
    if (!NtfsIsTypeCodeCompressible(Scb->AttributeTypeCode) || NewAttributeFlags == 0) return;

    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* Old = NtfsFindScbAttribute(IrpContext, Scb, &Context);
    if (NtfsIsAttributeResident(Old) || NtfsHasTotalAllocated(Old)) return;

    constexpr uint32_t KEPT = SIZEOF_PARTIAL_NONRES_ATTR_HEADER;
    constexpr uint16_t GROWTH = SIZEOF_FULL_NONRES_ATTR_HEADER - KEPT;
    Old = MakeRoomForHeader(IrpContext, Scb, GROWTH, &Context);

    SCRATCH_BUFFER Buffer(PagedPool, Old->RecordLength + GROWTH);
    auto* const New = Buffer.Get<ATTRIBUTE_RECORD_HEADER>();
    RtlCopyMemory(New, Old, KEPT);
    RtlCopyMemory(Add2Ptr(New, KEPT + GROWTH), Add2Ptr(Old, KEPT), Old->RecordLength - KEPT);
    New->RecordLength += GROWTH;
    New->NameOffset = New->NameLength != 0 ? New->NameOffset + GROWTH : 0;
    New->Form.Nonresident.MappingPairsOffset += GROWTH;
    New->Form.Nonresident.TotalAllocated = Scb->TotalAllocated;

    // The instance stays, and with it the list entry.
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(&Context);
    NtfsLogAttributeChange(IrpContext, Scb->Vcb, &Context, {RemoveAttribute},
                           {InsertAttribute, Old, Old->RecordLength});
    NtfsApplyRemoveAttribute(IrpContext, FileRecord, NtfsFoundAttributeOffset(&Context));
    NtfsLogAttributeChange(IrpContext, Scb->Vcb, &Context, {InsertAttribute, New, New->RecordLength},
                           {RemoveAttribute});
    NtfsApplyInsertAttribute(IrpContext, FileRecord, NtfsFoundAttributeOffset(&Context), New);
}
