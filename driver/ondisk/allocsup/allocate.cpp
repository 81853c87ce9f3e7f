// Creating nonresident attributes and extending them. Whatever the allocator has put into the run map is stored in
// the attribute records before the request commits, and noted in the snapshot before it is put there.

#include "ondisk/allocsup/allocate.h"

#include "core/strucsup/snapshot.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/allocsup/pairs.h"
#include "ondisk/allocsup/store.h"
#include "ondisk/attrsup/insert.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/bitmpsup/clusters.h"

namespace {

// A stream that grows by small steps is offered this many times what it asks for.
constexpr int64_t GROWTH_FACTOR = 32;

// What a base record needs besides a new attribute: its own header, the standard information and a nonresident list.
constexpr uint32_t BASE_RECORD_OVERHEAD = 384;
// Enough for the longest run.
constexpr uint32_t MIN_PAIRS_BUDGET = 24;

// Only user data may come in parts; the callers that allocate for metadata cannot commit in between.
bool MustAllocateAtOnce(ATTRIBUTE_TYPE_CODE TypeCode) { return !NtfsIsTypeCodeUserData(TypeCode); }

// The first VCN after the runs in the map.
VCN EndOfRuns(SCB* Scb) {
    VCN LastVcn;
    LCN LastLcn;
    return NtfsLookupLastMcbEntry(&Scb->Mcb, &LastVcn, &LastLcn) ? LastVcn + 1 : 0;
}

// ---- Creating

void StartEmptyStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (FlagOn(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED)) return NtfsSnapshotScb(IrpContext, Scb);

    Scb->Header.ValidDataLength = 0;
    Scb->Header.FileSize = 0;
    Scb->Header.AllocationSize = 0;
    Scb->ValidDataOnDisk = 0;

    // Once there is a snapshot, it is for a failed request to take these back.
    constexpr uint32_t NEW_STREAM =
        SCB_STATE_HEADER_INITIALIZED | SCB_STATE_FILE_SIZE_LOADED | SCB_STATE_CREATED_IN_REQUEST;
    SetFlag(Scb->ScbState, NEW_STREAM);
    ScopeExit TakeBack([&] { ClearFlag(Scb->ScbState, NEW_STREAM); });
    NtfsSnapshotScb(IrpContext, Scb);
    TakeBack.Dismiss();
}

int64_t InitialClusters(const SCB* Scb, uint16_t AttributeFlags, int64_t AllocationSize) {
    const bool Compressed = FlagOn(AttributeFlags & Scb->Vcb->AttributeFlagsMask, ATTRIBUTE_FLAG_COMPRESSION_MASK);
    const int64_t Unit = Max(NtfsClustersPerUnit(Scb), Compressed ? 1 << NTFS_CLUSTERS_PER_COMPRESSION : 1);
    return AlignUp(ClustersFromBytes(Scb->Vcb, AllocationSize), Unit);
}

// A new record starts in the base record, where a very long name leaves less than the usual room for its runs.
uint32_t InitialPairsBudget(const VCB* Vcb, const UNICODE_STRING& Name) {
    const int64_t Room = int64_t{Vcb->BytesPerFileRecordSegment} - BASE_RECORD_OVERHEAD -
                         SIZEOF_FULL_NONRES_ATTR_HEADER - QuadAlign(Name.Length);
    return static_cast<uint32_t>(Max(Min(Room, Vcb->NonresidentThreshold), MIN_PAIRS_BUDGET));
}

ATTRIBUTE_RECORD_HEADER MakeFirstHeader(const SCB* Scb, ATTRIBUTE_TYPE_CODE TypeCode, const UNICODE_STRING& Name,
                                        uint16_t Flags, uint32_t PairsSize, VCN HighestVcn) {
    const bool Compressed = FlagOn(Flags, ATTRIBUTE_FLAG_COMPRESSION_MASK);
    ATTRIBUTE_RECORD_HEADER Header = NtfsMakeAttributeHeader(
        TypeCode, NONRESIDENT_FORM, Compressed ? SIZEOF_FULL_NONRES_ATTR_HEADER : SIZEOF_PARTIAL_NONRES_ATTR_HEADER,
        Name, Flags, PairsSize);

    auto& Record = Header.Form.Nonresident;
    Record.HighestVcn = HighestVcn;
    Record.AllocatedLength = BytesFromClusters(Scb->Vcb, HighestVcn + 1);
    if (Compressed) {
        Record.CompressionUnit = NTFS_CLUSTERS_PER_COMPRESSION;
        Record.TotalAllocated = Scb->TotalAllocated;
    }
    return Header;
}

// ---- Extending

struct EXTENSION {
    VCN Vcn;
    int64_t Needed;
    int64_t Desired;  // at least Needed

    void Advance(int64_t Clusters) {
        Vcn += Clusters;
        Needed -= Clusters;
        Desired -= Clusters;
    }
};

void AskForMoreThanNeeded(const VCB* Vcb, EXTENSION& Extension) {
    const int64_t Most = NTFS_VCN_LIMIT - Extension.Vcn;
    const int64_t Generous = Extension.Needed * GROWTH_FACTOR;
    const VCN PageEnd = AlignUp(Extension.Vcn + Extension.Needed, Max(Vcb->ClustersPerPage, 1u));
    Extension.Needed = Min(PageEnd - Extension.Vcn, Most);
    Extension.Desired = Min(Max(Generous, Extension.Needed), Most);
}

// The hole that ends a written unit is what marks the unit as compressed, so it must not be filled.
void SkipRestOfWrittenUnit(const SCB* Scb, EXTENSION& Extension) {
    const int64_t Unit = NtfsClustersPerUnit(Scb);
    if (Extension.Vcn >= AlignUp(ClustersFromBytes(Scb->Vcb, Scb->ValidDataOnDisk), Unit)) return;
    Extension.Advance(AlignUp(Extension.Vcn, Unit) - Extension.Vcn);
    if (Extension.Needed <= 0 && Extension.Desired > 0) Extension.Needed = 1;
}

// Returns how many clusters from the extension's VCN on are allocated now.
int64_t AllocateSome(IRP_CONTEXT* IrpContext, SCB* Scb, const EXTENSION& Extension, bool AtEnd) {
    int64_t Covered = Extension.Desired;
    if (!NtfsAllocateClusters(IrpContext, Scb->Vcb, Scb, Extension.Vcn, MustAllocateAtOnce(Scb->AttributeTypeCode),
                              Extension.Needed, &Covered)) {
        return Extension.Needed;
    }

    ATTRIBUTE_CURSOR Context;
    NtfsFindScbAttribute(IrpContext, Scb, &Context);
    if (AtEnd) {
        NtfsStoreMappingPairsToEnd(IrpContext, Scb, &Context, Extension.Vcn);
    } else {
        NtfsStoreMappingPairs(IrpContext, Scb, &Context, &Extension.Vcn, Extension.Needed);
    }
    return Covered;
}

// Whether the caller's place can take the record. An extension record that cannot may hold nothing else that could
// move out of the way, as when the stream's record shared it with a single long run map; a place found afresh is in
// the base record, which can always make room.
bool FitsWhereItStands(const FCB* Fcb, const ATTRIBUTE_RECORD_HEADER& Header, const ATTRIBUTE_CONTEXT* Context) {
    return NtfsIsInBaseRecord(Fcb, Context) ||
           NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Context)) >= Header.RecordLength;
}

}  // namespace

bool NtfsCreateNonresidentAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_TYPE_CODE TypeCode,
                                    const UNICODE_STRING* Name, uint16_t AttributeFlags, bool AllocateAll, bool LogIt,
                                    int64_t AllocationSize, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    const int64_t Clusters = InitialClusters(Scb, AttributeFlags, AllocationSize);
    if (Clusters < 0 || Clusters > NTFS_VCN_LIMIT) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);

    StartEmptyStream(IrpContext, Scb);
    Scb->TotalAllocated = 0;
    if (Clusters != 0) {
        NtfsNoteModifiedVcns(IrpContext, Scb, 0, MAXLONGLONG);
        int64_t Covered = Clusters;
        NtfsAllocateClusters(IrpContext, Scb->Vcb, Scb, 0, MustAllocateAtOnce(TypeCode), Clusters, &Covered);
    }

    ATTRIBUTE_CURSOR LocalContext;
    const bool Positioned = Context != nullptr;
    if (!Positioned) Context = &LocalContext;
    NtfsCreateAttributeFromMcb(IrpContext, Scb, TypeCode, Name, AttributeFlags, LogIt, Positioned, Context);

    const VCN NextVcn = EndOfRuns(Scb);
    if (NextVcn >= Clusters) return true;
    if (!AllocateAll) return false;

    NtfsStartLoggingFileRecord(IrpContext, Scb->Fcb, &LogIt);
    NtfsExtendAllocation(IrpContext, nullptr, Scb, NextVcn, Clusters - NextVcn, false);
    NtfsFindScbAttribute(IrpContext, Scb, Context);
    return true;
}

bool NtfsCreateAttributeFromMcb(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_TYPE_CODE TypeCode,
                                const UNICODE_STRING* Name, uint16_t AttributeFlags, bool LogIt,
                                bool SkipExistenceCheck, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    ASSERT(AttributeFlags == 0 || NtfsIsTypeCodeCompressible(TypeCode));
    VCB* const Vcb = Scb->Vcb;
    FCB* const Fcb = Scb->Fcb;
    const UNICODE_STRING& RecordName = NtfsNameOrEmpty(Name);

    VCN StopVcn;
    const uint32_t Size = NtfsSizeMappingPairs(&Scb->Mcb, InitialPairsBudget(Vcb, RecordName), 0, nullptr, &StopVcn);
    const bool Fits = StopVcn == MAXLONGLONG;

    // A file whose record is not logged yet stays in that one record; its creator comes back for the rest.
    const bool GiveBack = !Fits && !LogIt && TypeCode == $DATA && IrpContext->MajorFunction == IRP_MJ_CREATE;
    if (GiveBack) {
        NtfsDeallocateClusters(IrpContext, Vcb, &Scb->Mcb, StopVcn, MAXLONGLONG, &Scb->TotalAllocated);
        NtfsTruncateMcb(&Scb->Mcb, StopVcn, MAXLONGLONG, true);
    }

    SCRATCH_BUFFER Pairs(NonPagedPool, Size);
    VCN HighestVcn = StopVcn;
    NtfsBuildMappingPairs(&Scb->Mcb, 0, &HighestVcn, Pairs.Get());
    const ATTRIBUTE_RECORD_HEADER Header =
        MakeFirstHeader(Scb, TypeCode, RecordName, AttributeFlags & Vcb->AttributeFlagsMask, Size, HighestVcn);

    ROOM_PASSES Passes;
    do {
        Passes.Count(IrpContext, Fcb);
        if (!std::exchange(SkipExistenceCheck, false) || !FitsWhereItStands(Fcb, Header, Context)) {
            NtfsFindPlaceForAttribute(IrpContext, Fcb, Header, RecordName, nullptr, Context);
        }
    } while (!NtfsGetSpaceToInsert(IrpContext, Fcb, Header, &LogIt, Context));

    NtfsInsertAttributeRecord(IrpContext, Fcb, Header, RecordName, Pairs.Get(), Size, LogIt, Context);
    Scb->Header.AllocationSize = Header.Form.Nonresident.AllocatedLength;

    if (!Fits && !GiveBack) {
        NtfsStartLoggingFileRecord(IrpContext, Fcb, &LogIt);
        NtfsStoreMappingPairs(IrpContext, Scb, Context);
    }
    return !GiveBack;
}

void NtfsExtendAllocation(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, VCN StartingVcn,
                          int64_t ClusterCount, bool AskForMore) {
    PAGED_CODE();
    VCB* const Vcb = Scb->Vcb;
    if (FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS)) return;
    if (StartingVcn < 0 || ClusterCount < 0 || ClusterCount > NTFS_VCN_LIMIT - StartingVcn) {
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    }

    const VCN EndVcn = StartingVcn + ClusterCount;
    const bool AtEnd = BytesFromClusters(Vcb, EndVcn) >= Scb->Header.AllocationSize;
    NtfsPreloadAllocation(IrpContext, Scb, StartingVcn, EndVcn - 1);
    NtfsNoteModifiedVcns(IrpContext, Scb, StartingVcn, AtEnd ? MAXLONGLONG : EndVcn - 1);

    // Inside the stream, anything extra would land in ranges that are neither loaded nor stored.
    EXTENSION Extension{StartingVcn, ClusterCount, ClusterCount};
    if (AskForMore && AtEnd && ClusterCount != 0) AskForMoreThanNeeded(Vcb, Extension);
    SkipRestOfWrittenUnit(Scb, Extension);

    while (Extension.Needed > 0) {
        const int64_t Covered = AllocateSome(IrpContext, Scb, Extension, AtEnd);
        if (AtEnd) NtfsPublishCacheSizes(FileObject, Scb);
        SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);

        Extension.Advance(Covered);
        Extension.Desired = Extension.Needed;
        if (Extension.Needed > 0) NtfsCommitRequest(IrpContext);
    }
}
