// The attribute definitions. The driver uses this table on every volume and never reads the copy in $AttrDef.
#pragma once

#include "ondisk/layout/attribute.h"

constexpr uint32_t ATTRIBUTE_DEF_INDEXABLE = 0x02;
constexpr uint32_t ATTRIBUTE_DEF_RESIDENT_ONLY = 0x40;
constexpr uint32_t ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES = 0x80;

struct ATTRIBUTE_DEFINITION {
    char16_t Name[64];  // filled with zeros
    ATTRIBUTE_TYPE_CODE TypeCode;
    uint32_t DisplayRule;
    uint32_t CollationRule;
    uint32_t Flags;
    int64_t MinimumLength;
    int64_t MaximumLength;  // -1 for no limit
};
static_assert(offsetof(ATTRIBUTE_DEFINITION, TypeCode) == 128 && sizeof(ATTRIBUTE_DEFINITION) == 160);

// One entry for each type code in order, then an empty one.
inline constexpr ATTRIBUTE_DEFINITION NtfsAttributeDefinitions[] = {
    {u"$STANDARD_INFORMATION", $STANDARD_INFORMATION, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 48, 48},
    {u"$ATTRIBUTE_LIST", $ATTRIBUTE_LIST, 0, 0, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES, 0, -1},
    {u"$FILE_NAME", $FILE_NAME, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY | ATTRIBUTE_DEF_INDEXABLE, 68, 578},
    {u"$OBJECT_ID", $OBJECT_ID, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 0, 256},
    {u"$SECURITY_DESCRIPTOR", $SECURITY_DESCRIPTOR, 0, 0, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES, 0, -1},
    {u"$VOLUME_NAME", $VOLUME_NAME, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 2, 256},
    {u"$VOLUME_INFORMATION", $VOLUME_INFORMATION, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 12, 12},
    {u"$DATA", $DATA, 0, 0, 0, 0, -1},
    {u"$INDEX_ROOT", $INDEX_ROOT, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 0, -1},
    {u"$INDEX_ALLOCATION", $INDEX_ALLOCATION, 0, 0, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES, 0, -1},
    {u"$BITMAP", $BITMAP, 0, 0, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES, 0, -1},
    {u"$SYMBOLIC_LINK", $SYMBOLIC_LINK, 0, 0, ATTRIBUTE_DEF_LOG_NONRESIDENT_WRITES, 0, -1},
    {u"$EA_INFORMATION", $EA_INFORMATION, 0, 0, ATTRIBUTE_DEF_RESIDENT_ONLY, 8, 8},
    {u"$EA", $EA, 0, 0, 0, 0, 65536},
    {},
};
