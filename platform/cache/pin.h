// What the memory manager calls when an MDL locks and unlocks addresses in the arena.
#pragma once

#include <cstdint>

namespace Cache {

void LockAddresses(void* Address, uint32_t Length);
void UnlockAddresses(void* Address, uint32_t Length);

}  // namespace Cache
