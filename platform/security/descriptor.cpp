// The two forms of a security descriptor. All work is done on an absolute view, and one routine lays the result out, so
// that equal descriptors always have equal bytes.
#include "security/descriptor.h"

#include "platform/memory.h"
#include "security/acl.h"

namespace {

// Builds, reads, checks, combines and copies security descriptors. RtlViewSecurityDescriptor turns
// either form into pointers, RtlLengthSecurityDescriptor measures such a view, and
// RtlMakeSelfRelativeSD writes it out as one block. Queries and pool copies both end in that last
// routine. Views and combined descriptors own nothing: their pointers lead into the source, which
// must outlive them. These two masks name the control bits that travel with each ACL in
// SepTakeParts.
constexpr uint16_t DaclControl = SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
constexpr uint16_t SaclControl = SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED;

uint32_t SizeOf(const SID* Sid) { return Sid != nullptr ? RtlLengthSid(Sid) : 0; }
uint32_t SizeOf(const ACL* Acl) { return Acl != nullptr ? Acl->AclSize : 0; }

template <class PART>
uint32_t PaddedSizeOf(const PART* Part) {
    // Rounds up to four bytes, so that the part placed next starts aligned: an ACL of 30 bytes
    // takes 32.
    return AlignUp(SizeOf(Part), sizeof(uint32_t));
}

template <class PART>
const PART* PartAt(const void* Descriptor, uint32_t Offset) {
    // Offset zero stands for an absent part, as it would otherwise point at the header itself.
    return Offset != 0 ? Add2Ptr<PART>(Descriptor, Offset) : nullptr;
}

template <class PART>
bool IsValidPart(const void* Descriptor, uint32_t Length, uint32_t Offset, bool (*IsValid)(const PART*, uint32_t)) {
    if (Offset == 0) return true;
    // A part may not overlap the header and must start inside the buffer. Testing Offset < Length
    // first also keeps Length - Offset from wrapping, so the validator is told the true number of
    // bytes left.
    return Offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && Offset < Length &&
           IsValid(PartAt<PART>(Descriptor, Offset), Length - Offset);
}

}  // namespace

NTSTATUS RtlCreateSecurityDescriptor(SECURITY_DESCRIPTOR* Descriptor, uint32_t Revision) {
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    *Descriptor = {.Revision = SECURITY_DESCRIPTOR_REVISION};
    return STATUS_SUCCESS;
}

NTSTATUS RtlSetDaclSecurityDescriptor(SECURITY_DESCRIPTOR* Descriptor, bool Present, const ACL* Dacl, bool Defaulted) {
    if (Descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION;
    // A self-relative descriptor holds offsets, so there is no field in which to store the
    // caller's pointer.
    if (FlagOn(Descriptor->Control, SE_SELF_RELATIVE)) return STATUS_INVALID_SECURITY_DESCR;
    AssignFlag(Descriptor->Control, SE_DACL_PRESENT, Present);
    AssignFlag(Descriptor->Control, SE_DACL_DEFAULTED, Present && Defaulted);
    // The ACL is not copied and must live as long as the descriptor uses it. Present with a null
    // Dacl stays distinct from no DACL, since SE_DACL_PRESENT records the difference.
    Descriptor->Dacl = Present ? Dacl : nullptr;
    return STATUS_SUCCESS;
}

SECURITY_DESCRIPTOR RtlViewSecurityDescriptor(const void* Descriptor) {
    // Revision and Control lie at the same place in both forms, so they can be read before the
    // form is known. The unaligned read asks nothing of the caller's address.
    const auto Header = ReadUnaligned<SECURITY_DESCRIPTOR_RELATIVE>(Descriptor);
    const bool HasSacl = FlagOn(Header.Control, SE_SACL_PRESENT);
    const bool HasDacl = FlagOn(Header.Control, SE_DACL_PRESENT);

    if (!FlagOn(Header.Control, SE_SELF_RELATIVE)) {
        auto View = ReadUnaligned<SECURITY_DESCRIPTOR>(Descriptor);
        // Without its present bit an ACL pointer means nothing, so it is dropped here and later
        // code need only test for null.
        if (!HasSacl) View.Sacl = nullptr;
        if (!HasDacl) View.Dacl = nullptr;
        return View;
    }
    // The self-relative bit is cleared because the result holds pointers. RtlMakeSelfRelativeSD
    // passes its view back through this routine to measure it, and with the bit left on those
    // pointers would be read as offsets.
    return {.Revision = Header.Revision,
            .Control = static_cast<uint16_t>(Header.Control & ~SE_SELF_RELATIVE),
            .Owner = PartAt<SID>(Descriptor, Header.Owner),
            .Group = PartAt<SID>(Descriptor, Header.Group),
            .Sacl = HasSacl ? PartAt<ACL>(Descriptor, Header.Sacl) : nullptr,
            .Dacl = HasDacl ? PartAt<ACL>(Descriptor, Header.Dacl) : nullptr};
}

uint32_t RtlLengthSecurityDescriptor(const void* Descriptor) {
    const SECURITY_DESCRIPTOR View = RtlViewSecurityDescriptor(Descriptor);
    // With a 20-byte header, no SACL, a DACL of 28 bytes, and an owner and group of 12 each, this
    // gives 72.
    return sizeof(SECURITY_DESCRIPTOR_RELATIVE) + PaddedSizeOf(View.Sacl) + PaddedSizeOf(View.Dacl) +
           PaddedSizeOf(View.Owner) + PaddedSizeOf(View.Group);
}

NTSTATUS RtlMakeSelfRelativeSD(const void* Descriptor, void* Buffer, uint32_t* Length) {
    const SECURITY_DESCRIPTOR View = RtlViewSecurityDescriptor(Descriptor);
    // Length receives the needed size whether or not the buffer is large enough, so a caller can
    // learn it from a failed attempt.
    const uint32_t Room = std::exchange(*Length, RtlLengthSecurityDescriptor(&View));
    if (Room < *Length) return STATUS_BUFFER_TOO_SMALL;

    uint32_t Used = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // Copies one part to the next free place and returns the offset where it was put, moving Used
    // past the padding. For a DACL of 28 bytes, then an owner and group of 12 each, the offsets
    // are 20, 48 and 60.
    const auto Place = [&](const auto* Part) -> uint32_t {
        if (Part == nullptr) return 0;
        RtlCopyMemory(Add2Ptr(Buffer, Used), Part, SizeOf(Part));
        // Padding is cleared so that equal descriptors compare equal byte for byte and no old
        // buffer contents leak into the result.
        RtlZeroMemory(Add2Ptr(Buffer, Used + SizeOf(Part)), PaddedSizeOf(Part) - SizeOf(Part));
        return std::exchange(Used, Used + PaddedSizeOf(Part));
    };
    SECURITY_DESCRIPTOR_RELATIVE Header{.Revision = SECURITY_DESCRIPTOR_REVISION,
                                        .Control = static_cast<uint16_t>(View.Control | SE_SELF_RELATIVE)};
    // The order of these four calls fixes the layout; changing it would change the bytes of every
    // descriptor written.
    Header.Sacl = Place(View.Sacl);
    Header.Dacl = Place(View.Dacl);
    Header.Owner = Place(View.Owner);
    Header.Group = Place(View.Group);
    // The header goes last, since its offsets are known only once the parts are placed.
    WriteUnaligned(Buffer, Header);
    return STATUS_SUCCESS;
}

bool SeValidSecurityDescriptor(uint32_t Length, const void* Descriptor) {
    if (Length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    const auto Header = ReadUnaligned<SECURITY_DESCRIPTOR_RELATIVE>(Descriptor);
    // Only the self-relative form passes. An ACL offset is checked only if its present bit is set,
    // matching the view, which ignores it otherwise.
    return Header.Revision == SECURITY_DESCRIPTOR_REVISION && FlagOn(Header.Control, SE_SELF_RELATIVE) &&
           IsValidPart(Descriptor, Length, Header.Owner, SepValidSid) &&
           IsValidPart(Descriptor, Length, Header.Group, SepValidSid) &&
           (!FlagOn(Header.Control, SE_SACL_PRESENT) || IsValidPart(Descriptor, Length, Header.Sacl, SepValidAcl)) &&
           (!FlagOn(Header.Control, SE_DACL_PRESENT) || IsValidPart(Descriptor, Length, Header.Dacl, SepValidAcl));
}

void SepTakeParts(SECURITY_DESCRIPTOR& To, const SECURITY_DESCRIPTOR& From, SECURITY_INFORMATION Parts) {
    const auto Take = [&](SECURITY_INFORMATION Part, auto Member, uint16_t Control) {
        if (!FlagOn(Parts, Part)) return;
        To.*Member = From.*Member;
        // The old bits go first, so that a protected or defaulted mark on the replaced part does
        // not cling to the new one.
        ClearFlag(To.Control, Control);
        SetFlag(To.Control, From.Control & Control);
    };
    Take(OWNER_SECURITY_INFORMATION, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED);
    Take(GROUP_SECURITY_INFORMATION, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED);
    Take(DACL_SECURITY_INFORMATION, &SECURITY_DESCRIPTOR::Dacl, DaclControl);
    Take(SACL_SECURITY_INFORMATION, &SECURITY_DESCRIPTOR::Sacl, SaclControl);
}

NTSTATUS SepCopyToPool(const SECURITY_DESCRIPTOR& Descriptor, POOL_TYPE PoolType, void** Copy) {
    uint32_t Length = RtlLengthSecurityDescriptor(&Descriptor);
    *Copy = ExAllocatePoolWithTag(PoolType, Length, PoolTag("SeSd"));
    // Length is exactly what the copy needs, so the block cannot prove too small.
    return *Copy != nullptr ? RtlMakeSelfRelativeSD(&Descriptor, *Copy, &Length) : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS SeDeassignSecurity(void** Descriptor) {
    ExFreePool(std::exchange(*Descriptor, nullptr));
    return STATUS_SUCCESS;
}

NTSTATUS SeQuerySecurityDescriptorInfo(SECURITY_INFORMATION Information, void* Buffer, uint32_t* Length,
                                       const void* ObjectDescriptor) {
    // Starts with no parts, so those not asked for take no space and leave their offsets zero.
    SECURITY_DESCRIPTOR Chosen{.Revision = SECURITY_DESCRIPTOR_REVISION};
    SepTakeParts(Chosen, RtlViewSecurityDescriptor(ObjectDescriptor), Information);
    // If the result does not fit, nothing is written to Buffer, so it is probed only when it does,
    // and only for the bytes that will be used.
    if (const uint32_t Needed = RtlLengthSecurityDescriptor(&Chosen); Needed <= *Length) ProbeForWrite(Buffer, Needed);
    return RtlMakeSelfRelativeSD(&Chosen, Buffer, Length);
}
