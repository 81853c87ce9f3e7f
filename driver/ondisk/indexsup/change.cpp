// Logged changes of single index nodes. Each leaves its node well formed, which is checked while the switch is set.
#include "ondisk/indexsup/change.h"

#include "core/switches.h"
#include "io/cachesup/streams.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/checksup.h"
#include "ondisk/indexsup/apply.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/root.h"

namespace {

void CheckRoot(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_CONTEXT* IndexContext) {
    const ATTRIBUTE_RECORD_HEADER* Root = IndexContext->RootAttribute;
    if (NtfsCheckIndexChanges)
        NtfsCheckIndexRoot(IrpContext, Scb->Vcb, NtfsAttributeValue<INDEX_ROOT>(Root), Root->Form.Resident.ValueLength);
}

void CheckBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp) {
    if (NtfsCheckIndexChanges) NtfsCheckIndexBuffer(IrpContext, Scb, Sp->Buffer());
}

void LogBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, uint32_t InnerOffset, const LOG_ACTION& Redo,
               const LOG_ACTION& Undo) {
    const int64_t Offset = NtfsIndexBlockOffset(Scb, Sp->BlockNumber);
    const uint32_t Size = Scb->ScbType.Index.BytesPerIndexBuffer;
    NtfsPinMappedStreamData(IrpContext, Scb, Offset, Size, &Sp->Bcb);

    const LOG_TARGET Target{.Bcb = Sp->Bcb, .StreamOffset = Offset, .StructureSize = Size, .InnerOffset = InnerOffset};
    NtfsNodeLsn(Sp) = Sp->BufferLsn = NtfsWriteLogRecord(IrpContext, Scb, Target, Redo, Undo);
}

LOG_ACTION BufferImage(const INDEX_LOOKUP_LEVEL* Sp) {
    return {UpdateNonresidentValue, Sp->BufferStart, INDEX_BUFFER_HEADER_OFFSET + Sp->NodeHeader->BytesInUse};
}

}  // namespace

void NtfsLogIndexRootChange(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const LOG_ACTION& Redo,
                            const LOG_ACTION& Undo) {
    VCB* Vcb = Scb->Vcb;
    ATTRIBUTE_CONTEXT* Context = &IndexContext->AttributeContext;
    NtfsPinFoundAttribute(IrpContext, Vcb, Context);

    INDEX_LOOKUP_LEVEL* Top = IndexContext->Base;
    const LOG_TARGET Target{.Bcb = Context->FoundAttribute.Bcb,
                            .StreamOffset = Context->FoundAttribute.MftFileOffset,
                            .StructureSize = Vcb->BytesPerFileRecordSegment,
                            .RecordOffset = NtfsFoundAttributeOffset(Context),
                            .InnerOffset = PtrOffset(IndexContext->RootAttribute, Top->Entry())};
    NtfsNodeLsn(Top) = Top->BufferLsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, Target, Redo, Undo);
}

void NtfsLogIndexBufferChange(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const LOG_ACTION& Redo,
                              const LOG_ACTION& Undo) {
    LogBuffer(IrpContext, Scb, Sp, INDEX_BUFFER_HEADER_OFFSET + Sp->EntryOffset, Redo, Undo);
}

void NtfsFillNewIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, int64_t EndOffset,
                            const void* Entries, uint32_t Length, uint8_t NodeFlags) {
    NtfsApplyIndexBufferTail(Sp->NodeHeader, NtfsFirstIndexEntry(Sp->NodeHeader), Entries, Length);
    Sp->NodeHeader->Flags = NodeFlags & INDEX_HEADER_NODE;
    CheckBuffer(IrpContext, Scb, Sp);
    LogBuffer(IrpContext, Scb, Sp, 0, BufferImage(Sp), {NoAction});

    if (EndOffset <= Scb->Header.ValidDataLength) return;
    {
        FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        Scb->Header.ValidDataLength = EndOffset;
    }
    NtfsWriteAttributeSizes(IrpContext, Scb, EndOffset, true, true);
}

void NtfsDiscardIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp) {
    // Freeing may cut the stream short before this page has ever been written. An undo then has only the log to
    // bring the buffer back from, which costs little now that it is empty.
    LogBuffer(IrpContext, Scb, Sp, 0, {NoAction}, BufferImage(Sp));
    NtfsUnpinBcb(&Sp->Bcb);
    NtfsDeallocateIndexBuffer(IrpContext, Scb, Sp->BlockNumber);
}

void NtfsInsertIntoRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const INDEX_ENTRY* Entry) {
    NtfsLogIndexRootChange(IrpContext, Scb, IndexContext, {InsertIndexRootEntry, Entry, Entry->Length},
                           {RemoveIndexRootEntry});
    NtfsApplyRootEntryInsert(IrpContext, Entry, NtfsContainingFileRecord(&IndexContext->AttributeContext),
                             IndexContext->RootAttribute, IndexContext->Base->Entry());
    CheckRoot(IrpContext, Scb, IndexContext);
}

void NtfsInsertIntoBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const INDEX_ENTRY* Entry,
                          INDEX_POSITION_HINT* PositionHint) {
    NtfsLogIndexBufferChange(IrpContext, Scb, Sp, {InsertIndexBufferEntry, Entry, Entry->Length},
                             {RemoveIndexBufferEntry});
    NtfsApplyBufferEntryInsert(Entry, Sp->Buffer(), Sp->Entry());
    CheckBuffer(IrpContext, Scb, Sp);
    NtfsCaptureIndexPosition(Scb, Sp, PositionHint);
}

void NtfsCutIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const int64_t* Child) {
    const END_INDEX_ENTRY End = NtfsMakeEndEntry(Child);
    NtfsLogIndexBufferChange(IrpContext, Scb, Sp, {WriteIndexBufferTail, &End, End.Entry.Length},
                             {WriteIndexBufferTail, Sp->Entry(), Sp->NodeHeader->BytesInUse - Sp->EntryOffset});
    NtfsApplyIndexBufferTail(Sp->NodeHeader, Sp->Entry(), &End, End.Entry.Length);
    CheckBuffer(IrpContext, Scb, Sp);
}

void NtfsRemoveEntryFromNode(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp) {
    if (Sp != IndexContext->Base) {
        NtfsLogIndexBufferChange(IrpContext, Scb, Sp, {RemoveIndexBufferEntry},
                                 {InsertIndexBufferEntry, Sp->Entry(), Sp->Entry()->Length});
        NtfsApplyBufferEntryDelete(Sp->Entry(), Sp->Buffer());
        return CheckBuffer(IrpContext, Scb, Sp);
    }

    NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    NtfsLogIndexRootChange(IrpContext, Scb, IndexContext, {RemoveIndexRootEntry},
                           {InsertIndexRootEntry, Sp->Entry(), Sp->Entry()->Length});
    NtfsApplyRootEntryDelete(IrpContext, Sp->Entry(), NtfsContainingFileRecord(&IndexContext->AttributeContext),
                             IndexContext->RootAttribute);
    CheckRoot(IrpContext, Scb, IndexContext);
}

void NtfsSetIndexEntryChild(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp,
                            int64_t Child) {
    const bool IsRoot = Sp == IndexContext->Base;
    if (IsRoot) NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);

    const int64_t OldChild = NtfsIndexEntryBlock(Sp->Entry());
    const NTFS_LOG_OPERATION Operation = IsRoot ? SetIndexRootChildBlock : SetIndexBufferChildBlock;
    const LOG_ACTION Redo{Operation, &Child, sizeof(Child)};
    const LOG_ACTION Undo{Operation, &OldChild, sizeof(OldChild)};
    if (IsRoot) {
        NtfsLogIndexRootChange(IrpContext, Scb, IndexContext, Redo, Undo);
    } else {
        NtfsLogIndexBufferChange(IrpContext, Scb, Sp, Redo, Undo);
    }
    NtfsApplyIndexEntryBlock(Sp->Entry(), Child);
}

INDEX_ENTRY* NtfsCopyIndexEntry(const INDEX_ENTRY* Entry, const int64_t* Child) {
    const uint16_t LeafLength = Entry->Length - (NtfsEntryHasChild(Entry) ? INDEX_CHILD_POINTER_SIZE : 0);
    auto* Copy =
        FsRtlAllocatePoolWithTag<INDEX_ENTRY>(PagedPool, LeafLength + INDEX_CHILD_POINTER_SIZE, INDEX_POOL_TAG);
    RtlCopyMemory(Copy, Entry, LeafLength);
    Copy->Length = LeafLength;
    Copy->Flags &= ~INDEX_ENTRY_HAS_CHILD;

    if (Child != nullptr) {
        Copy->Length += INDEX_CHILD_POINTER_SIZE;
        Copy->Flags |= INDEX_ENTRY_HAS_CHILD;
        NtfsApplyIndexEntryBlock(Copy, *Child);
    }
    return Copy;
}
