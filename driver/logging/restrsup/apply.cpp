// Finding the page of a logged action and deciding whether the action is due. File records and index buffers carry
// the LSN of their last change; other pages carry none, and their operations are safe to repeat.
#include "logging/restrsup/apply.h"

#include "core/records.h"
#include "core/verfysup/dirty.h"
#include "io/cachesup/streams.h"
#include "logging/restrsup/changes.h"
#include "logging/restrsup/query.h"
#include "logging/restrsup/streams.h"
#include "ondisk/bitmpsup/volumebitmap.h"
#include "ondisk/checksup.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

enum OUTCOME { Changed, NotNeeded, Misfit };

struct REPLAY {
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
    const REPLAYED_ACTION& Action;
    BCB** Bcb;
    LSN* PageLsn = nullptr;
};

// File records and index buffers begin alike.
LSN* LsnFieldOf(void* Block) {
    static_assert(offsetof(FILE_RECORD_HEADER, Lsn) == offsetof(INDEX_BUFFER, Lsn));
    return Add2Ptr<LSN>(Block, offsetof(FILE_RECORD_HEADER, Lsn));
}

// Lets Change() work on a file record or index buffer, unless it is damaged or has the change already.
template <class CHANGE>
OUTCOME ChangeBlock(REPLAY& Replay, void* Block, CHANGE Change) {
    const uint32_t Signature = static_cast<const MULTI_SECTOR_HEADER*>(Block)->Signature;
    const LSN RedoLsn = Replay.Action.RedoLsn;
    if (Signature == BAAD_SIGNATURE) return Misfit;
    if (RedoLsn != 0 && (Signature == HOLE_SIGNATURE || *LsnFieldOf(Block) >= RedoLsn)) return NotNeeded;
    if (!Change()) return Misfit;

    Replay.PageLsn = LsnFieldOf(Block);
    return Changed;
}

// ---- File records

// The record may be new, torn or without clusters, so its signature is not tested.
FILE_RECORD_HEADER* NtfsPinRestartFileRecord(const REPLAY& Replay) {
    VCB* Vcb = Replay.Scb->Vcb;
    const int64_t Number = NtfsLoggedStreamOffset(Vcb, Replay.Action.LogRecord) >> Vcb->MftShift;
    FILE_RECORD_HEADER* FileRecord;
    NtfsPinMftRecord(Replay.IrpContext, Vcb, NtfsMakeFileReference(Number, 0), true, Replay.Bcb, &FileRecord, nullptr);
    return FileRecord;
}

// Freeing a record, and the undo of that, are redone on any record but touch only its header. On a record that is
// already further on they must not turn back the LSN or the length: the later changes would be made a second time.
bool IsAheadOf(const FILE_RECORD_HEADER* FileRecord, const REPLAYED_ACTION& Action) {
    return Action.RedoLsn != 0 && FileRecord->MultiSectorHeader.Signature == FILE_SIGNATURE &&
           FileRecord->Lsn > Action.RedoLsn;
}

OUTCOME WriteImage(REPLAY& Replay) {
    const REPLAYED_ACTION& Action = Replay.Action;
    if (Action.LogRecord->RecordOffset + Action.Length > Replay.Scb->Vcb->BytesPerFileRecordSegment) return Misfit;

    FILE_RECORD_HEADER* FileRecord = NtfsPinRestartFileRecord(Replay);
    const bool HeaderOnly =
        Action.Length >= offsetof(FILE_RECORD_HEADER, BytesInUse) && Action.Length < sizeof(FILE_RECORD_HEADER);
    if (HeaderOnly && IsAheadOf(FileRecord, Action)) {
        const auto* Image = static_cast<const FILE_RECORD_HEADER*>(Action.Data);
        FileRecord->SequenceNumber = Image->SequenceNumber;
        FileRecord->Flags |= Image->Flags & FILE_RECORD_SEGMENT_IN_USE;
        return Changed;
    }

    RtlCopyMemory(FileRecord, Action.Data, Action.Length);
    Replay.PageLsn = LsnFieldOf(FileRecord);
    return Changed;
}

OUTCOME FreeRecord(REPLAY& Replay) {
    FILE_RECORD_HEADER* FileRecord = NtfsPinRestartFileRecord(Replay);
    ASSERT(FlagOn(FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE) ||
           FlagOn(Replay.Scb->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS));

    FileRecord->Flags &= ~FILE_RECORD_SEGMENT_IN_USE;
    FileRecord->SequenceNumber += 1;
    if (!IsAheadOf(FileRecord, Replay.Action)) Replay.PageLsn = LsnFieldOf(FileRecord);
    return Changed;
}

OUTCOME ChangeFileRecord(REPLAY& Replay) {
    VCB* Vcb = Replay.Scb->Vcb;
    FILE_RECORD_HEADER* FileRecord = NtfsPinRestartFileRecord(Replay);
    return ChangeBlock(Replay, FileRecord, [&] {
        return NtfsCheckFileRecord(Replay.IrpContext, Vcb, FileRecord) &&
               NtfsReplayInFileRecord(Replay.IrpContext, Vcb, Replay.Action, FileRecord);
    });
}

// ---- Pages of other streams

// Pins the record's clusters from its first sector on, or only Wanted bytes of them if that is not 0. Of a large
// cluster it is always the rest of one page or index buffer. The result is empty when there is no such range.
std::span<uint8_t> NtfsPinRestartPage(const REPLAY& Replay, int64_t Wanted = 0) {
    const VCB* Vcb = Replay.Scb->Vcb;
    const NTFS_LOG_RECORD_HEADER* LogRecord = Replay.Action.LogRecord;
    const int64_t Offset = NtfsLoggedStreamOffset(Vcb, LogRecord);

    int64_t Length = BytesFromClusters(Vcb, LogRecord->FirstVcn + LogRecord->LcnCount) - Offset;
    if (Vcb->BytesPerCluster > PAGE_SIZE) {
        const uint32_t Unit = NtfsLoggedUnitSize(Replay.Scb);
        Length = Min(Length, Unit - Offset % Unit);
    } else if (Wanted != 0) {
        Length = Min(Length, Wanted);
    }
    if (Length <= 0 || Offset % VACB_MAPPING_GRANULARITY + Length > VACB_MAPPING_GRANULARITY) return {};

    uint8_t* Page;
    NtfsPrepareRestartStream(Replay.IrpContext, Replay.Scb);
    NtfsPinStreamData(Replay.IrpContext, Replay.Scb, Offset, static_cast<uint32_t>(Length), Replay.Bcb, &Page);
    return {Page, static_cast<size_t>(Length)};
}

OUTCOME ChangeIndexBuffer(REPLAY& Replay) {
    SCB* Scb = Replay.Scb;
    if (!NtfsIsIndexScb(Scb)) return Misfit;

    const std::span Page = NtfsPinRestartPage(Replay);
    if (Page.size() < Max(Scb->ScbType.Index.BytesPerIndexBuffer, SEQUENCE_NUMBER_STRIDE)) return Misfit;

    auto* Buffer = reinterpret_cast<INDEX_BUFFER*>(Page.data());
    return ChangeBlock(Replay, Buffer, [&] {
        return NtfsCheckIndexBuffer(Replay.IrpContext, Scb, Buffer) && NtfsReplayInIndexBuffer(Replay.Action, Buffer);
    });
}

OUTCOME WriteBytes(REPLAY& Replay) {
    const REPLAYED_ACTION& Action = Replay.Action;
    const uint32_t End = Action.LogRecord->RecordOffset + Action.Length;
    const std::span Page = NtfsPinRestartPage(Replay, End);
    if (Page.empty() || End > Page.size()) return Misfit;

    RtlCopyMemory(Page.data() + Action.LogRecord->RecordOffset, Action.Data, Action.Length);
    return Changed;
}

OUTCOME ChangeBits(REPLAY& Replay) {
    const REPLAYED_ACTION& Action = Replay.Action;
    if (Action.Length < sizeof(BITMAP_RANGE)) return Misfit;

    const auto Range = ReadUnaligned<BITMAP_RANGE>(Action.Data);
    const std::span Page = NtfsPinRestartPage(Replay);
    if (Page.empty() || uint64_t{Range.FirstBit} + Range.BitCount > Page.size() * 8) return Misfit;

    RTL_BITMAP Bitmap;
    RtlInitializeBitMap(&Bitmap, Page.data(), static_cast<uint32_t>(Page.size() * 8));
    (Action.Operation == SetBitmapBits ? NtfsSetBitmapBits : NtfsClearBitmapBits)(Replay.IrpContext, &Bitmap,
                                                                                  Range.FirstBit, Range.BitCount);
    return Changed;
}

OUTCOME Dispatch(REPLAY& Replay) {
    switch (Replay.Action.Operation) {
        case WriteFileRecordImage:
            return WriteImage(Replay);
        case FreeFileRecord:
            return FreeRecord(Replay);

        case WriteFileRecordTail:
        case InsertAttribute:
        case RemoveAttribute:
        case UpdateResidentValue:
        case ReplaceMappingPairs:
        case SetAttributeSizes:
        case InsertIndexRootEntry:
        case RemoveIndexRootEntry:
        case SetIndexRootChildBlock:
        case UpdateIndexRootFileNameInfo:
        case OverwriteIndexRootEntries:
            return ChangeFileRecord(Replay);

        case InsertIndexBufferEntry:
        case RemoveIndexBufferEntry:
        case WriteIndexBufferTail:
        case SetIndexBufferChildBlock:
        case UpdateIndexBufferFileNameInfo:
        case OverwriteIndexBufferEntries:
            ASSERT(Replay.Action.Length <= NtfsLoggedUnitSize(Replay.Scb));
            return ChangeIndexBuffer(Replay);

        case UpdateNonresidentValue:
            ASSERT(Replay.Action.Length <= NtfsLoggedUnitSize(Replay.Scb));
            return WriteBytes(Replay);
        case SetBitmapBits:
        case ClearBitmapBits:
            ASSERT(Replay.Action.Length <= PAGE_SIZE);
            return ChangeBits(Replay);

        default:
            ASSERTMSG("Unknown Action!\n", Replay.Action.Operation < NTFS_LOG_OPERATION_COUNT);
            return NotNeeded;
    }
}

}  // namespace

LSN* NtfsApplyLogAction(IRP_CONTEXT* IrpContext, SCB* Scb, const REPLAYED_ACTION& Action, BCB** Bcb) {
    REPLAY Replay{IrpContext, Scb, Action, Bcb};
    const OUTCOME Outcome = Dispatch(Replay);
    if (Outcome != Changed) NtfsUnpinBcb(Bcb);
    if (Outcome == Misfit) NtfsMarkVolumeDirty(IrpContext, Scb->Vcb);
    return Replay.PageLsn;
}
