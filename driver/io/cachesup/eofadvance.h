// The end-of-file advance: the right, one for each stream, to move its file size and valid data length.
//
// FSRTL_FLAG_EOF_ADVANCE_ACTIVE is set while somebody owns it. The flag and the queue of waiters change
// only under the header's fast mutex, and ownership passes straight to the oldest waiter. The advance is
// taken inside the stream's resources.
#pragma once

#include "core/forward.h"
#include "platform/base.h"
#include "platform/kernel.h"

// One waiter, on its own stack.
struct EOF_WAIT_BLOCK {
    LIST_ENTRY EofWaitLinks;
    KEVENT Event;
};

// An offset that never lies inside the valid data: a taker that passes it always ends up as the owner.
constexpr int64_t EOF_ADVANCE_ALWAYS = -1;

// Called with the header's fast mutex held.

// Whether a transfer of this range needs the advance. One at a negative offset always does.
bool NtfsReachesPastValidData(const SCB* Scb, int64_t FileOffset, uint32_t Length);

// Waits for an advance that is owned, releasing the mutex meanwhile. Returns true if the caller now owns it,
// false if the range has come to lie inside the valid data and the advance was passed on.
bool NtfsWaitForEofAdvance(SCB* Scb, int64_t FileOffset, uint32_t Length, EOF_WAIT_BLOCK* EofWaitBlock);

// Takes the advance if the range needs it, waiting if need be. Returns whether the caller owns it.
bool NtfsTakeEofAdvance(SCB* Scb, int64_t FileOffset, uint32_t Length);

// Gives the advance up.
void NtfsFinishEofAdvance(SCB* Scb);

// Called without the mutex.

// Takes the advance whatever the sizes are, and records the stream in the request's FcbWithPagingExclusive
// (which must be empty), so that the end of the request gives it up if nothing else does.
void NtfsAcquireEofAdvance(IRP_CONTEXT* IrpContext, SCB* Scb);

// Gives up an advance that the request has recorded, and clears the record.
void NtfsReleaseEofAdvance(IRP_CONTEXT* IrpContext, SCB* Scb);

// Whether this request, or the one that it is nested in, has recorded the advance or holds the paging resource
// exclusive, which keeps every other taker out.
bool NtfsThreadOwnsEofAdvance(const IRP_CONTEXT* IrpContext, const SCB* Scb);

// Owns the advance for one step, without recording it in a request. Needed is false if the caller owns it already.
class EOF_ADVANCE_GUARD {
public:
    explicit EOF_ADVANCE_GUARD(SCB* Scb, bool Needed = true);
    EOF_ADVANCE_GUARD(const EOF_ADVANCE_GUARD&) = delete;
    EOF_ADVANCE_GUARD& operator=(const EOF_ADVANCE_GUARD&) = delete;
    ~EOF_ADVANCE_GUARD();

private:
    SCB* Owned;
};
