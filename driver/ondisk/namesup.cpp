// Parsing, validating, upcasing and collating names. Nothing here touches the volume.
#include "ondisk/namesup.h"

#include <algorithm>

#include "core/records.h"
#include "platform/fsrtl.h"
#include "platform/rtl.h"

namespace {

enum COMPONENT_PART : uint32_t { FileNamePart, AttributeNamePart, AttributeTypePart, VersionPart };

uint8_t LegalCharacterMask(bool WildcardsPermissible) {
    return WildcardsPermissible ? FSRTL_NTFS_LEGAL | FSRTL_WILD_CHARACTER : FSRTL_NTFS_LEGAL;
}

bool IsCharacterLegal(char16_t Character, uint8_t Mask) {
    return Character >= FsRtlLegalAnsiCharacterArray.size() || FlagOn(FsRtlLegalAnsiCharacterArray[Character], Mask);
}

// The wildcards all lie below the letters, so most characters need no look at the table.
bool IsWildcard(char16_t Character) { return Character < u'@' && FsRtlIsUnicodeCharacterWild(Character); }

char16_t Upcase(const char16_t* Table, uint32_t TableSize, char16_t Character) {
    return Character < TableSize ? Table[Character] : Character;
}

// A version is recognised but has no meaning, so its value is always 0.
void StoreVersion(const UNICODE_STRING& Text, NTFS_NAME_DESCRIPTOR* Descriptor) {
    OEM_STRING Version;
    const NTSTATUS Status = RtlUnicodeStringToCountedOemString(&Version, Text, true);
    if (!NT_SUCCESS(Status)) ExRaiseStatus(Status);
    RtlFreeOemString(&Version);

    SetFlag(Descriptor->FieldsPresent, VERSION_NUMBER_PRESENT_FLAG);
    Descriptor->VersionNumber = 0;
}

void StorePart(uint32_t Part, std::u16string_view Text, NTFS_NAME_DESCRIPTOR* Descriptor) {
    if (Text.empty()) return;

    const auto Store = [&](UNICODE_STRING& Field, uint32_t Flag) {
        Field = CountedString(Text);
        SetFlag(Descriptor->FieldsPresent, Flag);
    };
    switch (Part) {
        case FileNamePart:
            return Store(Descriptor->FileName, FILE_NAME_PRESENT_FLAG);
        case AttributeNamePart:
            return Store(Descriptor->AttributeName, ATTRIBUTE_NAME_PRESENT_FLAG);
        case AttributeTypePart:
            return Store(Descriptor->AttributeType, ATTRIBUTE_TYPE_PRESENT_FLAG);
        default:
            return StoreVersion(CountedString(Text), Descriptor);
    }
}

NTFS_PARSE_RESULT ClassifyStreamComponent(uint32_t FieldsPresent) {
    if (FlagOn(FieldsPresent, VERSION_NUMBER_PRESENT_FLAG)) return ParseVersionPresent;
    return FlagOn(FieldsPresent, FILE_NAME_PRESENT_FLAG) ? ParseStreamSuffix : ParseStreamOnly;
}

}  // namespace

bool NtfsParseNameComponent(const UNICODE_STRING& Name, bool WildcardsPermissible, bool* IllegalCharacterFound,
                            NTFS_NAME_DESCRIPTOR* NameDescriptor) {
    PAGED_CODE();
    NameDescriptor->FieldsPresent = 0;
    *IllegalCharacterFound = false;

    const std::u16string_view Text = Name.View();
    if (Text.empty()) return false;

    uint8_t Mask = LegalCharacterMask(WildcardsPermissible);
    uint32_t Part = FileNamePart;
    size_t PartStart = 0;
    for (size_t Index = 0; Index < Text.size(); ++Index) {
        if (Text[Index] == u':') {
            if (Index + 1 == Text.size() || Part == VersionPart) return false;
            StorePart(Part++, Text.substr(PartStart, Index - PartStart), NameDescriptor);
            PartStart = Index + 1;
            SetFlag(Mask, FSRTL_STREAM_LEGAL);
        } else if (!IsCharacterLegal(Text[Index], Mask)) {
            *IllegalCharacterFound = true;
            return false;
        }
    }
    StorePart(Part, Text.substr(PartStart), NameDescriptor);

    return !FlagOn(NameDescriptor->FieldsPresent, VERSION_NUMBER_PRESENT_FLAG) ||
           FlagOn(NameDescriptor->FieldsPresent, FILE_NAME_PRESENT_FLAG);
}

NTFS_PARSE_RESULT NtfsParseName(const UNICODE_STRING& Name, bool WildcardsPermissible, UNICODE_STRING* FirstPart,
                                NTFS_NAME_DESCRIPTOR* NameDescriptor, UNICODE_STRING* RemainingPart) {
    PAGED_CODE();
    const UNICODE_STRING Path = Name;  // Name may be one of the results
    const std::u16string_view Text = Path.View();

    *NameDescriptor = {};
    *FirstPart = CountedString(Text.substr(0, Text.starts_with(u'\\') ? 1 : 0));
    if (FirstPart->Length == Path.Length) {
        *RemainingPart = CountedString(Text.substr(Text.size()));
        return ParsePathEnd;
    }

    *RemainingPart = Path;
    do {
        UNICODE_STRING Component;
        FsRtlDissectName(*RemainingPart, &Component, RemainingPart);

        *NameDescriptor = {};
        bool IllegalCharacterFound;
        if (!NtfsParseNameComponent(Component, WildcardsPermissible, &IllegalCharacterFound, NameDescriptor))
            return IllegalCharacterFound ? ParseIllegalCharacter : ParseMalformed;
        if (NameDescriptor->FieldsPresent != FILE_NAME_PRESENT_FLAG)
            return ClassifyStreamComponent(NameDescriptor->FieldsPresent);

        *FirstPart = CountedString(Text.substr(0, Component.Buffer + Component.Characters() - Path.Buffer));
    } while (RemainingPart->Length != 0);
    return ParsePathEnd;
}

void NtfsUpcaseName(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const UNICODE_STRING& Name) {
    for (uint32_t Index = 0; Index < Name.Characters(); ++Index)
        Name.Buffer[Index] = Upcase(UpcaseTable, UpcaseTableSize, Name.Buffer[Index]);
}

int32_t NtfsCollateNames(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const UNICODE_STRING& Expression,
                         const UNICODE_STRING& Name, int32_t WildIs, bool IgnoreCase) {
    const uint32_t Common = Min(Expression.Characters(), Name.Characters());
    for (uint32_t Index = 0; Index < Common; ++Index) {
        char16_t First = Expression.Buffer[Index];
        char16_t Second = Name.Buffer[Index];
        if (IgnoreCase) {
            First = Upcase(UpcaseTable, UpcaseTableSize, First);
            Second = Upcase(UpcaseTable, UpcaseTableSize, Second);
        }
        if (IsWildcard(First)) return WildIs;
        if (First != Second) return First < Second ? -1 : 1;
    }

    if (Expression.Characters() > Common) return IsWildcard(Expression.Buffer[Common]) ? WildIs : 1;
    return Name.Characters() > Common ? -1 : 0;
}

bool NtfsIsFileNameValid(const UNICODE_STRING& Name, bool WildcardsPermissible) {
    PAGED_CODE();
    const std::u16string_view Text = Name.View();
    if (Text == u"." || Text == u"..") return false;

    const uint8_t Mask = LegalCharacterMask(WildcardsPermissible);
    return std::ranges::all_of(Text, [Mask](char16_t Character) {
        return Character != u':' && Character != u'\\' && IsCharacterLegal(Character, Mask);
    });
}

bool NtfsIsFatNameValid(const UNICODE_STRING& Name, bool WildcardsPermissible) {
    PAGED_CODE();
    if (Name.Characters() > NTFS_MAX_SHORT_NAME_LENGTH) return false;

    const bool Extended = FlagOn(NtfsData.Flags, NTFS_FLAGS_ALLOW_EXTENDED_CHAR);
    for (const char16_t Character : Name.View()) {
        if (Character <= u' ' || Character == u'|' || (Character > u'~' && !Extended)) return false;
    }

    char Bytes[2 * NTFS_MAX_SHORT_NAME_LENGTH];
    OEM_STRING OemName{0, sizeof(Bytes), Bytes};
    return NT_SUCCESS(RtlUnicodeStringToCountedOemString(&OemName, Name, false)) &&
           FsRtlIsFatDbcsLegal(OemName, WildcardsPermissible, false, false);
}
