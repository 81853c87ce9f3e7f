// Filling SCBs and FCBs from a file's attributes. The caller holds the file, at least shared. A missing or
// malformed attribute raises STATUS_FILE_CORRUPT_ERROR.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"

// What the record of the unnamed data stream says, so that an open need not look it up a second time.
struct SCB_SIZES {
    int64_t AllocationSize;
    int64_t FileSize;
    int64_t ValidDataLength;
    int64_t TotalAllocated;
    uint8_t CompressionUnitShift;
    bool Resident;
    uint16_t AttributeFlags;
};

// Attribute is the stream's first record, or null to have it looked up. The file size and valid data length are
// taken only if they are not loaded yet. An inaccessible stream raises STATUS_ACCESS_DENIED.
void NtfsLoadScbFromAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute = nullptr);

// The same for a stream whose record NtfsLoadFcbInfoFromRecord has just read.
void NtfsUpdateScbFromSizes(IRP_CONTEXT* IrpContext, SCB* Scb, const SCB_SIZES& Sizes);

// Fills Info and the link counts, and with LoadSecurity the descriptor, which may be shared through ParentFcb.
// ScbSizes is left alone for a directory.
void NtfsLoadFcbInfoFromRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LoadSecurity, FCB* ParentFcb,
                               SCB_SIZES* ScbSizes = nullptr);
