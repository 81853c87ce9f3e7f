// Questions to a volume's attribute definitions.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attrdef.h"

// The type whose name is exactly Name, or $UNUSED.
ATTRIBUTE_TYPE_CODE NtfsLookupAttributeTypeByName(const VCB* Vcb, const UNICODE_STRING& Name);

// Null for a type that has none, as a type code from the disk may.
const ATTRIBUTE_DEFINITION* NtfsGetAttributeDefinition(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode);

// A type without a definition stays resident.
bool NtfsIsTypeResidentOnly(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode);
bool NtfsIsTypeValueLogged(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode);
