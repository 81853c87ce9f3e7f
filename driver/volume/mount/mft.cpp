// Bringing the MFT up. While it has no mapping its first records stay mapped, because nothing could read them in.
#include "volume/mount/mft.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/strucsup/snapshot.h"
#include "core/strucsup/teardown.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/bitmpsup/records.h"
#include "ondisk/checksup.h"
#include "ondisk/mftsup/filerecords.h"
#include "volume/mount/systemfiles.h"

namespace {

// Brings up the MFT and its mirror in two stages around restart. First, each is opened with one
// run from the start clusters in the VCB, and the four mirrored records are checked and searched
// for the volume information. Once the log has been replayed, the same records are mapped again,
// and the provisional runs and sizes give way to those that the records state. The MFT then gets a
// new stream file object, and record allocation is set up after its bitmap has been opened. All
// stages work on MftScb and Mft2Scb of the VCB.
constexpr uint32_t MIRRORED_RECORDS = 4;
constexpr uint32_t MFT_EXTEND_GRANULARITY = 16;

// The mirrored records, mapped in both files.
struct FIRST_RECORDS {
    // The Record pointers lead into the mappings in Maps and must not outlive them.
    PINNED Maps[MIRRORED_RECORDS];
    PINNED MirrorMaps[MIRRORED_RECORDS];
    FILE_RECORD_HEADER* Record[MIRRORED_RECORDS] = {};
};

int64_t ProvisionalSize(const VCB* Vcb) {
    // A run has to consist of whole clusters: four 1 KB records give 4096 bytes with 4 KB
    // clusters, but 65536 with 64 KB clusters.
    return Max(MIRRORED_RECORDS * Vcb->BytesPerFileRecordSegment, Vcb->BytesPerCluster);
}

// The sequence number of record 0 is not insisted on.
FILE_REFERENCE FirstRecordReference(uint32_t Index) {
    return NtfsMakeFileReference(Index, static_cast<uint16_t>(Index));
}

void MapMirrorRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t Index, FIRST_RECORDS& First) {
    void* Record;
    // With 1 KB records the shift is 10, so record 3 is mapped at byte 3072. The address is
    // dropped, as the mapping itself is what counts.
    NtfsMapStreamData(IrpContext, Vcb->Mft2Scb, int64_t{Index} << Vcb->MftShift, Vcb->BytesPerFileRecordSegment,
                      &First.MirrorMaps[Index], &Record);
}

void OpenWithOneRun(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB** Slot, uint32_t FileNumber, LCN Lcn) {
    const int64_t Clusters = ClustersFromBytes(Vcb, ProvisionalSize(Vcb));
    // An Lcn past the end leaves a negative remainder and is refused too. With 1000 clusters and a
    // run of 8, Lcn 992 passes and 993 raises.
    if (Clusters > Vcb->TotalClusters - Lcn) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);

    // A size other than zero keeps the open from looking for the sizes in a file record, which
    // could not be read yet.
    NtfsOpenSystemFile(IrpContext, Slot, Vcb, FileNumber, ProvisionalSize(Vcb), $DATA, /*Logged=*/true);
    CcSetAdditionalCacheAttributes((*Slot)->FileObject, /*DisableReadAhead=*/true, /*DisableWriteBehind=*/true);
    // Must come before the first access to the stream, which would otherwise find no cluster to
    // read from.
    NtfsAddMcbEntry(&(*Slot)->Mcb, 0, Lcn, Clusters);
}

// The record has passed its structure check, so the walk stays inside it.
VOLUME_INFORMATION FindVolumeInformation(IRP_CONTEXT* IrpContext, const FILE_RECORD_HEADER* FileRecord) {
    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFirstAttribute(FileRecord);
    // A record without attributes is damage, while one that merely lacks the volume information
    // belongs to a volume that is not ours.
    if (Attribute->TypeCode == $END) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    do {
        Attribute = NtfsNextAttribute(Attribute);
        if (Attribute->TypeCode == $END) NtfsRaiseStatus(IrpContext, STATUS_WRONG_VOLUME);
    } while (Attribute->TypeCode != $VOLUME_INFORMATION);

    if (!NtfsIsAttributeResident(Attribute) || Attribute->Form.Resident.ValueLength < sizeof(VOLUME_INFORMATION))
        ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    // Returned by value, because the caller's mapping of the record ends when the caller returns.
    return ReadUnaligned<VOLUME_INFORMATION>(NtfsAttributeValue(Attribute));
}

void DescribeByOwnRecords(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    SCB* const Mft = Vcb->MftScb;
    SCB* const Mirror = Vcb->Mft2Scb;
    // Restart may have left other sizes here. The four records have to lie within the file while
    // they are mapped below.
    Mft->Header.AllocationSize = ProvisionalSize(Vcb);
    Mft->Header.FileSize = ProvisionalSize(Vcb);
    Mft->Header.ValidDataLength = ProvisionalSize(Vcb);

    // A repair from the mirror that was made before restart went with the purge, and is made again here.
    FIRST_RECORDS First;
    for (uint32_t Index = 0; Index < MIRRORED_RECORDS; ++Index) {
        NtfsMapMftRecord(IrpContext, Vcb, FirstRecordReference(Index), &First.Maps[Index], &First.Record[Index],
                         nullptr);
        MapMirrorRecord(IrpContext, Vcb, Index, First);
    }
    if (First.Record[MASTER_FILE_TABLE_NUMBER]->SequenceNumber != Mft->Fcb->FileReference.SequenceNumber)
        NtfsMarkVolumeCorrupt(IrpContext);

    // From here until the preloads neither file has a run. The records held in First are what the
    // new mapping is read from, so First must live until the end of the function.
    for (SCB* const Scb : {Mft, Mirror}) {
        NtfsTruncateMcb(&Scb->Mcb, 0, MAXLONGLONG, /*RemoveRuns=*/true);
        ClearFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED | SCB_STATE_FILE_SIZE_LOADED);
    }
    // Loads just enough to reach the system records; NtfsReloadMft loads the rest through them.
    // With 1 KB records and 4 KB clusters, record 15 starts at byte 15360, which is in cluster 3.
    const int64_t LastSystemRecord = int64_t{FIRST_USER_FILE_NUMBER - 1} << Vcb->MftShift;
    NtfsPreloadAllocation(IrpContext, Mft, 0, ClustersFromBytesTruncate(Vcb, LastSystemRecord));
    NtfsPreloadAllocation(IrpContext, Mirror, 0, MAXLONGLONG);
    NtfsLoadScbFromAttribute(IrpContext, Mft);
    NtfsLoadScbFromAttribute(IrpContext, Mirror);
}

// Four small records fill only a part of the first page, and the rest of it was never read.
void DropPartialPage(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    // Four records of 512 bytes with clusters of up to 2 KB give 2048 bytes, half of a 4 KB page.
    // With 4 KB clusters the whole page was read and nothing is to be done.
    const auto Length = static_cast<uint32_t>(ProvisionalSize(Vcb));
    if (Length >= PAGE_SIZE) return;

    SCB* const Mft = Vcb->MftScb;
    {
        const CC_FILE_SIZES Sizes = CcFileSizesOf(Mft->Header);
        // Shortened for the flush, so that the unread rest of the page is not written over records
        // on the disk. The old sizes return at the end of the block, also after a raise.
        Mft->Header.FileSize = Length;
        Mft->Header.ValidDataLength = Length;
        const ScopeExit Restore([&] {
            Mft->Header.FileSize = Sizes.FileSize;
            Mft->Header.ValidDataLength = Sizes.ValidDataLength;
        });
        NtfsRaiseIfFlushFailed(IrpContext, CcFlushCache(&Mft->NonpagedScb->SegmentObject));
    }
    // Has to follow the flush, or changes in the page would be lost. The next access reads the
    // whole page through the new mapping.
    CcPurgeCacheSection(&Mft->NonpagedScb->SegmentObject);
}

void ReplaceStreamFileObject(IRP_CONTEXT* IrpContext, SCB* Mft) {
    // The extra count keeps the SCB alive between the deletion of its old file object and the
    // creation of the new one.
    NtfsIncrementCloseCounts(Mft, /*SystemFile=*/true, /*ReadOnly=*/false);
    const ScopeExit Uncount([&] {
        NtfsDecrementCloseCounts(IrpContext, Mft, nullptr, /*SystemFile=*/true, /*ReadOnly=*/false,
                                 /*DecrementCountsOnly=*/true);
    });
    NtfsDeleteInternalStreams(Mft, /*Truncate=*/false);
    NtfsCreateInternalStream(IrpContext, Mft, /*UpdateScb=*/false);
    CcSetFileSizes(Mft->FileObject, CcFileSizesOf(Mft->Header));
    CcSetAdditionalCacheAttributes(Mft->FileObject, /*DisableReadAhead=*/true, /*DisableWriteBehind=*/false);
}

}  // namespace

void NtfsOpenProvisionalMft(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    OpenWithOneRun(IrpContext, Vcb, &Vcb->MftScb, MASTER_FILE_TABLE_NUMBER, Vcb->MftStartLcn);
    OpenWithOneRun(IrpContext, Vcb, &Vcb->Mft2Scb, MASTER_FILE_TABLE2_NUMBER, Vcb->Mft2StartLcn);
}

VOLUME_INFORMATION NtfsCheckFirstMftRecords(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    FIRST_RECORDS First;
    for (uint32_t Index = 0; Index < MIRRORED_RECORDS; ++Index) {
        ATTRIBUTE_RECORD_HEADER* FirstAttribute;
        NtfsReadFileRecord(IrpContext, Vcb, FirstRecordReference(Index), &First.Maps[Index], &First.Record[Index],
                           &FirstAttribute, nullptr);
        // All four records are checked before anything is taken from the volume file's record. The
        // mirror's are mapped but not compared.
        if (!NtfsCheckFileRecord(IrpContext, Vcb, First.Record[Index])) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
        MapMirrorRecord(IrpContext, Vcb, Index, First);
    }
    return FindVolumeInformation(IrpContext, First.Record[VOLUME_DASD_NUMBER]);
}

void NtfsFlushMftAndMirror(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    for (const SCB* const Scb : {Vcb->Mft2Scb, Vcb->MftScb})
        NtfsRaiseIfFlushFailed(IrpContext, CcFlushCache(&Scb->NonpagedScb->SegmentObject));
}

void NtfsReloadMft(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    // The sizes that restart worked with are nothing to return to.
    NtfsFreeSnapshotsForFcb(IrpContext, nullptr);
    // The new mapping must be in place before the partial page is purged, since the page is read
    // back through it.
    DescribeByOwnRecords(IrpContext, Vcb);
    DropPartialPage(IrpContext, Vcb);

    CcSetFileSizes(Vcb->Mft2Scb->FileObject, CcFileSizesOf(Vcb->Mft2Scb->Header));
    ReplaceStreamFileObject(IrpContext, Vcb->MftScb);
    // The system records can be read by now, so the mapping can be followed to its end.
    NtfsPreloadAllocation(IrpContext, Vcb->MftScb, 0, MAXLONGLONG);
}

void NtfsInitializeMftAllocation(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    NtfsFindMftBitmapAttribute(IrpContext, Vcb, &Context);
    NtfsCreateInternalStream(IrpContext, Vcb->MftScb, /*UpdateScb=*/true);

    // The MFT grows by whole clusters and by at least 16 records: 1 KB records in 64 KB clusters
    // give 64, in 4 KB clusters 16.
    const uint32_t Granularity = Max(MFT_EXTEND_GRANULARITY, Vcb->FileRecordsPerCluster);
    NtfsInitializeRecordAllocation(IrpContext, Vcb->MftScb, &Context, Vcb->BytesPerFileRecordSegment, Granularity,
                                   Granularity, &Vcb->MftRecordAllocationContext);
}
