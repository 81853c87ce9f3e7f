/*
 * Draws numbers near the edges of integer widths and uses them, or a smaller change, to damage one
 * field of a buffer. The Generator makes every random choice.
 */
#include "system/workload/hostile.h"

#include <cstring>

namespace orvane {

uint64_t AwkwardNumber(Generator& Source) {
    if (Source.Chance(30)) return Source.Below(Source.Chance(50) ? 3 : 300);
    const uint64_t Bit = Source.Chance(50) ? 8 * (1 << Source.Below(4)) - 1 : Source.Below(64);
    const uint64_t Near = (uint64_t{1} << Bit) + Source.Below(3) - 1;
    return Source.Chance(25) ? 0 - Near : Near;
}

size_t SpoilField(Generator& Source, std::span<uint8_t> Bytes) {
    const size_t Size = size_t{1} << Source.Below(4);
    // Rounds down to a multiple of Size, so the last field may be cut short: with 10 bytes and
    // Size 8, a draw of 9 gives offset 8 and Width 2.
    const size_t Offset = Source.Below(Bytes.size()) / Size * Size;
    const size_t Width = Min(Size, Bytes.size() - Offset);
    uint64_t Value = 0;
    std::memcpy(&Value, &Bytes[Offset], Width);
    switch (Source.Below(4)) {
        case 0:
            Value ^= uint64_t{1} << Source.Below(8 * Width);
            break;
        case 1:
            Value += (Source.Below(9) - 4) * (Source.Chance(50) ? 8 : 1);
            break;
        default:
            Value = AwkwardNumber(Source);
    }
    std::memcpy(&Bytes[Offset], &Value, Width);
    return Offset;
}

}  // namespace orvane
