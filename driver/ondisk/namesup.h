// The rules for names: how a path is parsed, which names are valid, and how they are upcased and ordered.
#pragma once

#include "platform/base.h"

constexpr uint32_t FILE_NAME_PRESENT_FLAG = 0x1;
constexpr uint32_t ATTRIBUTE_TYPE_PRESENT_FLAG = 0x2;
constexpr uint32_t ATTRIBUTE_NAME_PRESENT_FLAG = 0x4;
constexpr uint32_t VERSION_NUMBER_PRESENT_FLAG = 0x8;

// One component, "file:name:type:version". The strings point into the caller's buffer.
struct NTFS_NAME_DESCRIPTOR {
    uint32_t FieldsPresent;
    UNICODE_STRING FileName;
    UNICODE_STRING AttributeType;
    UNICODE_STRING AttributeName;
    uint32_t VersionNumber;
};

enum NTFS_PARSE_RESULT {
    ParsePathEnd,       // every component was a plain name
    ParseStreamSuffix,  // a component has a file name and stream parts
    ParseIllegalCharacter,
    ParseMalformed,
    ParseStreamOnly,  // a component has stream parts but no file name
    ParseVersionPresent,
};

// Parses up to the first component that is not a plain name. FirstPart covers the plain ones before it,
// NameDescriptor describes the last one looked at, and RemainingPart is what follows that.
NTFS_PARSE_RESULT NtfsParseName(const UNICODE_STRING& Name, bool WildcardsPermissible, UNICODE_STRING* FirstPart,
                                NTFS_NAME_DESCRIPTOR* NameDescriptor, UNICODE_STRING* RemainingPart);

// Raises only when a version part has no OEM form.
bool NtfsParseNameComponent(const UNICODE_STRING& Name, bool WildcardsPermissible, bool* IllegalCharacterFound,
                            NTFS_NAME_DESCRIPTOR* NameDescriptor);

// Upcases the string's characters in place.
void NtfsUpcaseName(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const UNICODE_STRING& Name);

// -1, 0 or 1 as Expression sorts before, with or after Name, by code unit and the shorter first; WildIs when a
// wildcard in Expression is met before they differ.
int32_t NtfsCollateNames(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const UNICODE_STRING& Expression,
                         const UNICODE_STRING& Name, int32_t WildIs, bool IgnoreCase);

bool NtfsIsFileNameValid(const UNICODE_STRING& Name, bool WildcardsPermissible);

// Whether the name can serve as an 8.3 name.
bool NtfsIsFatNameValid(const UNICODE_STRING& Name, bool WildcardsPermissible);
