// Where an index entry was last seen, so that an update can go to it without a search.
#pragma once

#include "ondisk/layout/basics.h"

// Good for as long as no buffer of the index has been freed and the entry's buffer has not changed.
struct INDEX_POSITION_HINT {
    uint32_t ChangeCount;
    uint32_t BufferOffset;  // 0: the entry lies in the root, or nothing is known
    LSN CapturedLsn;
    int64_t BlockNumber;
};
