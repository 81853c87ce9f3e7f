// Creating attributes with a value, and moving a resident value out to clusters. The caller holds the file
// exclusive. Any of these may move the file's other attribute records, which spoils other cursors on it.
#pragma once

#include "ondisk/attrsup/lookup.h"

// Creates an attribute that does not exist yet: resident, unless it is large and may live in clusters. A null Value
// stands for zeros. Indexed attributes are told apart by value. Context, fresh or used, ends on the new record.
// Without LogIt the caller logs the base record's image afterwards.
void NtfsCreateResidentAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                 const UNICODE_STRING* Name, const void* Value, uint32_t ValueLength,
                                 uint16_t AttributeFlags, bool Indexed, bool LogIt, ATTRIBUTE_CONTEXT* Context);

// Context stands where the record belongs. ExistingScb is the loaded SCB of a stream that was resident until now,
// and Value may then be its own pinned cache pages. The value goes into the cache or, with WriteClustersDirectly,
// straight to the disk, for which it must be padded to whole clusters.
void NtfsCreateNonresidentAttributeWithValue(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                             const UNICODE_STRING* Name, const void* Value, uint32_t ValueLength,
                                             uint16_t AttributeFlags, bool WriteClustersDirectly, SCB* ExistingScb,
                                             bool LogIt, ATTRIBUTE_CONTEXT* Context);

// Attribute is a resident record of the file. Context, if given, is on it, and ends on the new record.
void NtfsMakeAttributeNonresident(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_RECORD_HEADER* Attribute,
                                  bool CreateSectionUnderway, ATTRIBUTE_CONTEXT* Context = nullptr);
