// Extension records: the file records in which a file continues when its base record is full. Every step is
// logged, and the attribute list is created or kept in step. The caller holds the file exclusive.
#pragma once

#include "io/cachesup/streams.h"
#include "ondisk/attrsup/lookup.h"

// An extension record while it is being filled. It stays pinned, so that it is not written before it is logged.
struct NEW_FILE_RECORD {
    PINNED Bcb;
    FILE_RECORD_HEADER* FileRecord = nullptr;
    FILE_REFERENCE FileReference{};
};

// ForMft takes the record that is reserved for the MFT's own mapping.
void NtfsAllocateNewFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool ForMft, NEW_FILE_RECORD* New);

// Fills New with a record that continues a stream at LowestVcn, with its runs through LastVcn or as many as fit in
// PairsBudget bytes, and lists it. Context ends on it. Returns its HighestVcn.
VCN NtfsAddContinuationRecord(IRP_CONTEXT* IrpContext, SCB* Scb, NEW_FILE_RECORD& New, uint16_t AttributeFlags,
                              VCN LowestVcn, VCN LastVcn, uint32_t PairsBudget, ATTRIBUTE_CONTEXT* Context);

// The bytes of mapping pairs that an attribute record with a file record to itself may have.
uint32_t NtfsMappingPairsBudget(const VCB* Vcb, uint32_t MappingPairsOffset);

// Gives a nonresident record of the file a file record of its own, and leaves Context on it. The MFT's first data
// record stays behind with the clusters of the system files. Returns the new file record.
FILE_REFERENCE NtfsMoveAttributeToNewRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute,
                                            ATTRIBUTE_CONTEXT* Context);

// Moves the later attributes of the cursor's file record out, so that SizeNeeded bytes can be added at the cursor.
// The cursor is good for nothing but a new search afterwards. Not for the MFT's own file.
void NtfsSplitFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t SizeNeeded, ATTRIBUTE_CONTEXT* Context);
