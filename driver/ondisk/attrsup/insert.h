// Putting a new attribute record into a file: the steps that resident and nonresident creation share. A creator
// finds the place and asks for room until it is granted, and then inserts.
#pragma once

#include "ondisk/attrsup/lookup.h"

// A header with the fields of both forms filled in but for the instance. HeaderLength is where a name goes.
ATTRIBUTE_RECORD_HEADER NtfsMakeAttributeHeader(ATTRIBUTE_TYPE_CODE TypeCode, uint8_t FormCode, uint32_t HeaderLength,
                                                const UNICODE_STRING& Name, uint16_t Flags, uint32_t BodyLength);

// An instance number that no attribute of the file record has.
uint16_t NtfsChooseAttributeInstance(const FILE_RECORD_HEADER* FileRecord);

// Leaves Context where the attribute belongs: by its value if IndexedValue is given, else by its name. Callers ask
// only for what the volume's other structures show to be missing, so finding it is corruption.
void NtfsFindPlaceForAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER& Header,
                               const UNICODE_STRING& Name, const void* IndexedValue, ATTRIBUTE_CONTEXT* Context);

// True when the record and its list entry fit at the cursor; false when records were moved to that end. Moving is
// always logged, so *LogIt is set once it has happened.
bool NtfsGetSpaceToInsert(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER& Header, bool* LogIt,
                          ATTRIBUTE_CONTEXT* Context);

// Inserts the record at the cursor, which ends on it, and lists it. Body is the value or the mapping pairs.
void NtfsInsertAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_RECORD_HEADER Header,
                               const UNICODE_STRING& Name, const void* Body, uint32_t BodyLength, bool LogIt,
                               ATTRIBUTE_CONTEXT* Context);
