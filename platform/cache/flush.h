// Writing dirty pages. Nothing here raises.
#pragma once

#include "cache/section.h"

namespace Cache {

// Writes all of the range, waiting for pins and for other writers, under the file system's lock for a flush.
NTSTATUS FlushRange(ACCESS& Access, int64_t Start, int64_t End);

// Writes those pages of the range that nothing holds, and that were (or were not) changed through a user mapping.
// The caller has acquired the stream.
NTSTATUS WriteIdlePages(ACCESS& Access, int64_t Start, int64_t End, bool Modified);

// Whether this thread is inside a paging write that the cache sent.
bool IsInsidePageWrite();

// The table of the driver that serves the file object; one without entries if it has none.
const FAST_IO_DISPATCH& FastIoOf(const DEVICE_OBJECT* Device);

// The range that an optional offset and a length name.
struct BYTE_RANGE {
    int64_t Start;
    int64_t End;
};
inline BYTE_RANGE RangeOf(const int64_t* Offset, int64_t Length) {
    if (Offset == nullptr) return {0, END_OF_STREAM};
    const int64_t Start = Min(Max(*Offset, 0), END_OF_STREAM);
    return {Start, Start + Min(Length, END_OF_STREAM - Start)};
}

}  // namespace Cache
