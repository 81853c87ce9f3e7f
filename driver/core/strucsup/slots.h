// How a paged FCB is allocated: with room for the first SCB, CCB and LCB of its file, which is all that most files
// ever need. A slot is free while its node type code is NTFS_NTC_FREE_SLOT.
#pragma once

#include "core/records.h"

constexpr uint32_t STRUCTURE_POOL_TAG = PoolTag("NtFs");

constexpr uint16_t INLINE_LINK_NAME_BYTES = 17 * sizeof(char16_t);

// A link keeps its name twice, exact and upcased.
constexpr uint32_t NtfsLinkNameRecordSize(uint32_t NameBytes) { return NtfsFileNameSizeFromLength(2 * NameBytes); }

struct FCB_WITH_SLOTS {
    FCB Fcb;
    SCB Scb;
    CCB Ccb;
    LCB Lcb;
    alignas(FILE_NAME) uint8_t LcbName[NtfsLinkNameRecordSize(INLINE_LINK_NAME_BYTES)];
};

// Null for a non-paged FCB.
inline FCB_WITH_SLOTS* NtfsSlotsOf(FCB* Fcb) {
    const bool HasSlots = FlagOn(Fcb->FcbState, FCB_STATE_EMBEDDED_DATA_SCB | FCB_STATE_EMBEDDED_INDEX_SCB);
    return HasSlots ? reinterpret_cast<FCB_WITH_SLOTS*>(Fcb) : nullptr;
}

// The slot that Member names, if the FCB has slots and that one is free. ForIndex asks for the index form.
template <class T>
T* NtfsFreeSlot(FCB* Fcb, T FCB_WITH_SLOTS::*Member, bool ForIndex = false) {
    FCB_WITH_SLOTS* const Slots = NtfsSlotsOf(Fcb);
    if (Slots == nullptr || (ForIndex && !FlagOn(Fcb->FcbState, FCB_STATE_EMBEDDED_INDEX_SCB))) return nullptr;
    return NodeType(&(Slots->*Member)) == NTFS_NTC_FREE_SLOT ? &(Slots->*Member) : nullptr;
}

template <class T>
bool NtfsIsInSlot(FCB* Fcb, T FCB_WITH_SLOTS::*Member, const T* Record) {
    FCB_WITH_SLOTS* const Slots = NtfsSlotsOf(Fcb);
    return Slots != nullptr && Record == &(Slots->*Member);
}
