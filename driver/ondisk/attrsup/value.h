// Changing the value of an attribute of either form. The caller holds the file exclusive.
#pragma once

#include "ondisk/attrsup/lookup.h"

// Writes Length bytes, or zeros for a null Value, at ValueOffset of the found attribute; a gap before them reads as
// zeros. With SetNewLength the value ends after them, and without it they must lie inside the value.
//
// A resident change is always logged, and a value that stops fitting becomes nonresident. Value may point into the
// attribute's own value only at or above ValueOffset, and only if the value does not grow. Context stays usable if
// the value stays resident or PreserveContext is set.
void NtfsModifyAttributeValue(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t ValueOffset, const void* Value,
                              uint32_t Length, bool SetNewLength, bool LogNonresidentWrites, bool CreateSectionUnderway,
                              bool PreserveContext, ATTRIBUTE_CONTEXT* Context);
