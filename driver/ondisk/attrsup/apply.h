// The changes of a file record that requests and restart share, so that both produce the same bytes. They neither
// log nor pin: the caller has the record pinned and has made sure that the change fits. Offsets of attribute
// records count from the file record, and offsets inside one from its header.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"

// Attribute is a complete record, unless a name or a value length is given: then it is only the header, and a
// null Value stands for zeros. The value of a nonresident record is its mapping pairs.
void NtfsApplyInsertAttribute(IRP_CONTEXT* IrpContext, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset,
                              const ATTRIBUTE_RECORD_HEADER* Attribute, const UNICODE_STRING* Name = nullptr,
                              const void* Value = nullptr, uint32_t ValueLength = 0);

void NtfsApplyRemoveAttribute(IRP_CONTEXT* IrpContext, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset);

// Moves what follows the record to its new end.
void NtfsApplyAttributeResize(FILE_RECORD_HEADER* FileRecord, ATTRIBUTE_RECORD_HEADER* Attribute,
                              uint32_t NewRecordLength);

// Null Data stands for zeros. With SetNewLength the value ends after the bytes written.
void NtfsApplyResidentValueChange(IRP_CONTEXT* IrpContext, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset,
                                  uint32_t AttributeOffset, const void* Data, uint32_t Length, bool SetNewLength);

// The record ends after the bytes written, and HighestVcn follows from the pairs. Malformed pairs raise.
void NtfsApplyMappingPairsChange(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_RECORD_HEADER* FileRecord,
                                 uint32_t RecordOffset, uint32_t AttributeOffset, const void* Data, uint32_t Length);

// The bytes at Position become the end of the file record.
void NtfsApplyFileRecordTail(FILE_RECORD_HEADER* FileRecord, void* Position, const void* Data, uint32_t Length);
