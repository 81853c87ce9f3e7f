// What the lazy writer and the modified-page writer do for one section.
#pragma once

#include "cache/section.h"

namespace Cache {

// Writes the pages that nothing holds and then advances the valid data length. What fails stays to be done. Unless told
// to wait, passes over a stream that is busy. The caller is outside the file system, and no other thread does the same.
void WriteBehind(ACCESS& Access, bool Wait);

}  // namespace Cache
