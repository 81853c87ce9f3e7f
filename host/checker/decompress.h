// The checker's own LZNT1 decoder, so that what the driver compressed is not judged by its counterpart.
#pragma once

#include "bytes.h"

namespace orvane::checker {

// Fills the unit: each chunk stands for 4096 bytes, and what the chunks leave out is zeros. Throws Damage.
void Decompress(ByteView Chunks, std::span<uint8_t> Unit);

}  // namespace orvane::checker
