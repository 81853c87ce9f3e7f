// The lazy writer's queues. These routines may be called with a stripe held; those that take a section need its own.
#pragma once

#include <functional>

#include "cache/records.h"

namespace Cache {

inline bool WritesBehind(const SECTION& Section) { return !Section.WriteBehindOff || Section.Opens == 0; }

// Has the next pass look at the section.
void QueueForLazyWriter(SECTION& Section);

// Starts a pass now, unless the lazy writer is held.
void HurryLazyWriter();

// Sections that nobody has open are kept for a while, in case their pages are wanted again.
void EnterStandby(SECTION& Section);
void LeaveStandby(SECTION& Section);

// Runs Work on a worker thread; while the lazy writer is held, in its next pass.
void RunInBackground(std::function<void()> Work);

}  // namespace Cache
