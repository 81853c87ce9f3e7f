// Index buffers. This is where a node's bytes are distrusted; the rest of the index code walks nodes without checks.
#include "ondisk/indexsup/buffers.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "io/cachesup/streams.h"
#include "ondisk/bitmpsup/records.h"
#include "ondisk/indexsup/change.h"

namespace {

constexpr uint32_t SMALLEST_TRUNCATION = 4;  // buffers

bool IsEntrySound(const INDEX_ENTRY* Entry, uint32_t BytesLeft, bool IsNode, bool KeysAreFileNames) {
    const uint32_t Overhead = sizeof(INDEX_ENTRY) + (IsNode ? INDEX_CHILD_POINTER_SIZE : 0);
    if (BytesLeft < Overhead || Entry->Length < Overhead || Entry->Length > BytesLeft || !IsAligned(Entry->Length, 8) ||
        NtfsEntryHasChild(Entry) != IsNode || FlagOn(Entry->Flags, INDEX_ENTRY_KEY_BY_POINTER))
        return false;
    if (NtfsIsEndEntry(Entry)) return true;

    if (Entry->KeyLength > Entry->Length - Overhead) return false;
    return !KeysAreFileNames || (Entry->KeyLength >= FILE_NAME_HEADER_SIZE &&
                                 Entry->KeyLength >= NtfsFileNameSize(NtfsIndexEntryFileName(Entry)));
}

void PointLevelAt(INDEX_LOOKUP_LEVEL* Sp, INDEX_BUFFER* Buffer) {
    Sp->BufferStart = Buffer;
    Sp->NodeHeader = &Buffer->IndexHeader;
    Sp->BlockNumber = Buffer->BlockNumber;
}

// Finds the index's bitmap and makes sure that the stream and its allocation context are ready.
RECORD_ALLOCATION_CONTEXT* OpenAllocation(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Bitmap) {
    if (!NtfsFindAttributeByName(IrpContext, Scb->Fcb, $BITMAP, Scb->AttributeName, false, Bitmap))
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    NtfsCreateInternalStream(IrpContext, Scb, true);

    SCB_INDEX& Index = Scb->ScbType.Index;
    if (!Index.AllocationInitialized) {
        const uint32_t PerCluster = Max(Scb->Vcb->BytesPerCluster / Index.BytesPerIndexBuffer, 1u);
        NtfsInitializeRecordAllocation(IrpContext, Scb, Bitmap, Index.BytesPerIndexBuffer, PerCluster,
                                       Max(PerCluster, SMALLEST_TRUNCATION), &Index.RecordAllocationContext);
        Index.AllocationInitialized = true;
    }
    return &Index.RecordAllocationContext;
}

}  // namespace

int64_t NtfsIndexBlockOffset(const SCB* Scb, int64_t BlockNumber) {
    return BlockNumber << Scb->ScbType.Index.IndexBlockShift;
}

uint32_t NtfsIndexBufferCapacity(const SCB* Scb) {
    const uint32_t Size = Scb->ScbType.Index.BytesPerIndexBuffer;
    return Size - INDEX_BUFFER_HEADER_OFFSET - NtfsIndexBufferEntriesOffset(Size);
}

void NtfsValidateIndexNode(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_HEADER* Header, uint32_t BytesAvailable) {
    if (Header->EntriesOffset < sizeof(INDEX_HEADER) || !IsAligned(Header->EntriesOffset, 8) ||
        Header->EntriesOffset > Header->BytesInUse || Header->BytesInUse > Header->BytesAllocated ||
        Header->BytesAllocated > BytesAvailable)
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    const bool IsNode = FlagOn(Header->Flags, INDEX_HEADER_NODE);
    const bool KeysAreFileNames = Scb->ScbType.Index.CollationRule == COLLATION_FILE_NAME;
    for (const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Header);; Entry = NtfsNextIndexEntry(Entry)) {
        if (!IsEntrySound(Entry, Header->BytesInUse - PtrOffset(Header, Entry), IsNode, KeysAreFileNames))
            NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
        if (NtfsIsEndEntry(Entry)) return;
    }
}

bool NtfsReadIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t BlockNumber, bool Reread, INDEX_LOOKUP_LEVEL* Sp) {
    ASSERT(Sp->Bcb == nullptr);
    NtfsCreateInternalStream(IrpContext, Scb, true);
    if (Reread) BlockNumber = Sp->BlockNumber;

    const SCB_INDEX& Index = Scb->ScbType.Index;
    const uint32_t Size = Index.BytesPerIndexBuffer;
    if (BlockNumber < 0 || BlockNumber > MAXULONG || !IsAligned(BlockNumber, Index.ClustersPerIndexBuffer) ||
        NtfsIndexBlockOffset(Scb, BlockNumber) + Size > Scb->Header.FileSize)
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    PINNED Pin;
    INDEX_BUFFER* Buffer;
    NtfsMapStreamData(IrpContext, Scb, NtfsIndexBlockOffset(Scb, BlockNumber), Size, &Pin, &Buffer);
    if (Buffer->MultiSectorHeader.Signature != INDEX_SIGNATURE || Buffer->BlockNumber != BlockNumber)
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    PointLevelAt(Sp, Buffer);
    if (Reread && NtfsNodeLsn(Sp) != Sp->BufferLsn) return false;
    NtfsValidateIndexNode(IrpContext, Scb, Sp->NodeHeader, Size - INDEX_BUFFER_HEADER_OFFSET);

    if (!Reread) {
        Sp->EntryOffset = Sp->NodeHeader->EntriesOffset;
        Sp->BufferLsn = NtfsNodeLsn(Sp);
    }
    Sp->Bcb = Pin.Detach();
    return true;
}

INDEX_BUFFER* NtfsAllocateIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, int64_t* EndOffset) {
    PAGED_CODE();
    const INDEX_CHANGE_SCOPE Changing(Scb);
    ATTRIBUTE_CURSOR Bitmap;
    const int64_t Record = NtfsAllocateRecord(IrpContext, OpenAllocation(IrpContext, Scb, &Bitmap), 0, &Bitmap);

    const SCB_INDEX& Index = Scb->ScbType.Index;
    const uint32_t Size = Index.BytesPerIndexBuffer;
    const int64_t BlockNumber = Record * Index.ClustersPerIndexBuffer;
    if (BlockNumber > MAXULONG) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    *EndOffset = (Record + 1) * Size;

    INDEX_BUFFER* Buffer;
    NtfsPreparePinWriteStreamData(IrpContext, Scb, Record * Size, Size, true, &Sp->Bcb, &Buffer);
    NtfsLayOutIndexBuffer(Buffer, Size, BlockNumber);
    PointLevelAt(Sp, Buffer);
    Sp->EntryOffset = Sp->NodeHeader->EntriesOffset;
    return Buffer;
}

void NtfsDeallocateIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t BlockNumber) {
    PAGED_CODE();
    SCB_INDEX& Index = Scb->ScbType.Index;
    const int64_t Record = BlockNumber / Index.ClustersPerIndexBuffer;
    ASSERT(Record >= 0 && Record <= MAXULONG);
    if (Record < 0 || Record > MAXULONG) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    const INDEX_CHANGE_SCOPE Changing(Scb);
    ++Index.ChangeCount;
    ATTRIBUTE_CURSOR Bitmap;
    NtfsDeallocateRecord(IrpContext, OpenAllocation(IrpContext, Scb, &Bitmap), static_cast<uint32_t>(Record), &Bitmap);
}

void NtfsCaptureIndexPosition(const SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp, INDEX_POSITION_HINT* Hint) {
    if (Hint == nullptr) return;
    *Hint = {Scb->ScbType.Index.ChangeCount, INDEX_BUFFER_HEADER_OFFSET + Sp->EntryOffset, Sp->BufferLsn,
             Sp->BlockNumber};
}
