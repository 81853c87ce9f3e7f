// The in-memory side of the open attribute table. Links go by entry number, and that of a free entry is all zero.
#include "logging/logsup/openattr.h"

#include "core/records.h"

// One link per table entry, in an array beside the table, which keeps these pointers out of the
// entries that get logged. The stream is not owned and has to be detached before it is deleted.
struct OPEN_ATTRIBUTE_LINK {
    SCB* Scb;
    UNICODE_STRING Name;  // owned, unless it is the shared name of the file name index
};

namespace {

// An index is a byte offset from the start of the table, header included: sizeof(RESTART_TABLE)
// gives number 0, and two entry sizes further on gives number 2.
uint32_t EntryNumber(uint32_t Index) { return (Index - sizeof(RESTART_TABLE)) / sizeof(OPEN_ATTRIBUTE_ENTRY); }

// Null for an entry that has never had a name or a stream.
OPEN_ATTRIBUTE_LINK* FindLink(const RESTART_TABLE_HOLDER* Holder, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    const uint32_t Number = EntryNumber(NtfsRestartIndexOf(Holder, Entry));
    return Number < Holder->LinkCount ? &Holder->Links[Number] : nullptr;
}

// Makes the array as long as the table when the entry lies past its end. If the table grew from 8
// to 16 entries, links 0 to 7 are carried over and 8 to 15 start as zero. Link pointers found
// earlier are stale afterwards.
OPEN_ATTRIBUTE_LINK* ProvideLink(RESTART_TABLE_HOLDER* Holder, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    if (OPEN_ATTRIBUTE_LINK* Link = FindLink(Holder, Entry)) return Link;

    const uint32_t Count = Holder->Table->NumberEntries;
    auto* Links = FsRtlAllocatePoolWithTag<OPEN_ATTRIBUTE_LINK>(NonPagedPool, Count * sizeof(OPEN_ATTRIBUTE_LINK),
                                                                LOGGING_POOL_TAG);
    for (uint32_t Number = 0; Number < Count; ++Number) {
        Links[Number] = Number < Holder->LinkCount ? Holder->Links[Number] : OPEN_ATTRIBUTE_LINK{};
    }
    // Only the old array is freed; its names now belong to the copies.
    ExFreePool(std::exchange(Holder->Links, Links));
    Holder->LinkCount = Count;
    return FindLink(Holder, Entry);
}

void ClearLink(OPEN_ATTRIBUTE_LINK* Link) {
    // Comparing buffers is enough, as CopyOfName hands out the shared name itself and not a copy.
    if (Link->Name.Buffer != NtfsFileNameIndex.Buffer) ExFreePool(Link->Name.Buffer);
    *Link = {};
}

UNICODE_STRING CopyOfName(const void* Name, uint16_t NameLength) {
    if (NameLength == 0) return {};
    if (NameLength == NtfsFileNameIndex.Length && RtlEqualMemory(Name, NtfsFileNameIndex.Buffer, NameLength)) {
        return NtfsFileNameIndex;
    }
    auto* Buffer = FsRtlAllocatePoolWithTag<char16_t>(NonPagedPool, NameLength, RESTART_POOL_TAG);
    RtlCopyMemory(Buffer, Name, NameLength);
    return {NameLength, NameLength, Buffer};
}

}  // namespace

SCB* NtfsOpenAttributeScb(const VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    const OPEN_ATTRIBUTE_LINK* Link = FindLink(&Vcb->OpenAttributeTable, Entry);
    return Link != nullptr ? Link->Scb : nullptr;
}

UNICODE_STRING NtfsOpenAttributeName(const VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry) {
    const OPEN_ATTRIBUTE_LINK* Link = FindLink(&Vcb->OpenAttributeTable, Entry);
    return Link != nullptr ? Link->Name : UNICODE_STRING{};
}

void NtfsDetachOpenAttribute(SCB* Scb) {
    RELAXED<uint32_t>& Index = Scb->NonpagedScb->OpenAttributeTableIndex;
    if (Index == 0) return;

    RESTART_TABLE_HOLDER* Holder = &Scb->Vcb->OpenAttributeTable;
    const RESTART_TABLE_LOCK Lock(Holder);
    // Tested again under the lock, because the entry may have been freed and the index zeroed
    // since the first look.
    if (Index != 0) Holder->Links[EntryNumber(Index)].Scb = nullptr;
    Index = 0;
}

void NtfsNameOpenAttribute(VCB* Vcb, OPEN_ATTRIBUTE_ENTRY* Entry, const void* Name, uint16_t NameLength) {
    OPEN_ATTRIBUTE_LINK* Link = ProvideLink(&Vcb->OpenAttributeTable, Entry);
    // Empties the link before the copy, which can raise; NtfsFreeOpenAttribute can then still
    // clear it without freeing the old name twice.
    ClearLink(Link);
    Link->Name = CopyOfName(Name, NameLength);

    Entry->ScbSlot = Entry->NameSlot = 0;
    Entry->NameAllocated = false;
    Entry->NameLength = Entry->NameMaximumLength = NameLength;
}

void NtfsBindOpenAttribute(VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry, SCB* Scb) {
    // Relies on NtfsNameOpenAttribute having provided the link.
    FindLink(&Vcb->OpenAttributeTable, Entry)->Scb = Scb;
    Scb->NonpagedScb->OpenAttributeTableIndex = NtfsRestartIndexOf(&Vcb->OpenAttributeTable, Entry);
}

void NtfsFreeOpenAttribute(VCB* Vcb, OPEN_ATTRIBUTE_ENTRY* Entry) {
    RESTART_TABLE_HOLDER* Holder = &Vcb->OpenAttributeTable;
    const uint32_t Index = NtfsRestartIndexOf(Holder, Entry);

    if (OPEN_ATTRIBUTE_LINK* Link = FindLink(Holder, Entry)) {
        // During restart several entries can stand for one stream, which names only the last.
        if (Link->Scb != nullptr && Link->Scb->NonpagedScb->OpenAttributeTableIndex == Index) {
            // If entries A and B both link to the stream and it names B, freeing A leaves the
            // index alone.
            Link->Scb->NonpagedScb->OpenAttributeTableIndex = 0;
        }
        // The entry's number can be handed out again, and its next user must find a zero link.
        ClearLink(Link);
    }
    NtfsFreeRestartTableIndex(Holder, Index);
}

void NtfsFreeOpenAttributeLinks(RESTART_TABLE_HOLDER* Holder) {
    for (uint32_t Number = 0; Number < Holder->LinkCount; ++Number) ClearLink(&Holder->Links[Number]);
    // With no array and a zero count, a later lookup finds no link instead of reaching freed
    // memory.
    ExFreePool(std::exchange(Holder->Links, nullptr));
    Holder->LinkCount = 0;
}
