// Checks of the two kinds of extended-attribute list that callers pass in.
#include "io/irp.h"

namespace {

uint32_t ValueLengthOf(const FILE_FULL_EA_INFORMATION& Entry) { return Entry.EaValueLength; }
uint32_t ValueLengthOf(const FILE_GET_EA_INFORMATION&) { return 0; }

// Entries follow one another without gaps, each padded to four bytes; the last may go without its padding.
template <class ENTRY>
NTSTATUS CheckList(const void* List, uint32_t Length, uint32_t* ErrorOffset) {
    constexpr uint32_t NameOffset = offsetof(ENTRY, EaName);
    for (uint32_t Offset = 0;;) {
        *ErrorOffset = Offset;
        const uint32_t Room = Length - Offset;
        if (Room < sizeof(ENTRY)) return STATUS_EA_LIST_INCONSISTENT;
        const ENTRY& Entry = *Add2Ptr<ENTRY>(List, Offset);
        const uint32_t Size = NameOffset + Entry.EaNameLength + 1 + ValueLengthOf(Entry);
        if (Size > Room || *Add2Ptr<char>(&Entry, NameOffset + Entry.EaNameLength) != '\0')
            return STATUS_EA_LIST_INCONSISTENT;
        if (Entry.NextEntryOffset == 0) break;
        if (Entry.NextEntryOffset != AlignUp(Size, sizeof(uint32_t)) || Entry.NextEntryOffset > Room)
            return STATUS_EA_LIST_INCONSISTENT;
        Offset += Entry.NextEntryOffset;
    }
    *ErrorOffset = 0;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoCheckEaBufferValidity(const FILE_FULL_EA_INFORMATION* List, uint32_t Length, uint32_t* ErrorOffset) {
    return CheckList<FILE_FULL_EA_INFORMATION>(List, Length, ErrorOffset);
}

NTSTATUS IopCheckEaNameList(const void* List, uint32_t Length, uint32_t* ErrorOffset) {
    return CheckList<FILE_GET_EA_INFORMATION>(List, Length, ErrorOffset);
}
