// Writing a nonresident value through its pinned cache pages. The stream has its internal file object, and its
// allocation and the cache's file size cover the bytes.
#pragma once

#include <cstdint>

#include "core/forward.h"

// Null Bytes stand for zeros; they may also be the pages themselves, or lie later in them. With LogIt each page's
// part is logged, with an undo as far as it was valid data. The valid data length in memory follows the write.
void NtfsWriteValuePages(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Offset, const void* Bytes, int64_t Length,
                         bool LogIt);
