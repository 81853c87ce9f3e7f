// A volume's attribute definitions, in which the entry of a type code is found by arithmetic.

#include "ondisk/attrsup/definitions.h"

#include "core/records.h"

ATTRIBUTE_TYPE_CODE NtfsLookupAttributeTypeByName(const VCB* Vcb, const UNICODE_STRING& Name) {
    for (const ATTRIBUTE_DEFINITION* Definition = Vcb->AttributeDefinitions; Definition->Name[0] != 0; ++Definition) {
        if (Name.View() == Definition->Name) return Definition->TypeCode;
    }
    return $UNUSED;
}

const ATTRIBUTE_DEFINITION* NtfsGetAttributeDefinition(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode) {
    constexpr ATTRIBUTE_TYPE_CODE STEP = $STANDARD_INFORMATION;
    if (TypeCode == $UNUSED || TypeCode > $EA || TypeCode % STEP != 0) return nullptr;
    return &Vcb->AttributeDefinitions[TypeCode / STEP - 1];
}

bool NtfsIsTypeResidentOnly(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode) {
    const ATTRIBUTE_DEFINITION* const Definition = NtfsGetAttributeDefinition(Vcb, TypeCode);
    return Definition == nullptr || FlagOn(Definition->Flags, ATTRIBUTE_DEF_RESIDENT_ONLY);
}

bool NtfsIsTypeValueLogged(const VCB* Vcb, ATTRIBUTE_TYPE_CODE TypeCode) {
    // Whatever its definition says: the list must change, and be rolled back, together with the sizes that describe it.
    if (TypeCode == $EA) return true;
    const ATTRIBUTE_DEFINITION* const Definition = NtfsGetAttributeDefinition(Vcb, TypeCode);
    return Definition != nullptr && FlagOn(Definition->Flags, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES);
}
