// Finding attribute records. A cursor walks the base file record, or the attribute list if the file has one, and
// keeps the file record of its position mapped.
//
// Every file record is validated as the cursor enters it: the name and the value or mapping pairs of a found record
// lie inside that record. What a value contains is for its reader to check. Damage raises
// STATUS_FILE_CORRUPT_ERROR. The caller holds the file shared to look and exclusive to change.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"
#include "platform/cache.h"

struct ATTRIBUTE_CONTEXT {
    struct {
        int64_t MftFileOffset;
        ATTRIBUTE_RECORD_HEADER* Attribute;
        FILE_RECORD_HEADER* FileRecord;
        BCB* Bcb;
        bool AttributeDeleted;  // the found record is gone, so the one in its place is the next
    } FoundAttribute;

    struct {
        ATTRIBUTE_LIST_ENTRY* Entry;
        BCB* Bcb;  // the base file record; set exactly when the file has a list
        ATTRIBUTE_RECORD_HEADER* AttributeList;
        ATTRIBUTE_LIST_ENTRY* FirstEntry;
        ATTRIBUTE_LIST_ENTRY* BeyondFinalEntry;
        BCB* NonresidentListBcb;
    } AttributeList;
};

// Releases the pins and spoils the pointers. It may be called again, and never raises.
void NtfsCleanupAttributeContext(ATTRIBUTE_CONTEXT* Context);

// Makes a used cursor a fresh one.
inline void NtfsResetAttributeContext(ATTRIBUTE_CONTEXT* Context) {
    NtfsCleanupAttributeContext(Context);
    *Context = {};
}

// A fresh cursor that cleans up after itself: `ATTRIBUTE_CURSOR Context;` and pass `&Context`.
struct ATTRIBUTE_CURSOR : ATTRIBUTE_CONTEXT, NOT_COPYABLE {
    ATTRIBUTE_CURSOR() : ATTRIBUTE_CONTEXT{} {}
    ~ATTRIBUTE_CURSOR() { NtfsCleanupAttributeContext(this); }
    void Reset() { NtfsResetAttributeContext(this); }
};

inline ATTRIBUTE_RECORD_HEADER* NtfsFoundAttribute(const ATTRIBUTE_CONTEXT* Context) {
    return Context->FoundAttribute.Attribute;
}
inline FILE_RECORD_HEADER* NtfsContainingFileRecord(const ATTRIBUTE_CONTEXT* Context) {
    return Context->FoundAttribute.FileRecord;
}
inline uint32_t NtfsFoundAttributeOffset(const ATTRIBUTE_CONTEXT* Context) {
    return PtrOffset(Context->FoundAttribute.FileRecord, Context->FoundAttribute.Attribute);
}
// Not known after a search for the list itself.
inline bool NtfsHasAttributeList(const ATTRIBUTE_CONTEXT* Context) { return Context->AttributeList.Bcb != nullptr; }

FILE_REFERENCE NtfsContainingFileReference(const VCB* Vcb, const ATTRIBUTE_CONTEXT* Context);

// ---- The general searches
//
// $UNUSED matches any type. A null name matches any name, and an empty one only the unnamed attribute. Vcn picks,
// among the records of one stream, the last that starts at or below it. A name and a value exclude each other.
// After a failed search for a type, the cursor stands in the base record where such a record belongs.

// Starts afresh, or continues if the cursor is on a record already.
bool NtfsFindFirstAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE FileReference,
                            ATTRIBUTE_TYPE_CODE QueriedTypeCode, const UNICODE_STRING* QueriedName, const VCN* Vcn,
                            bool IgnoreCase, const void* QueriedValue, uint32_t ValueLength,
                            ATTRIBUTE_CONTEXT* Context);

// The next match after a successful search, with or without an attribute list.
bool NtfsFindNextAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE QueriedTypeCode,
                           const UNICODE_STRING* QueriedName, const VCN* Vcn, bool IgnoreCase, const void* QueriedValue,
                           uint32_t ValueLength, ATTRIBUTE_CONTEXT* Context);

// The walk within one validated file record, from First on. On failure Found is where such a record belongs.
bool NtfsScanFileRecordForAttribute(const VCB* Vcb, ATTRIBUTE_RECORD_HEADER* First, ATTRIBUTE_RECORD_HEADER** Found,
                                    ATTRIBUTE_TYPE_CODE QueriedTypeCode, const UNICODE_STRING* QueriedName,
                                    bool IgnoreCase, const void* QueriedValue, uint32_t ValueLength);

// ---- The usual searches. Those without "Next" always start from the top, also on a used cursor.

bool NtfsFindAttributeByType(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                             ATTRIBUTE_CONTEXT* Context);
bool NtfsFindNextAttributeByType(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                 ATTRIBUTE_CONTEXT* Context);
bool NtfsFindAttributeByName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                             const UNICODE_STRING& Name, bool IgnoreCase, ATTRIBUTE_CONTEXT* Context,
                             const VCN* Vcn = nullptr);
bool NtfsFindAttributeByValue(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode, const void* Value,
                              uint32_t ValueLength, ATTRIBUTE_CONTEXT* Context);

// The stream's first record, or the one that covers Vcn. It must exist: its absence raises.
ATTRIBUTE_RECORD_HEADER* NtfsFindScbAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context,
                                              const VCN* Vcn = nullptr);
bool NtfsFindNextScbAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context);

// Puts the cursor on the record of the list entry at this offset.
void NtfsSeekListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t EntryOffset, ATTRIBUTE_CONTEXT* Context);

// Negative, zero or positive as Name sorts before, with or after Other among the attributes of one type.
int32_t NtfsCompareAttributeNames(const VCB* Vcb, const UNICODE_STRING& Name, const UNICODE_STRING& Other,
                                  bool IgnoreCase);

// ---- Using the found record

// Turns the cursor's map of its file record into a pin, so that the record may be changed. No pointer moves.
void NtfsPinFoundAttribute(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context);

// The value of the found record, which must be resident and at least MinimumLength bytes long.
void* NtfsCheckedResidentValue(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context,
                               uint32_t MinimumLength);
template <class T>
T* NtfsFoundValue(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context) {
    return static_cast<T*>(NtfsCheckedResidentValue(IrpContext, Fcb, Context, sizeof(T)));
}

// The value of the found $FILE_NAME record, whose name must lie inside it.
struct FILE_NAME;
FILE_NAME* NtfsFoundFileName(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context);

// Makes the whole value addressable until the caller unpins Bcb. For a resident value that is the cursor's own
// pin, which the cursor gives up. An empty nonresident value gives null for both; one over 256 KB is damage.
void NtfsMapWholeAttributeValue(IRP_CONTEXT* IrpContext, FCB* Fcb, void** Buffer, uint32_t* Length, BCB** Bcb,
                                ATTRIBUTE_CONTEXT* Context);
