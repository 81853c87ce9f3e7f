// Making room in a file record, by pushing a large attribute out or by splitting the record. Every step is logged
// and keeps the attribute list in step. The caller holds the file exclusive.
#pragma once

#include "ondisk/attrsup/lookup.h"

// Both pin the cursor's file record and return true if it has the room. False means that records were moved: the
// caller looks its place up afresh and asks again. Lengths are multiples of 8.
bool NtfsGetSpaceForAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t Length, ATTRIBUTE_CONTEXT* Context);
bool NtfsGetSpaceToGrowAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t NewLength, ATTRIBUTE_CONTEXT* Context);

// Takes one step towards SizeNeeded free bytes in the cursor's file record. When nothing can be moved it raises
// STATUS_INSUFFICIENT_RESOURCES, or STATUS_DISK_FULL for the MFT's own file.
void NtfsMakeRoomInFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t SizeNeeded, ATTRIBUTE_CONTEXT* Context);

// Longest first, and of equal ones the earlier. Slots without a record are null.
void NtfsFindLargestAttributes(const FILE_RECORD_HEADER* FileRecord, uint32_t Count, ATTRIBUTE_RECORD_HEADER** Largest);
