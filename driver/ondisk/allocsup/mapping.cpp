// Loading mapping pairs into run maps.
//
// A record is checked whole before any of it enters the map, and enters under one hold of the map's mutex: threads
// that share the stream never see half a range, and nothing is read or reported as damaged under that mutex.

#include "ondisk/allocsup/mapping.h"

#include <optional>

#include "core/ntfsdata/context.h"
#include "ondisk/allocsup/pairs.h"
#include "ondisk/attrsup/attrlist.h"
#include "ondisk/attrsup/support.h"

namespace {

MAPPING_PAIRS_READER ReadPairs(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return {IrpContext, Scb->Fcb, Attribute->Form.Nonresident.LowestVcn, NtfsMappingPairs(Attribute),
            NtfsNextAttribute(Attribute)};
}

bool MayOwnBootSector(const FCB* Fcb) {
    return NtfsFileNumber(Fcb) == BOOT_FILE_NUMBER || NtfsFileNumber(Fcb) == VOLUME_DASD_NUMBER;
}

// A record that is not where its neighbours put it would make the VCNs between them look like a hole.
void CheckBounds(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute, VCN MinLowestVcn,
                 VCN MaxLowestVcn) {
    if (NtfsIsAttributeResident(Attribute)) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    const auto& Record = Attribute->Form.Nonresident;
    if (Record.LowestVcn < MinLowestVcn || Record.LowestVcn > MaxLowestVcn ||
        Record.HighestVcn < Record.LowestVcn - 1 ||
        Record.HighestVcn >= ClustersFromBytesTruncate(Scb->Vcb, MAXLONGLONG)) {
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }
}

void CheckRuns(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    for (MAPPING_PAIRS_READER Run = ReadPairs(IrpContext, Scb, Attribute); Run.Next();) {
        if (Run.Lcn == UNUSED_LCN) continue;
        if (Run.NextVcn - 1 > Attribute->Form.Nonresident.HighestVcn ||
            Run.Lcn > Scb->Vcb->TotalClusters - (Run.NextVcn - Run.Vcn) ||
            (Run.Lcn == 0 && !MayOwnBootSector(Scb->Fcb))) {
            NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
        }
    }
}

bool AddRuns(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    NTFS_MCB* const Mcb = &Scb->Mcb;
    const auto& Record = Attribute->Form.Nonresident;

    FAST_MUTEX_HOLD Hold(Mcb->FastMutex);
    ScopeExit Unload([&] { NtfsTruncateMcb(Mcb, Record.LowestVcn, MAXLONGLONG, false, true); });

    NtfsDefineMcbRange(Mcb, Record.LowestVcn, Record.HighestVcn, true);
    NtfsAddMcbEntry(Mcb, Record.LowestVcn, UNUSED_LCN, 1, true);
    for (MAPPING_PAIRS_READER Run = ReadPairs(IrpContext, Scb, Attribute); Run.Next();) {
        if (Run.Lcn != UNUSED_LCN && !NtfsAddMcbEntry(Mcb, Run.Vcn, Run.Lcn, Run.NextVcn - Run.Vcn, true)) return false;
    }
    Unload.Dismiss();
    return true;
}

void LoadRecord(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    // A loaded range may be ahead of its record, and reloading would bring freed runs back.
    const auto& Record = Attribute->Form.Nonresident;
    if (NtfsIsMcbSpanLoaded(&Scb->Mcb, Record.LowestVcn, Record.HighestVcn)) return;

    CheckRuns(IrpContext, Scb, Attribute);
    if (!AddRuns(IrpContext, Scb, Attribute)) {
        DbgPrint("Unable to add entry to Mcb\n");
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }
}

// Reading a record of the MFT's mapping that lies beyond the mapping so far would come back here without end.
void CheckNextMftRecordIsMapped(IRP_CONTEXT* IrpContext, SCB* MftScb, const ATTRIBUTE_CONTEXT* Context) {
    const ATTRIBUTE_LIST_ENTRY* const Entry = NtfsPeekStreamContinuation(IrpContext, MftScb->Fcb, Context);
    if (Entry == nullptr) return;

    const VCN LastVcn = NtfsLastVcnOfFileRecord(MftScb->Vcb, NtfsUnsafeSegmentNumber(Entry->SegmentReference));
    if (!NtfsIsMcbSpanLoaded(&MftScb->Mcb, 0, LastVcn)) NtfsRaiseCorruptFile(IrpContext, MftScb->Fcb);
}

// Loads the record that covers Vcn, or the stream's last. Returns the first VCN after that record.
VCN LoadRecordFor(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn) {
    // The single range of a non-paged map cannot tell a record that is not loaded from a hole.
    const VCN FirstVcn = Scb->Mcb.PoolType == PagedPool ? Vcn : 0;
    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFindScbAttribute(IrpContext, Scb, &Context, &FirstVcn);
    CheckBounds(IrpContext, Scb, Attribute, 0, FirstVcn);

    for (;;) {
        LoadRecord(IrpContext, Scb, Attribute);
        const VCN NextVcn = Attribute->Form.Nonresident.HighestVcn + 1;
        if (NextVcn > Vcn) return NextVcn;

        if (Scb == Scb->Vcb->MftScb) CheckNextMftRecordIsMapped(IrpContext, Scb, &Context);
        if (!NtfsFindNextScbAttribute(IrpContext, Scb, &Context)) return NextVcn;
        Attribute = NtfsFoundAttribute(&Context);
        CheckBounds(IrpContext, Scb, Attribute, NextVcn, NextVcn);
    }
}

bool MayLoad(const SCB* Scb) {
    const VCB* const Vcb = Scb->Vcb;
    return !FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS) &&
           !(Scb == Vcb->MftScb && FlagOn(Vcb->Vpb->Flags, VPB_MOUNTED));
}

}  // namespace

bool NtfsMapVcnToLcn(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN* Lcn, int64_t* ClusterCount,
                     MCB_RANGE_HANDLE* RangeHandle, uint32_t* RunIndex) {
    ASSERT(Vcn >= 0);
    const auto LookUp = [&] {
        return NtfsLookupMcbEntry(&Scb->Mcb, Vcn, Lcn, ClusterCount, nullptr, nullptr, RangeHandle, RunIndex);
    };
    if (LookUp()) return *Lcn != UNUSED_LCN;

    VCN HoleEnd = MAXLONGLONG;
    if (MayLoad(Scb)) {
        // Held across the second lookup, which a purge must not get ahead of.
        // A read that has changed stacks would wait for the thread that holds the file on its behalf.
        const TOP_LEVEL_CONTEXT* const TopLevel = NtfsGetTopLevelContext();
        std::optional<RESOURCE_HOLD> Hold;
        if (TopLevel == nullptr || !TopLevel->StackOverflowRead) Hold.emplace(Scb->Header.Resource, ResourceShared);
        const VCN MappingEnd = LoadRecordFor(IrpContext, Scb, Vcn);
        if (LookUp()) return *Lcn != UNUSED_LCN;

        // A non-paged map ends with its last run, so it misses in a hole that ends a record.
        if (MappingEnd > Vcn && MappingEnd < ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize)) {
            HoleEnd = MappingEnd;
        }
    }
    *Lcn = UNUSED_LCN;
    *ClusterCount = HoleEnd - Vcn;
    return false;
}

uint32_t NtfsPreloadAllocation(IRP_CONTEXT* IrpContext, SCB* Scb, VCN StartingVcn, VCN EndingVcn) {
    PAGED_CODE();
    if (StartingVcn > EndingVcn) return 0;

    LCN Lcn;
    int64_t ClusterCount;
    if (Scb->Mcb.PoolType != PagedPool) {
        // Such a map may end inside a record, which a change would then store with a hole for the rest. So it is
        // loaded whole, except for the MFT, whose later records cannot be read before a mount has learnt its size.
        NtfsMapVcnToLcn(IrpContext, Scb, Scb == Scb->Vcb->MftScb ? EndingVcn : MAXLONGLONG, &Lcn, &ClusterCount);
        return 1;
    }

    uint32_t Ranges = 0;
    for (VCN Vcn = StartingVcn; Vcn <= EndingVcn;) {
        MCB_RANGE_HANDLE Range;
        NtfsMapVcnToLcn(IrpContext, Scb, Vcn, &Lcn, &ClusterCount, &Range);

        uint32_t Runs;
        VCN LastRunVcn;
        if (!NtfsCountMcbRangeRuns(&Scb->Mcb, Range, &Runs) || Runs == 0 ||
            !NtfsGetNextMcbEntry(&Scb->Mcb, &Range, Runs - 1, &LastRunVcn, &Lcn, &ClusterCount) ||
            LastRunVcn + ClusterCount <= Vcn) {
            break;
        }
        Vcn = LastRunVcn + ClusterCount;
        Ranges += 1;
    }
    return Ranges;
}
