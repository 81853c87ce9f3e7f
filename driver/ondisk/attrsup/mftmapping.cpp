// Repacking the MFT's own mapping. The run map holds all of it, so the records may disagree with each other until
// the rewrite is done. What must hold then is that each record lies in clusters that the ones before it describe:
// otherwise a mount could not reach it.

#include "ondisk/attrsup/mftmapping.h"

#include "ondisk/allocsup/pairs.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/attrlist.h"
#include "ondisk/attrsup/extension.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/bitmpsup/mftreserve.h"

namespace {

struct REWRITE {
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
    SCB* Scb;
    VCN NextVcn = 0;  // the first that the records so far do not describe
    VCN LastVcn = 0;
    bool Changed = false;
    bool LeftFull = false;  // some record has lost its reserve
    ATTRIBUTE_CURSOR Context{};
};

void ClearDefragState(VCB* Vcb, uint32_t Bits) {
    FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
    ClearFlag(Vcb->MftDefragState, Bits);
}

[[noreturn]] void RaiseBadMapping(const REWRITE& Rewrite) {
    ClearDefragState(Rewrite.Vcb, VCB_MFT_DEFRAG_ENABLED);
    NtfsRaiseCorruptFile(Rewrite.IrpContext, Rewrite.Scb->Fcb);
}

bool FindNextRecord(REWRITE& Rewrite) {
    if (!NtfsFindNextScbAttribute(Rewrite.IrpContext, Rewrite.Scb, &Rewrite.Context)) return false;
    if (NtfsIsAttributeResident(NtfsFoundAttribute(&Rewrite.Context)) || !NtfsHasAttributeList(&Rewrite.Context)) {
        RaiseBadMapping(Rewrite);
    }
    return true;
}

uint32_t SegmentOfRecord(const REWRITE& Rewrite) {
    return NtfsUnsafeSegmentNumber(NtfsContainingFileReference(Rewrite.Vcb, &Rewrite.Context));
}

// Lower records let the MFT's tail be given back.
bool IsReservedRecordLower(const REWRITE& Rewrite) {
    return FlagOn(Rewrite.Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD) &&
           Rewrite.Scb->ScbType.Mft.ReservedIndex < SegmentOfRecord(Rewrite);
}

// Where the record's runs are to stop. It keeps its reserve unless the next record could then not be reached.
VCN ChooseStopVcn(REWRITE& Rewrite, uint32_t* Size) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(&Rewrite.Context);
    const uint32_t Room = PtrOffset(NtfsMappingPairs(Attribute), NtfsNextAttribute(Attribute)) +
                          NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&Rewrite.Context));

    VCN StopVcn;
    const auto Plan = [&](uint32_t Budget) {
        *Size = NtfsSizeMappingPairs(&Rewrite.Scb->Mcb, Budget, Rewrite.NextVcn, &Rewrite.LastVcn, &StopVcn);
    };
    Plan(Room - Min(Room, Rewrite.Vcb->MftMappingReserve));

    VCN RequiredVcn = Rewrite.NextVcn;
    if (const auto* Next = NtfsPeekStreamContinuation(Rewrite.IrpContext, Rewrite.Scb->Fcb, &Rewrite.Context)) {
        const VCN HoldsNext = NtfsLastVcnOfFileRecord(Rewrite.Vcb, NtfsUnsafeSegmentNumber(Next->SegmentReference));
        RequiredVcn = Max(RequiredVcn, Min(HoldsNext, Rewrite.LastVcn));
    }
    if (StopVcn > RequiredVcn) return StopVcn;

    Plan(Room);
    if (StopVcn <= RequiredVcn) NtfsRaiseStatus(Rewrite.IrpContext, STATUS_DISK_FULL);
    if (Room - *Size < Rewrite.Vcb->MftRecordReserve) Rewrite.LeftFull = true;
    return StopVcn;
}

// LowestVcn has no log operation of its own, so the file record is logged whole, before and after.
void SetRecordRuns(REWRITE& Rewrite, VCN StopVcn, uint32_t Size) {
    IRP_CONTEXT* const IrpContext = Rewrite.IrpContext;
    ATTRIBUTE_CONTEXT* const Context = &Rewrite.Context;
    auto& Record = NtfsFoundAttribute(Context)->Form.Nonresident;

    SCRATCH_BUFFER Pairs(PagedPool, Size);
    NtfsBuildMappingPairs(&Rewrite.Scb->Mcb, Rewrite.NextVcn, &StopVcn, Pairs.Get());
    if (Record.LowestVcn != Rewrite.NextVcn)
        NtfsSetListEntryVcn(IrpContext, Rewrite.Scb->Fcb, Context, Rewrite.NextVcn);

    NtfsLogContainingFileRecord(IrpContext, Rewrite.Vcb, Context, false);
    Record.LowestVcn = Rewrite.NextVcn;
    NtfsApplyMappingPairsChange(IrpContext, Rewrite.Vcb, NtfsContainingFileRecord(Context),
                                NtfsFoundAttributeOffset(Context), Record.MappingPairsOffset, Pairs.Get(), Size);
    NtfsLogContainingFileRecord(IrpContext, Rewrite.Vcb, Context, true);
    Rewrite.Changed = true;
}

void RepackRecord(REWRITE& Rewrite) {
    uint32_t Size;
    const VCN StopVcn = ChooseStopVcn(Rewrite, &Size);
    const auto& Record = NtfsFoundAttribute(&Rewrite.Context)->Form.Nonresident;
    if (Record.LowestVcn != Rewrite.NextVcn || Record.HighestVcn != StopVcn - 1) SetRecordRuns(Rewrite, StopVcn, Size);
    Rewrite.NextVcn = StopVcn;
}

void RemoveSpareRecords(REWRITE& Rewrite) {
    if (!FindNextRecord(Rewrite)) return;
    do {
        NtfsUnlinkAttributeRecord(Rewrite.IrpContext, Rewrite.Scb->Fcb, true, false, &Rewrite.Context);
    } while (FindNextRecord(Rewrite));

    // The next reservation may get one of the records just freed.
    NtfsDropMftReservation(Rewrite.IrpContext, Rewrite.Vcb);
    Rewrite.Changed = true;
}

void AppendRecord(REWRITE& Rewrite) {
    NEW_FILE_RECORD New;
    NtfsAllocateNewFileRecord(Rewrite.IrpContext, Rewrite.Scb->Fcb, true, &New);
    if (NtfsLastVcnOfFileRecord(Rewrite.Vcb, NtfsUnsafeSegmentNumber(New.FileReference)) >= Rewrite.NextVcn) {
        NtfsRaiseStatus(Rewrite.IrpContext, STATUS_DISK_FULL);
    }

    const uint32_t Budget =
        NtfsMappingPairsBudget(Rewrite.Vcb, SIZEOF_PARTIAL_NONRES_ATTR_HEADER + Rewrite.Vcb->MftMappingReserve);
    Rewrite.NextVcn = 1 + NtfsAddContinuationRecord(Rewrite.IrpContext, Rewrite.Scb, New, 0, Rewrite.NextVcn,
                                                    Rewrite.LastVcn, Budget, &Rewrite.Context);
    Rewrite.Changed = true;
}

// While the list's VCNs are still in order, since a move finds its record by them.
void MoveOneRecordDown(REWRITE& Rewrite) {
    NtfsFindScbAttribute(Rewrite.IrpContext, Rewrite.Scb, &Rewrite.Context);
    while (FindNextRecord(Rewrite)) {
        if (!IsReservedRecordLower(Rewrite)) continue;
        NtfsMoveAttributeToNewRecord(Rewrite.IrpContext, Rewrite.Scb->Fcb, NtfsFoundAttribute(&Rewrite.Context),
                                     &Rewrite.Context);
        Rewrite.Changed = true;
        return;
    }
}

}  // namespace

bool NtfsRewriteMftMapping(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    REWRITE Rewrite{IrpContext, Vcb, Vcb->MftScb};
    MoveOneRecordDown(Rewrite);

    // The first record stays as it is.
    const ATTRIBUTE_RECORD_HEADER* const First = NtfsFindScbAttribute(IrpContext, Rewrite.Scb, &Rewrite.Context);
    if (NtfsIsAttributeResident(First)) RaiseBadMapping(Rewrite);
    Rewrite.NextVcn = First->Form.Nonresident.HighestVcn + 1;
    Rewrite.LastVcn = ClustersFromBytesTruncate(Vcb, Rewrite.Scb->Header.AllocationSize) - 1;

    uint32_t Repacked = 0;
    for (; Rewrite.NextVcn <= Rewrite.LastVcn && FindNextRecord(Rewrite); ++Repacked) RepackRecord(Rewrite);

    if (Rewrite.NextVcn > Rewrite.LastVcn) {
        RemoveSpareRecords(Rewrite);
    } else if (Repacked == 0) {
        RaiseBadMapping(Rewrite);
    }
    while (Rewrite.NextVcn <= Rewrite.LastVcn) AppendRecord(Rewrite);

    if (!Rewrite.LeftFull) ClearDefragState(Vcb, VCB_MFT_DEFRAG_MAPPING_FULL);
    return Rewrite.Changed;
}
