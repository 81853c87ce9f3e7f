// Opening, mapping, flushing and closing the streams of restart.
#include "logging/restrsup/streams.h"

#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/resrcsup/callbacks.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/teardown.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "logging/logsup/openattr.h"
#include "logging/restrsup/query.h"
#include "logging/restrsup/restart.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/index.h"

namespace {

// Mount maps this many file records of the MFT and its mirror from the boot sector.
constexpr uint32_t RECORDS_MAPPED_BY_MOUNT = 4;

bool IsDataOfFileUpTo(const SCB* Scb, uint32_t LastFileNumber) {
    return Scb->AttributeTypeCode == $DATA && NtfsFileNumber(Scb->Fcb) <= LastFileNumber;
}

// The stream of an entry, unless it has none or a later entry stands for it.
SCB* OwnStreamOf(const VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    SCB* Scb = NtfsOpenAttributeScb(Vcb, Entry);
    const uint32_t Index = NtfsRestartIndexOf(&Vcb->OpenAttributeTable, Entry);
    return Scb != nullptr && Scb->NonpagedScb->OpenAttributeTableIndex == Index ? Scb : nullptr;
}

SCB* FindStream(VCB* Vcb, uint32_t TargetAttribute) {
    const auto* Entry = NtfsFindRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, TargetAttribute);
    return Entry != nullptr ? NtfsOpenAttributeScb(Vcb, Entry) : nullptr;
}

bool IsPossibleAttribute(const OPEN_ATTRIBUTE_ENTRY* Entry) {
    if (Entry->AttributeTypeCode == $INDEX_ALLOCATION) {
        const uint32_t Size = Entry->BytesPerIndexBuffer;
        return Size >= SEQUENCE_NUMBER_STRIDE && Size <= LARGEST_INDEX_BUFFER && std::has_single_bit(Size);
    }

    // These two stand for the raw volume while it is being mounted, and are never logged.
    const int64_t FileNumber = NtfsFullSegmentNumber(Entry->FileReference);
    return Entry->AttributeTypeCode != $DATA || (FileNumber != VOLUME_DASD_NUMBER && FileNumber != BOOT_FILE_NUMBER);
}

void OpenAttribute(IRP_CONTEXT* IrpContext, VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    NtfsRequireSoundLog(IrpContext, IsPossibleAttribute(Entry));
    const UNICODE_STRING Name = NtfsOpenAttributeName(Vcb, Entry);
    SCB* Scb = NtfsCreateScbForRestart(IrpContext, Vcb, Entry->FileReference, Entry->AttributeTypeCode, &Name,
                                       Entry->BytesPerIndexBuffer);
    SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);
    NtfsBindOpenAttribute(Vcb, Entry, Scb);
}

// Maps one cluster and grows the stream to hold it. False when the VCN is mapped elsewhere already.
bool MapCluster(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN Lcn) {
    VCB* Vcb = Scb->Vcb;
    NtfsRequireSoundLog(IrpContext, Lcn > 0 && Lcn < Vcb->TotalClusters && Scb != Vcb->LogFileScb);

    const bool MappedByMount = IsDataOfFileUpTo(Scb, MASTER_FILE_TABLE2_NUMBER) &&
                               BytesFromClusters(Vcb, Vcn) < RECORDS_MAPPED_BY_MOUNT * Vcb->BytesPerFileRecordSegment;
    if (!MappedByMount && !NtfsAddMcbEntry(&Scb->Mcb, Vcn, Lcn, 1)) return false;

    if (const int64_t End = BytesFromClusters(Vcb, Vcn + 1); End > Scb->Header.AllocationSize) {
        Scb->Header.AllocationSize = End;
        Scb->Header.FileSize = End;
        Scb->Header.ValidDataLength = End;
        if (Scb->FileObject != nullptr) CcSetFileSizes(Scb->FileObject, CcFileSizesOf(Scb->Header));
    }
    return true;
}

void ReplaceCluster(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN Lcn) {
    NtfsRemoveMcbEntries(&Scb->Mcb, Vcn, 1);
    NtfsRequireSoundLog(IrpContext, MapCluster(IrpContext, Scb, Vcn, Lcn));
}

// A stream that was closed and opened again has two entries, and its clusters may have changed in between. The pages
// of the older entry were written or discarded when it was closed, so it is the one to give way.
void SettleCollision(IRP_CONTEXT* IrpContext, SCB* Scb, RESTART_TABLE_HOLDER* DirtyPageTable, DIRTY_PAGE_ENTRY* Page,
                     uint32_t Cluster) {
    const VCN Vcn = Page->Vcn + Cluster;
    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(DirtyPageTable, [&](DIRTY_PAGE_ENTRY* Other) {
        if (Other == Page || Vcn < Other->Vcn || Vcn >= Other->Vcn + Other->LcnCount) return;
        if (FindStream(Scb->Vcb, Other->TargetAttribute) != Scb) return;

        const int64_t OtherCluster = Vcn - Other->Vcn;
        if (Other->Lcns[OtherCluster] == 0 || Other->Lcns[OtherCluster] == Page->Lcns[Cluster]) return;
        if (Other->OldestLsn > Page->OldestLsn) {
            Page->Lcns[Cluster] = 0;
        } else {
            Other->Lcns[OtherCluster] = 0;
        }
    });
    if (Page->Lcns[Cluster] != 0) ReplaceCluster(IrpContext, Scb, Vcn, Page->Lcns[Cluster]);
}

// A value that one transaction cut and then grew again has other clusters now. Its old bytes belong in the old ones,
// which the file record is getting back.
bool IsMappedForUndo(SCB* Scb, const NTFS_LOG_RECORD_HEADER* LogRecord) {
    const bool MayHaveMoved = LogRecord->UndoOperation == UpdateNonresidentValue && Scb != Scb->Vcb->MftScb;
    for (uint32_t Cluster = 0; Cluster < LogRecord->LcnCount; ++Cluster) {
        LCN Lcn;
        if (!NtfsLookupMcbEntry(&Scb->Mcb, LogRecord->FirstVcn + Cluster, &Lcn) || Lcn == UNUSED_LCN) return false;
        if (MayHaveMoved && Lcn != LogRecord->LcnArray()[Cluster]) return false;
    }
    return true;
}

NTSTATUS FlushAsLazyWriter(SCB* Scb) {
    void* Context = NtfsCacheContext(Scb, false);
    NtfsAcquireScbForLazyWrite(Context, true);
    const NTSTATUS Status = CcFlushCache(&Scb->NonpagedScb->SegmentObject);
    NtfsReleaseScbFromLazyWrite(Context);
    return Status;
}

// Returns the stream to the state of one that was never loaded, and lets it go.
void CloseStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    const POOL_TYPE PoolType = Scb->Mcb.PoolType;
    NtfsUninitializeNtfsMcb(&Scb->Mcb);
    NtfsInitializeNtfsMcb(&Scb->Mcb, Scb, &Scb->McbArray, PoolType);
    ClearFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED | SCB_STATE_FILE_SIZE_LOADED);
    if (NtfsIsIndexScb(Scb)) Scb->ScbType.Index.BytesPerIndexBuffer = 0;

    // What could not be flushed has no clusters any more.
    if (Scb->FileObject != nullptr) {
        NtfsDeleteInternalStreams(Scb, true);
        return;
    }

    FCB* Fcb = Scb->Fcb;
    bool RemovedFcb = false;
    NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true);
    const ScopeExit Release([&] {
        if (!RemovedFcb) NtfsReleaseFcb(IrpContext, Fcb);
    });
    NtfsTeardownStructures(IrpContext, Scb, nullptr, false, false, &RemovedFcb);
}

}  // namespace

void NtfsOpenRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb, RESTART_TABLE_HOLDER* DirtyPageTable) {
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable,
                                                  [&](auto* Entry) { OpenAttribute(IrpContext, Vcb, Entry); });

    NtfsForEachRestartEntry<DIRTY_PAGE_ENTRY>(DirtyPageTable, [&](DIRTY_PAGE_ENTRY* Page) {
        SCB* Scb = FindStream(Vcb, Page->TargetAttribute);
        for (uint32_t Cluster = 0; Scb != nullptr && Cluster < Page->LcnCount; ++Cluster) {
            if (Page->Lcns[Cluster] != 0 && !MapCluster(IrpContext, Scb, Page->Vcn + Cluster, Page->Lcns[Cluster])) {
                SettleCollision(IrpContext, Scb, DirtyPageTable, Page, Cluster);
            }
        }
    });
}

SCB* NtfsGetRestartScb(IRP_CONTEXT* IrpContext, VCB* Vcb, const NTFS_LOG_RECORD_HEADER* LogRecord) {
    SCB* Scb;
    {
        const RESTART_TABLE_LOCK Lock(&Vcb->OpenAttributeTable);
        Scb = FindStream(Vcb, LogRecord->TargetAttribute);
    }
    NtfsRequireSoundLog(IrpContext, Scb != nullptr && Scb != Vcb->LogFileScb);
    return Scb;
}

uint32_t NtfsLoggedUnitSize(const SCB* Scb) {
    return NtfsIsIndexScb(Scb) ? Max(Scb->ScbType.Index.BytesPerIndexBuffer, PAGE_SIZE) : PAGE_SIZE;
}

void NtfsPrepareRestartStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    if (Scb->FileObject != nullptr) return;

    NtfsCreateInternalStream(IrpContext, Scb, false);
    if (FlagOn(Scb->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS)) {
        CcSetAdditionalCacheAttributes(Scb->FileObject, true, true);
    }
}

void NtfsMapClustersForUndo(IRP_CONTEXT* IrpContext, SCB* Scb, const NTFS_LOG_RECORD_HEADER* LogRecord) {
    if (IsMappedForUndo(Scb, LogRecord)) return;

    // The page may be cached for the sake of its other clusters, with zeros in place of these.
    SECTION_OBJECT_POINTERS* Section = &Scb->NonpagedScb->SegmentObject;
    const uint32_t Size = NtfsLoggedUnitSize(Scb);
    const int64_t PageOffset = AlignDown(NtfsLoggedStreamOffset(Scb->Vcb, LogRecord), Size);
    NtfsRaiseIfFlushFailed(IrpContext, CcFlushCache(Section, &PageOffset, Size));
    if (!CcPurgeCacheSection(Section, &PageOffset, Size)) {
        DbgPrint("NtfsUndoPass:  Unable to purge page\n");
        NtfsRaiseStatus(IrpContext, STATUS_INTERNAL_ERROR);
    }

    for (uint32_t Cluster = 0; Cluster < LogRecord->LcnCount; ++Cluster) {
        const VCN Vcn = LogRecord->FirstVcn + Cluster;
        const LCN Lcn = LogRecord->LcnArray()[Cluster];
        if (Lcn != 0 && !MapCluster(IrpContext, Scb, Vcn, Lcn)) ReplaceCluster(IrpContext, Scb, Vcn, Lcn);
    }
}

void NtfsFlushRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, [&](const OPEN_ATTRIBUTE_ENTRY* Entry) {
        SCB* Scb = OwnStreamOf(Vcb, Entry);
        if (Scb == nullptr || Scb == Vcb->LogFileScb) return;

        NtfsRaiseIfFlushFailed(IrpContext, FlushAsLazyWriter(Scb));
        if (!CcPurgeCacheSection(&Scb->NonpagedScb->SegmentObject)) {
            DbgPrint("NtfsUndoPass:  Unable to purge volume\n");
            NtfsRaiseStatus(IrpContext, STATUS_INTERNAL_ERROR);
        }
    });
}

void NtfsAbandonRestart(VCB* Vcb) {
    PAGED_CODE();
    const RESTART_TABLE_LOCK Lock(&Vcb->OpenAttributeTable);

    // A page may hold an undo whose compensation record was never logged, and which would be made a second time.
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, [&](const OPEN_ATTRIBUTE_ENTRY* Entry) {
        SCB* Scb = OwnStreamOf(Vcb, Entry);
        if (Scb != nullptr && Scb != Vcb->LogFileScb) CcPurgeCacheSection(&Scb->NonpagedScb->SegmentObject);
    });
    ClearFlag(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE);
    LfsAbandonLogFile(Vcb->LogHandle);
}

NTSTATUS NtfsCloseRestartAttributes(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    RESTART_TABLE_HOLDER* Attributes = &Vcb->OpenAttributeTable;
    const RESTART_TABLE_LOCK Lock(Attributes);
    SetFlag(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
    const ScopeExit Done([&] { ClearFlag(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS); });

    // These go first: a stream that is deleted is forgotten only by the entry that it names.
    NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Attributes, [&](OPEN_ATTRIBUTE_ENTRY* Entry) {
        if (OwnStreamOf(Vcb, Entry) == nullptr) NtfsFreeOpenAttribute(Vcb, Entry);
    });

    // So do all the flushes, because closing one stream can take the other streams of its file along.
    NTSTATUS Result = STATUS_SUCCESS;
    const auto ForEachStream = [&](auto Visit) {
        NtfsForEachRestartEntry<OPEN_ATTRIBUTE_ENTRY>(Attributes, [&](const OPEN_ATTRIBUTE_ENTRY* Entry) {
            SCB* Scb = NtfsOpenAttributeScb(Vcb, Entry);
            if (Scb != nullptr && !IsDataOfFileUpTo(Scb, LOG_FILE_NUMBER)) Visit(Scb);
        });
    };
    ForEachStream([&](SCB* Scb) {
        const NTSTATUS Status = FlushAsLazyWriter(Scb);
        if (NT_SUCCESS(Result)) Result = IrpContext->ExceptionStatus;
        if (NT_SUCCESS(Result) && !NT_SUCCESS(Status))
            Result = FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR);
    });
    ForEachStream([&](SCB* Scb) { CloseStream(IrpContext, Scb); });
    return Result;
}
