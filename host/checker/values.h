// The values of attributes that have a form of their own. Each routine throws Damage for a value that is unsound.
#pragma once

#include "store.h"

namespace orvane::checker {

// A $FILE_NAME, or the key of an index entry.
struct FileName {
    NameHeader Header;
    std::u16string Name;

    bool IsShortOnly() const { return Header.Flags == NameHeader::Short; }
};

FileName ParseFileName(ByteView Value);
std::vector<FileName> NamesOf(const StoredFile& File);

struct Ea {
    std::string Name;
    std::string Value;
    uint8_t Flags = 0;

    bool operator==(const Ea&) const = default;
};

// In their stored order. $EA and $EA_INFORMATION must agree.
std::vector<Ea> ReadEas(const Store& Volume, const StoredFile& File);

// It is empty, or self-relative with all its parts inside it.
void CheckDescriptor(ByteView Descriptor);

}  // namespace orvane::checker
