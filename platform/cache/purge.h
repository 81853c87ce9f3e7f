// Dropping pages unwritten. Nothing here raises or calls the file system.
#pragma once

#include "cache/section.h"

namespace Cache {

// Drops the pages that the range touches. False if some had to stay because they are in use.
bool PurgeRange(ACCESS& Access, int64_t Start, int64_t End);

// What a truncation does with the unwritten pages of a logged stream.
enum class LOGGED_PAGES { Keep, Drop };

// Lowers the file size, if it is higher, and leaves nothing but zeros to be seen beyond it. Pinned pages are left
// alone.
void Truncate(ACCESS& Access, int64_t FileSize, LOGGED_PAGES Logged);

}  // namespace Cache
