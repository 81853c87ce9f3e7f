// What a token holds, for the reference monitor's own use.
#pragma once

#include <vector>

#include "platform/security.h"

// All but the count is constant, so any thread that holds a reference reads it without a lock.
struct TOKEN {
    explicit TOKEN(const TOKEN_DESCRIPTION& Description = {});

    bool Holds(PRIVILEGE Privilege) const { return FlagOn(Privileges, Privilege); }
    // Whether the SID is the user or one of the groups.
    bool Includes(const SID* Sid) const;
    bool MayNameAsOwner(const SID* Sid) const;
    const ACL* DefaultDacl() const { return Add2Ptr<ACL>(DefaultDaclBytes.data(), 0); }

    SID User;
    SID PrimaryGroup;
    std::vector<SID> Groups;
    uint32_t Privileges;
    std::vector<uint8_t> DefaultDaclBytes;
    mutable RELAXED<uint32_t> References{1};
};

// Not referenced: good until the thread's innermost IMPERSONATION ends.
const TOKEN& SepCurrentToken();
