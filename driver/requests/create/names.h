// What a create's name means: its backslashes, its case, its stream syntax, and the attribute that it picks.
#pragma once

#include "requests/create/request.h"

inline constexpr UNICODE_STRING NtfsIndexAllocationName = CountedString(u"$INDEX_ALLOCATION");

// Checks the backslashes at both ends of the caller's name. Given receives what lies between them.
NTSTATUS NtfsTrimCreateName(CREATE_REQUEST& Create, UNICODE_STRING* Given);

// Builds FullName from the related open's path, or the root's when RelatedCcb is null, and the given name; takes the
// stream syntax apart; and upcases the given components if case is ignored. The caller holds the related file.
NTSTATUS NtfsBuildCreateName(CREATE_REQUEST& Create, const CCB* RelatedCcb, const UNICODE_STRING& Given);

// Cuts the index suffixes out of the middle of GivenPath, and moves the last component's suffix from it to AttrName and
// AttrCodeName. False for an invalid name.
bool NtfsParseCreateName(CREATE_REQUEST& Create);

// Gives a part of GivenPath the caller's spelling again.
void NtfsRestoreExactCase(CREATE_REQUEST& Create, const UNICODE_STRING& Part);

// In bytes; 0 for the root, which has no name.
uint16_t NtfsLastComponentOffset(std::u16string_view Path);

// Sets AttrTypeCode, IndexedAttribute and CCB_FLAG_WHOLE_FILE_OPEN. Info is null when nothing is known of the file.
NTSTATUS NtfsCheckValidAttributeAccess(CREATE_REQUEST& Create, const DUPLICATED_INFORMATION* Info);
