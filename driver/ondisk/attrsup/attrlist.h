// Keeping a file's attribute list in step with its attribute records. Every change is logged. For the attribute and
// allocation code, which holds the file exclusive.
#pragma once

#include "ondisk/attrsup/lookup.h"

// The bytes that entries for all attributes of the file record take.
uint32_t NtfsSizeAttributeList(const FILE_RECORD_HEADER* FileRecord);

// Gives a file its list. The attributes of NewFileRecord, which may be null, sort before the base record's at
// InsertPosition.
void NtfsBuildAttributeList(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_RECORD_HEADER* BaseFileRecord,
                            const FILE_RECORD_HEADER* NewFileRecord, FILE_REFERENCE NewSegmentReference,
                            const ATTRIBUTE_RECORD_HEADER* InsertPosition);

// Sees to it that the list can take an entry without anything having to move. True when records may have moved for
// that. A list that has reached its limit raises STATUS_INSUFFICIENT_RESOURCES.
bool NtfsReserveListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t EntrySize);

// Lists a record that has just been put into the file record SegmentReference, and leaves Context on it. If that is
// the base record, the entry must have been reserved: a record without one cannot be moved.
void NtfsAddAttributeListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE SegmentReference,
                               const ATTRIBUTE_RECORD_HEADER* Attribute, ATTRIBUTE_CONTEXT* Context);

// Removes the cursor's entry. The cursor keeps its place in the list and in its file record.
void NtfsRemoveAttributeListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context);

// These two change an entry where it stands, and move nothing.
void NtfsUpdateMovedListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE OldSegmentReference,
                              uint16_t OldInstance, FILE_REFERENCE NewSegmentReference, uint16_t NewInstance);
void NtfsSetListEntryVcn(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context, VCN LowestVcn);

// The entry after the cursor's if it continues the same stream, else null. The file may be held shared.
const ATTRIBUTE_LIST_ENTRY* NtfsPeekStreamContinuation(IRP_CONTEXT* IrpContext, FCB* Fcb,
                                                       const ATTRIBUTE_CONTEXT* Context);
