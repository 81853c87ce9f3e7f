// Freeing a stream's clusters. Large jobs go from the end in blocks, so that each transaction stays small and each
// commit leaves a whole stream that is merely longer than asked for.

#include "ondisk/allocsup/deallocate.h"

#include "logging/logsup/commit.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/allocsup/store.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/bitmpsup/clusters.h"

namespace {

constexpr uint32_t RUNS_PER_BLOCK = 128;

// No more of a stream's mapping than this is loaded at a time.
constexpr int64_t BYTES_PER_PIECE = int64_t{1} << 32;

struct REMOVAL {
    IRP_CONTEXT* IrpContext;
    FILE_OBJECT* FileObject;
    SCB* Scb;
    bool Truncates;
    bool LogIt;
    bool BreakupAllowed;
    VCN LastVcn;  // of what is still to be freed; never beyond the allocation
    bool Committed = false;
};

VCN AllocationEnd(const SCB* Scb) { return ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize); }

void StoreRange(const REMOVAL& Removal, VCN StartingVcn, VCN LastVcn) {
    ATTRIBUTE_CURSOR Context;
    NtfsFindScbAttribute(Removal.IrpContext, Removal.Scb, &Context);
    NtfsStoreMappingPairs(Removal.IrpContext, Removal.Scb, &Context, &StartingVcn, LastVcn - StartingVcn + 1);
}

bool FreeClusters(const REMOVAL& Removal, VCN StartingVcn, VCN EndingVcn) {
    SCB* const Scb = Removal.Scb;
    return NtfsDeallocateClusters(Removal.IrpContext, Scb->Vcb, &Scb->Mcb, StartingVcn, EndingVcn,
                                  &Scb->TotalAllocated);
}

// ---- Holes

// Beyond the data that is on the disk it does not matter which clusters a VCN has. Only the topmost block may push its
// clusters up, though: those of a lower one would land in the hole that has just been made above it.
bool MayShiftRuns(const REMOVAL& Removal) {
    const SCB* const Scb = Removal.Scb;
    const IRP_CONTEXT* const TopLevel = Removal.IrpContext->TopLevelIrpContext;
    const int64_t Unit = NtfsClustersPerUnit(Scb);

    return Removal.LogIt && !Removal.Committed && Unit != 1 && FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED) &&
           !FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING) &&
           Removal.LastVcn >= AlignUp(ClustersFromBytes(Scb->Vcb, Scb->ValidDataOnDisk), Unit) &&
           (TopLevel == Removal.IrpContext || TopLevel->MajorFunction != IRP_MJ_SET_INFORMATION);
}

// Makes the hole by moving the later runs up and freeing what falls off the end. A compressed stream that is
// written in order so packs its units together on the disk.
bool TryShiftRuns(const REMOVAL& Removal, VCN StartingVcn) {
    SCB* const Scb = Removal.Scb;
    if (!MayShiftRuns(Removal) || NtfsPreloadAllocation(Removal.IrpContext, Scb, StartingVcn, MAXLONGLONG) > 1)
        return false;

    NtfsNoteModifiedVcns(Removal.IrpContext, Scb, StartingVcn, MAXLONGLONG);
    if (!NtfsSplitMcb(&Scb->Mcb, StartingVcn, Removal.LastVcn - StartingVcn + 1)) return false;

    const VCN EndVcn = AllocationEnd(Scb);
    ScopeExit Unload([&] { NtfsTruncateMcb(&Scb->Mcb, StartingVcn, MAXLONGLONG, false); });
    FreeClusters(Removal, EndVcn, MAXLONGLONG);
    NtfsTruncateMcb(&Scb->Mcb, EndVcn, MAXLONGLONG, true);
    StoreRange(Removal, StartingVcn, EndVcn - 1);
    Unload.Dismiss();
    return true;
}

bool IsHoleAlready(const REMOVAL& Removal, VCN StartingVcn) {
    LCN Lcn;
    int64_t Count;
    return NtfsLookupMcbEntry(&Removal.Scb->Mcb, StartingVcn, &Lcn, &Count, nullptr, nullptr, nullptr, nullptr) &&
           Lcn == UNUSED_LCN && Count > Removal.LastVcn - StartingVcn;
}

// A retry after a full log passes over the same pieces again, so those that are done must log nothing.
void MakeHole(const REMOVAL& Removal, VCN StartingVcn) {
    if (IsHoleAlready(Removal, StartingVcn)) return;
    if (TryShiftRuns(Removal, StartingVcn)) return;
    if (FreeClusters(Removal, StartingVcn, Removal.LastVcn) && Removal.LogIt) {
        StoreRange(Removal, StartingVcn, Removal.LastVcn);
    }
}

// ---- Truncation

// The first record stays even when nothing is left for it to map.
void CutRecords(const REMOVAL& Removal, VCN StartingVcn) {
    SCB* const Scb = Removal.Scb;
    ATTRIBUTE_CURSOR Context;
    NtfsFindScbAttribute(Removal.IrpContext, Scb, &Context, &StartingVcn);
    do {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(&Context);
        const auto& Record = Attribute->Form.Nonresident;
        if (NtfsIsAttributeResident(Attribute) || Record.LowestVcn < 0)
            NtfsRaiseCorruptFile(Removal.IrpContext, Scb->Fcb);

        if (Record.LowestVcn >= StartingVcn && Record.LowestVcn != 0) {
            NtfsUnlinkAttributeRecord(Removal.IrpContext, Scb->Fcb, true, false, &Context);
        } else if (Record.HighestVcn >= StartingVcn) {
            NtfsShrinkMappingPairs(Removal.IrpContext, Scb, true, StartingVcn - 1, &Context, false);
        }
    } while (NtfsFindNextScbAttribute(Removal.IrpContext, Scb, &Context));
}

void Truncate(const REMOVAL& Removal, VCN StartingVcn) {
    SCB* const Scb = Removal.Scb;
    const int64_t NewAllocationSize = BytesFromClusters(Scb->Vcb, StartingVcn);

    FreeClusters(Removal, StartingVcn, MAXLONGLONG);
    NtfsTruncateMcb(&Scb->Mcb, StartingVcn, MAXLONGLONG, true);

    if (Removal.LogIt) {
        CutRecords(Removal, StartingVcn);
        NtfsCutStreamSizes(Scb, NewAllocationSize);
        NtfsWriteAttributeSizes(Removal.IrpContext, Scb, Scb->Header.ValidDataLength, false, true);
        NtfsPublishCacheSizes(Removal.FileObject, Scb);
    }
    if (NtfsClustersPerUnit(Scb) != 1) NtfsFreeCompressionReservation(Scb, NewAllocationSize, 0);
}

// ---- Pieces and blocks

// Frees from StartingVcn through what is left of the removal, all of which is loaded.
void NtfsRemoveAllocationPiece(REMOVAL& Removal, VCN StartingVcn) {
    Removal.Truncates ? Truncate(Removal, StartingVcn) : MakeHole(Removal, StartingVcn);
    Removal.LastVcn = StartingVcn - 1;
}

// The start of the last block above PieceStart: at most RUNS_PER_BLOCK runs, all of one range.
VCN ChooseBlockStart(const REMOVAL& Removal, VCN PieceStart) {
    NTFS_MCB* const Mcb = &Removal.Scb->Mcb;
    MCB_RANGE_HANDLE Range;
    uint32_t LastRun;
    uint32_t Runs = 0;
    if (NtfsLookupMcbEntry(Mcb, Removal.LastVcn, nullptr, nullptr, nullptr, nullptr, &Range, &LastRun)) {
        Runs = LastRun + 1;
    } else {
        NtfsCountMcbRangeRuns(Mcb, Range, &Runs);
    }

    VCN Vcn;
    LCN Lcn;
    int64_t ClusterCount;
    if (!NtfsGetNextMcbEntry(Mcb, &Range, Runs - Min(Runs, RUNS_PER_BLOCK), &Vcn, &Lcn, &ClusterCount))
        return PieceStart;
    return Max(PieceStart, AlignDown(Min(Vcn, Removal.LastVcn), NtfsClustersPerUnit(Removal.Scb)));
}

void RemoveInBlocks(REMOVAL& Removal, VCN PieceStart) {
    // The record before the piece is loaded too: it becomes the last, and may have to be cut.
    NtfsPreloadAllocation(Removal.IrpContext, Removal.Scb, Max(PieceStart - 1, 0),
                          Removal.Truncates ? MAXLONGLONG : Removal.LastVcn);

    while (Removal.BreakupAllowed) {
        const VCN BlockStart = ChooseBlockStart(Removal, PieceStart);
        if (BlockStart == PieceStart) break;

        Removal.LogIt = true;
        NtfsRemoveAllocationPiece(Removal, BlockStart);
        NtfsCommitRequest(Removal.IrpContext);
        Removal.Committed = true;
    }
    NtfsRemoveAllocationPiece(Removal, PieceStart);
}

}  // namespace

void NtfsRemoveAllocation(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, VCN StartingVcn, VCN EndingVcn,
                          bool LogIt, bool BreakupAllowed) {
    PAGED_CODE();
    REMOVAL Removal{.IrpContext = IrpContext,
                    .FileObject = FileObject,
                    .Scb = Scb,
                    .Truncates = EndingVcn == MAXLONGLONG,
                    .LogIt = LogIt,
                    .BreakupAllowed = BreakupAllowed,
                    .LastVcn = Min(EndingVcn, AllocationEnd(Scb) - 1)};
    if (StartingVcn > Removal.LastVcn) return;

    // A compressed stream ends with a whole unit.
    const int64_t Granule = Removal.Truncates ? NtfsClustersPerUnit(Scb) : 1;
    StartingVcn = AlignUp(StartingVcn, Granule);
    NtfsNoteModifiedVcns(IrpContext, Scb, StartingVcn, EndingVcn);

    const bool InPieces = BreakupAllowed && Scb->Header.AllocationSize >= BYTES_PER_PIECE;
    if (InPieces) Removal.LogIt = true;

    while (Removal.LastVcn >= StartingVcn) {
        if (Removal.Truncates && Removal.Committed) {
            // The retry lets a checkpoint and other requests in, and goes on from the new end.
            NtfsCommitRequest(IrpContext);
            NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
        }

        VCN PieceStart = StartingVcn;
        if (InPieces) {
            // Beyond the limit there is only a hole, of whatever length.
            const VCN Lowest = Min(Removal.LastVcn, NTFS_VCN_LIMIT) + 1 - ClustersFromBytes(Scb->Vcb, BYTES_PER_PIECE);
            PieceStart = Max(StartingVcn, AlignUp(Lowest, Granule));
        }
        RemoveInBlocks(Removal, PieceStart);

        // Thousands of pieces, even of mere hole, would fill the log, and each retry would start from the same end.
        if (Removal.LastVcn >= StartingVcn) NtfsCommitRequest(IrpContext);
    }
}
