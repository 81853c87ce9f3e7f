// Reading fields out of bytes that cannot be trusted. Every access is bounded; one that is not throws Damage.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::checker {

static_assert(std::endian::native == std::endian::little);

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A structure is unsound, or is not there. The text says how, but not which: whoever catches it knows that.
struct Damage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void Require(bool Holds, const char* Otherwise) {
    if (!Holds) throw Damage(Otherwise);
}

inline ByteView Slice(ByteView From, size_t Offset, size_t Length,
                      const char* Otherwise = "a field lies outside its structure") {
    Require(Offset <= From.size() && Length <= From.size() - Offset, Otherwise);
    return From.subspan(Offset, Length);
}

template <class Field>
Field Load(ByteView From, size_t Offset = 0) {
    Field Value;
    std::memcpy(&Value, Slice(From, Offset, sizeof(Field)).data(), sizeof(Field));
    return Value;
}

inline std::u16string LoadName(ByteView From, size_t Offset, size_t Characters) {
    const ByteView Stored = Slice(From, Offset, 2 * Characters, "a name lies outside its structure");
    std::u16string Name(Characters, u'\0');
    if (Characters != 0) std::memcpy(Name.data(), Stored.data(), Stored.size());
    return Name;
}

// Bits beyond the map are clear.
inline bool IsBitSet(ByteView Map, uint64_t Bit) { return Bit / 8 < Map.size() && (Map[Bit / 8] >> Bit % 8 & 1) != 0; }

constexpr int64_t RoundUp(int64_t Value, int64_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

// UTF-8 for a finding's one line: control characters and lone surrogates are escaped.
std::string Printable(std::u16string_view Name);

}  // namespace orvane::checker
