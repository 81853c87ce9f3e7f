// Walking and validating access control lists, for the reference monitor's own use.
#pragma once

#include "platform/security.h"

// The entries of a valid list, in order: `for (const ACE_HEADER* Ace : ACES{Acl})`.
struct ACES {
    const ACL* Acl;

    struct ITERATOR {
        const ACE_HEADER* Ace;
        uint32_t Index;
        const ACE_HEADER* operator*() const { return Ace; }
        void operator++() { *this = {Add2Ptr<ACE_HEADER>(Ace, Ace->AceSize), Index + 1}; }
        bool operator!=(uint32_t Count) const { return Index != Count; }
    };
    ITERATOR begin() const { return {Add2Ptr<ACE_HEADER>(Acl, sizeof(ACL)), 0}; }
    uint32_t end() const { return Acl->AceCount; }
};

// Null for a type of entry that is carried along but not interpreted.
inline const KNOWN_ACE* SepKnownAce(const ACE_HEADER* Ace) {
    return Ace->AceType <= SYSTEM_ALARM_ACE_TYPE ? Add2Ptr<KNOWN_ACE>(Ace, 0) : nullptr;
}

// Null as well for an entry that is there only to be inherited.
inline const KNOWN_ACE* SepEffectiveAce(const ACE_HEADER* Ace) {
    return FlagOn(Ace->AceFlags, INHERIT_ONLY_ACE) ? nullptr : SepKnownAce(Ace);
}

constexpr ACCESS_MASK GENERIC_RIGHTS = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

constexpr uint32_t SepKnownAceSize(const SID* Sid) { return offsetof(KNOWN_ACE, Sid) + RtlLengthSid(Sid); }
// Writes SepKnownAceSize bytes.
void SepWriteKnownAce(void* To, uint8_t Type, uint8_t Flags, ACCESS_MASK Mask, const SID* Sid);

// Whether the record is well formed and ends within Room bytes, beyond which nothing is read.
bool SepValidSid(const SID* Sid, uint32_t Room);
bool SepValidAcl(const ACL* Acl, uint32_t Room);
