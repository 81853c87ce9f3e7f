// The bounds of what the disk says about attributes. Whatever passes can be walked and read without further tests;
// anything else raises STATUS_FILE_CORRUPT_ERROR for the file.
#pragma once

#include "ondisk/attrsup/lookup.h"

// The attribute records follow each other up to an end marker inside BytesInUse, and each contains its name and its
// value or the start of its mapping pairs.
void NtfsValidateAttributeRecords(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_RECORD_HEADER* FileRecord);

// Null when Entry is the end of the list. Otherwise Entry, which lies before that end with its name.
ATTRIBUTE_LIST_ENTRY* NtfsCheckedListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_LIST_ENTRY* Entry,
                                           const ATTRIBUTE_LIST_ENTRY* BeyondFinalEntry);
