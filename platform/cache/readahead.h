// Reading ahead of a sequential reader.
#pragma once

#include "cache/section.h"

namespace Cache {

// Called after each read through the cache; may start a read-ahead in the background.
void NoteRead(ACCESS& Access, const FILE_OBJECT* FileObject, int64_t Offset, uint32_t Length);

}  // namespace Cache
