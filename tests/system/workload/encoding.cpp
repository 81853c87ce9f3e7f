/*
 * Translates extended attributes and access grants between the workload's containers and their
 * binary forms. Grants travel as a self-relative security descriptor whose list starts with full
 * access for everyone, followed by one entry for each account. Decoding tells the account entries
 * from that first one by the shape of their SIDs.
 */
#include "system/workload/encoding.h"

#include "host/client/error.h"
#include "platform/security.h"
#include "support/eas.h"

namespace orvane {

std::vector<uint8_t> EncodeEas(const EaSet& Eas) {
    std::vector<Ea> List;
    for (const auto& [Name, Value] : Eas) List.push_back({Name, Value});
    return PackEas(List);
}

EaSet DecodeEas(std::span<const uint8_t> List) {
    EaSet Eas;
    for (const Ea& Entry : UnpackEas(List)) Eas.emplace(Entry.Name, Entry.Value);
    return Eas;
}

std::vector<uint8_t> EncodeGrants(const Accounts& Grants) {
    // An entry is a fixed head followed by its SID. Two grants need the ACL header, three heads,
    // the world SID and two account SIDs.
    std::vector<uint8_t> List(sizeof(ACL) + (Grants.size() + 1) * offsetof(KNOWN_ACE, Sid) + RtlLengthSid(&SeWorldSid) +
                              Grants.size() * RtlLengthSid(&SeDefaultUserSid));
    auto* const Dacl = reinterpret_cast<ACL*>(List.data());
    RtlCreateAcl(Dacl, static_cast<uint32_t>(List.size()), ACL_REVISION);
    RtlAddAccessAllowedAce(Dacl, ACL_REVISION, FILE_ALL_ACCESS, &SeWorldSid);
    for (const uint32_t Account : Grants) {
        const SID Sid = SeAccountSid(Account);
        RtlAddAccessAllowedAce(Dacl, ACL_REVISION, FILE_READ_DATA, &Sid);
    }
    // This form merely points at the list. The self-relative copy made below holds the list
    // itself, and so can outlive it.
    const SECURITY_DESCRIPTOR Absolute{
        .Revision = SECURITY_DESCRIPTOR_REVISION, .Control = SE_DACL_PRESENT, .Dacl = Dacl};
    uint32_t Length = RtlLengthSecurityDescriptor(&Absolute);
    std::vector<uint8_t> Descriptor(Length);
    RtlMakeSelfRelativeSD(&Absolute, Descriptor.data(), &Length);
    return Descriptor;
}

Accounts DecodeGrants(std::span<const uint8_t> Descriptor) {
    // The walk below trusts the counts and sizes in the bytes, so they are checked first.
    if (!SeValidSecurityDescriptor(static_cast<uint32_t>(Descriptor.size()), Descriptor.data()))
        throw Error(STATUS_INVALID_SECURITY_DESCR, "a file's descriptor");
    Accounts Grants;
    const ACL* const Dacl = RtlViewSecurityDescriptor(Descriptor.data()).Dacl;
    if (Dacl == nullptr) return Grants;
    const auto* Entry = Add2Ptr<KNOWN_ACE>(Dacl, sizeof(ACL));
    for (uint32_t Left = Dacl->AceCount; Left != 0; --Left, Entry = Add2Ptr<KNOWN_ACE>(Entry, Entry->Header.AceSize)) {
        // The world SID has a single sub-authority, so the entry for everyone is passed over.
        const uint8_t Count = Entry->Sid.SubAuthorityCount;
        if (Count == SeDefaultUserSid.SubAuthorityCount && Entry->Sid.SubAuthority[Count - 1] >= FirstGrantedAccount)
            Grants.push_back(uint32_t{Entry->Sid.SubAuthority[Count - 1]});
    }
    return Grants;
}

}  // namespace orvane
