// The root of an index: creating it, finding it and taking the index's parameters from it.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/context.h"

// With NewIndex, creates an empty $INDEX_ROOT named after the indexed type; Context is then an optional fresh cursor.
// Otherwise rewrites the root on which Context stands as an empty one. The caller holds the file exclusive.
void NtfsCreateIndex(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t IndexedAttributeType, uint32_t CollationRule,
                     uint32_t BytesPerIndexBuffer, uint8_t ClustersPerIndexBuffer, ATTRIBUTE_CONTEXT* Context,
                     uint16_t AttributeFlags, bool NewIndex, bool LogIt);

// Copies the root's parameters and compression state into the index's SCB. Raises STATUS_FILE_CORRUPT_ERROR when they
// make no sense.
void NtfsLoadIndexParameters(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* IndexRootAttribute);

bool NtfsIsIndexEmpty(IRP_CONTEXT* IrpContext, const ATTRIBUTE_RECORD_HEADER* IndexRootAttribute);

// The value of a root without entries; with a Child, of one whose end entry leads to that buffer.
struct [[gnu::packed]] BARE_INDEX_ROOT {
    INDEX_ROOT Root;
    END_INDEX_ENTRY End;

    uint32_t Size() const { return sizeof(Root) + End.Entry.Length; }
};
BARE_INDEX_ROOT NtfsMakeBareIndexRoot(uint32_t IndexedAttributeType, uint32_t CollationRule,
                                      uint32_t BytesPerIndexBuffer, uint8_t ClustersPerIndexBuffer,
                                      const int64_t* Child);

// Points the top level of a cursor that holds no pins at the root's first entry.
// Raises STATUS_OBJECT_PATH_NOT_FOUND when the file has no such index.
void NtfsReadIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext);

// Finds the root again after it may have moved or been unpinned. The top level keeps its entry's offset.
void NtfsRefreshIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext);
