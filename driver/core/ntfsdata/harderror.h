// For code that runs while damage is being reported, which can be under any of a volume's mutexes.
#pragma once

#include "platform/executive.h"
#include "platform/kernel.h"

// Holds a fast mutex for a scope, unless this thread has it already. The thread is in a critical region.
class FAST_MUTEX_ENSURED : NOT_COPYABLE {
public:
    explicit FAST_MUTEX_ENSURED(FAST_MUTEX* Mutex) : Taken(Mutex->Owner != KeGetCurrentThread() ? Mutex : nullptr) {
        if (Taken != nullptr) ExAcquireFastMutexUnsafe(Taken);
    }
    ~FAST_MUTEX_ENSURED() {
        if (Taken != nullptr) ExReleaseFastMutexUnsafe(Taken);
    }

private:
    FAST_MUTEX* const Taken;
};
