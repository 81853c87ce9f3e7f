// The values that careless code trips over.
#pragma once

#include <span>

#include "system/workload/generator.h"

namespace orvane {

// A small number, or one at or next to a power of two or its negative.
uint64_t AwkwardNumber(Generator& Source);

// Changes one aligned field of 1, 2, 4 or 8 bytes, and returns its offset. The bytes must not be empty.
size_t SpoilField(Generator& Source, std::span<uint8_t> Bytes);

}  // namespace orvane
