// The thread record, and the sleeping and waking on which events and resources are built.
//
// A thread sleeps on a word of its own record, which is never freed. So whoever wakes it need not touch the
// object that it waited for, and that object may be gone by then.
#pragma once

#include "platform/kernel.h"

struct KPROCESS {
    KPROCESS* NextCreated;
};

struct KTHREAD {
    KTHREAD* NextCreated;
    RELAXED<KPROCESS*> Process;
    bool IsSystemThread;
    uintptr_t StackLow;
    uintptr_t StackHigh;
    uint32_t RemainingStackCap;
    KTHREAD* NextWaiter;  // guarded by the lock of the object waited for
    uint32_t WakeState;
};

// The caller holds the lock that guards the queue for these three.
void KiEnqueueCurrentThread(KWAIT_QUEUE* Queue);
// Both return a chain for KiWake, null when nobody waits.
KTHREAD* KiDequeueOne(KWAIT_QUEUE* Queue);
inline KTHREAD* KiDequeueAll(KWAIT_QUEUE* Queue) { return std::exchange(*Queue, {}).First; }

// And has dropped it for these two.
void KiSleep();
void KiWake(KTHREAD* Chain);

// Most waits end sooner than a trip through the scheduler would, so a waiter first spins for a moment.
// Returns whether Done() came true meanwhile.
template <class CONDITION>
bool KiSpinUntil(CONDITION Done) {
    constexpr uint32_t SPINS = 1000;
    for (uint32_t Spin = 0; Spin < SPINS; ++Spin) {
        if (Done()) return true;
#ifdef __x86_64__
        __builtin_ia32_pause();
#endif
    }
    return false;
}

// Sleeps while the word holds Value, or for no reason at all.
void KiWaitOnWord(uint32_t* Word, uint32_t Value);
void KiWakeOneOnWord(uint32_t* Word);
