// What the tests of opens, listings and watches have in common.
#pragma once

#include "platform/security.h"
#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {

using Utf8Names = std::vector<std::string>;

// A descriptor that gives everyone these rights and no others.
inline std::vector<uint8_t> GrantingOnly(ACCESS_MASK Rights) {
    uint8_t List[sizeof(ACL) + sizeof(KNOWN_ACE)]{};
    auto* const Dacl = reinterpret_cast<ACL*>(List);
    RtlCreateAcl(Dacl, sizeof(List), ACL_REVISION);
    RtlAddAccessAllowedAce(Dacl, ACL_REVISION, Rights, &SeWorldSid);
    const SECURITY_DESCRIPTOR Absolute{
        .Revision = SECURITY_DESCRIPTOR_REVISION, .Control = SE_DACL_PRESENT, .Dacl = Dacl};
    uint32_t Length = RtlLengthSecurityDescriptor(&Absolute);
    std::vector<uint8_t> Descriptor(Length);
    RtlMakeSelfRelativeSD(&Absolute, Descriptor.data(), &Length);
    return Descriptor;
}

// Of directory entries or streams.
template <class Entry>
Utf8Names NamesIn(const std::vector<Entry>& Entries) {
    Utf8Names Names;
    for (const Entry& Next : Entries) Names.push_back(ToUtf8(Next.Name));
    return Names;
}

}  // namespace orvane
