/*
 * Decodes and checks file names, extended attributes and security descriptors from raw bytes. Each
 * decoder loads a fixed header, then holds the lengths and offsets in it against the bytes at hand
 * before it relies on them. Sizes that are stored twice, as for extended attributes, must agree.
 * The descriptor check builds nothing and merely follows the offsets to the owner, the group and
 * the two access lists.
 */
#include "values.h"

namespace orvane::checker {
namespace {

// The four last fields are offsets from the start of the descriptor, and zero stands for an absent
// part.
struct DescriptorHeader {
    static constexpr uint16_t DaclPresent = 0x0004, SaclPresent = 0x0010, SelfRelative = 0x8000;

    uint8_t Revision;
    uint8_t Reserved;
    uint16_t Control;
    uint32_t Owner;
    uint32_t Group;
    uint32_t Sacl;
    uint32_t Dacl;
};

struct SidHeader {
    static constexpr int MostSubAuthorities = 15;

    uint8_t Revision;
    uint8_t SubAuthorityCount;
    uint8_t Authority[6];
};

struct AclHeader {
    uint8_t Revision;
    uint8_t Reserved1;
    uint16_t Size;
    uint16_t AceCount;
    uint16_t Reserved2;
};

struct AceHeader {
    uint8_t Kind;
    uint8_t Flags;
    uint16_t Size;
};

ByteView Part(ByteView Whole, size_t Offset, size_t Length) {
    return Slice(Whole, Offset, Length, "a part of the security descriptor lies outside it");
}

void CheckSid(ByteView Descriptor, uint32_t Offset) {
    if (Offset == 0) return;
    const auto Sid = Load<SidHeader>(Part(Descriptor, Offset, sizeof(SidHeader)));
    Require(Sid.Revision == 1 && Sid.SubAuthorityCount <= SidHeader::MostSubAuthorities,
            "the security descriptor has a malformed owner or group");
    // Called for its bounds check alone: with 2 sub-authorities the SID takes 8 + 4 * 2 = 16
    // bytes.
    Part(Descriptor, Offset, sizeof(Sid) + sizeof(uint32_t) * Sid.SubAuthorityCount);
}

void CheckAcl(ByteView Descriptor, uint32_t Offset) {
    // A list may be flagged as present and still have offset zero, which is a null ACL.
    if (Offset == 0) return;
    const auto Header = Load<AclHeader>(Part(Descriptor, Offset, sizeof(AclHeader)));
    // Entries are measured against the list's own size, so none can run on into the rest of the
    // descriptor.
    const ByteView Acl = Part(Descriptor, Offset, Header.Size);
    size_t Next = sizeof(Header);
    for (int Index = 0; Index < Header.AceCount; Index++) {
        const auto Ace = Load<AceHeader>(Part(Acl, Next, sizeof(AceHeader)));
        // A size below the header's, such as zero, would keep Next from moving past the entry.
        // Entries of 20 and 24 bytes take Next from 8 to 28 and then 52.
        Require(Ace.Size >= sizeof(Ace), "the security descriptor has a malformed access entry");
        Next += Part(Acl, Next, Ace.Size).size();
    }
}

}  // namespace

FileName ParseFileName(ByteView Value) {
    const auto Header = Load<NameHeader>(Value);
    // NameLength counts UTF-16 units, so 5 of them need exactly 10 bytes after the header.
    Require(Header.NameLength != 0 && Value.size() == sizeof(Header) + 2 * Header.NameLength,
            "a file name's length disagrees with its value's");
    Require(Header.Flags <= (NameHeader::Long | NameHeader::Short), "a file name has unknown flags");
    return {Header, LoadName(Value, sizeof(Header), Header.NameLength)};
}

std::vector<FileName> NamesOf(const StoredFile& File) {
    std::vector<FileName> Names;
    for (const Attribute& Each : File.Attributes) {
        if (Each.TypeCode == Type::FileName) Names.push_back(ParseFileName(Each.Value));
    }
    return Names;
}

std::vector<Ea> ReadEas(const Store& Volume, const StoredFile& File) {
    // If just one of the two attributes is present, the Get calls below still ask for both.
    if (File.Find(Type::EaInformation) == nullptr && File.Find(Type::Ea) == nullptr) return {};
    const auto Sizes = Load<EaInformation>(File.Get(Type::EaInformation).Value);
    const Attribute& Stored = File.Get(Type::Ea);
    Require(Stored.Size != 0 && Stored.Size == Sizes.UnpackedSize, "$EA has another size than $EA_INFORMATION says");

    const Bytes List = Volume.ReadAll(Stored);
    std::vector<Ea> Eas;
    size_t Packed = 0, Needed = 0;
    for (size_t Offset = 0; Offset < List.size();) {
        const auto Header = Load<EaHeader>(List, Offset);
        const size_t Length = sizeof(Header) + Header.NameLength + 1 + Header.ValueLength;
        // A zero offset does not end the loop, which runs to the end of the list; the step is then
        // the length padded to 4.
        const size_t Step = Header.NextEntryOffset != 0 ? Header.NextEntryOffset : RoundUp(Length, 4);
        const ByteView Entry = Slice(List, Offset, Step, "an extended attribute lies outside $EA");
        // Step >= Length is tested first, because it keeps the terminator's index inside Entry and
        // the loop moving.
        Require(Step >= Length && Step % 4 == 0 && Header.NameLength != 0 && (Header.Flags & ~EaHeader::Needed) == 0 &&
                    Entry[sizeof(Header) + Header.NameLength] == 0,
                "an extended attribute is malformed");
        const auto Name = Entry.begin() + sizeof(Header), Value = Name + Header.NameLength + 1;
        Eas.push_back({{Name, Value - 1}, {Value, Value + Header.ValueLength}, Header.Flags});
        // The packed size leaves out the link field and the padding. With an 8-byte header, a
        // 4-byte name and a 5-byte value, Length is 18, Step 20, and 14 is added here.
        Packed += Length - sizeof(Header.NextEntryOffset);
        Needed += Header.Flags == EaHeader::Needed;
        Offset += Step;
    }
    Require(Packed == Sizes.PackedSize && Needed == Sizes.NeedEaCount,
            "$EA_INFORMATION miscounts the extended attributes");
    return Eas;
}

void CheckDescriptor(ByteView Descriptor) {
    if (Descriptor.empty()) return;
    const auto Header = Load<DescriptorHeader>(Part(Descriptor, 0, sizeof(DescriptorHeader)));
    Require(Header.Revision == 1 && (Header.Control & DescriptorHeader::SelfRelative) != 0,
            "the security descriptor has a malformed header");
    CheckSid(Descriptor, Header.Owner);
    CheckSid(Descriptor, Header.Group);
    // Without its control bit, a list's offset is ignored and not checked.
    if (Header.Control & DescriptorHeader::SaclPresent) CheckAcl(Descriptor, Header.Sacl);
    if (Header.Control & DescriptorHeader::DaclPresent) CheckAcl(Descriptor, Header.Dacl);
}

}  // namespace orvane::checker
