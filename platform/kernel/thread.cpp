// Threads, processes, stacks, spin locks and events.
#include "kernel/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/system.h"

namespace {

// How much larger a frame is here than in a 32-bit kernel, with room for sanitizers and for unwinding.
constexpr uint32_t STACK_SCALE = 64;

// The sleeper moves its state from Queued to Asleep, and the waker moves it to Woken from either.
// Finding Asleep tells the waker that a futex call is needed.
enum WAKE_STATE : uint32_t { Queued, Asleep, Woken };

KPROCESS SystemProcess;
KPROCESS UserProcess;
std::atomic<KPROCESS*> CreatedProcesses;
std::atomic<KTHREAD*> CreatedThreads;
constinit thread_local KTHREAD* CurrentThread = nullptr;

// The exchange lets several threads push records without a lock. A record stays allocated after
// its thread has ended, so a late waker can still touch it.
template <class T>
T* CreateForEver(std::atomic<T*>& Created) {
    T* Record = new T{};
    Record->NextCreated = Created.exchange(Record);
    return Record;
}

// Runs when a thread first asks for its record. A thread counts as the user process's until told
// otherwise; PsCreateSystemThread overwrites that before it calls its routine.
[[gnu::noinline]] KTHREAD* AdoptCurrentThread() {
    KTHREAD* Thread = CreateForEver(CreatedThreads);
    Thread->Process = &UserProcess;
    Thread->RemainingStackCap = MAXULONG;

    pthread_attr_t Attributes;
    void* Low = nullptr;
    size_t Size = 0;
    pthread_getattr_np(pthread_self(), &Attributes);
    pthread_attr_getstack(&Attributes, &Low, &Size);
    pthread_attr_destroy(&Attributes);
    Thread->StackLow = reinterpret_cast<uintptr_t>(Low);
    Thread->StackHigh = Thread->StackLow + Size;
    return CurrentThread = Thread;
}

}  // namespace

KTHREAD* KeGetCurrentThread() { return CurrentThread != nullptr ? CurrentThread : AdoptCurrentThread(); }
KPROCESS* PsGetCurrentProcess() { return KeGetCurrentThread()->Process; }
KPROCESS* IoThreadToProcess(const KTHREAD* Thread) { return Thread->Process; }
bool IoIsSystemThread(const KTHREAD* Thread) { return Thread->IsSystemThread; }

// The thread is detached, so nobody can join it, and Context must stay valid for as long as
// Routine uses it.
void PsCreateSystemThread(void (*Routine)(void*), void* Context) {
    std::thread([=] {
        KTHREAD* Thread = KeGetCurrentThread();
        Thread->Process = &SystemProcess;
        Thread->IsSystemThread = true;
        Routine(Context);
    }).detach();
}

KPROCESS* SystemCreateProcess() { return CreateForEver(CreatedProcesses); }
KPROCESS* SystemInitialProcess() { return &SystemProcess; }

// Previous is read before the body replaces the process, so nested attachments unwind correctly
// when destroyed in reverse order. Construction and destruction must happen on the same thread.
PROCESS_ATTACHMENT::PROCESS_ATTACHMENT(KPROCESS* Process) : Previous(PsGetCurrentProcess()) {
    KeGetCurrentThread()->Process = Process;
}
PROCESS_ATTACHMENT::~PROCESS_ATTACHMENT() { KeGetCurrentThread()->Process = Previous; }

uint32_t KeNumberProcessors() {
    // hardware_concurrency may return 0 when it cannot tell, and KeGetCurrentProcessorNumber
    // divides by this count.
    static const uint32_t Count = Max(std::thread::hardware_concurrency(), 1u);
    return Count;
}

// The thread can be moved to another processor right after the call, so the number is a hint and
// no basis for exclusive access.
uint32_t KeGetCurrentProcessorNumber() { return static_cast<uint32_t>(sched_getcpu()) % KeNumberProcessors(); }

void KiPagedCodeAtRaisedIrql(const char* File, uint32_t Line) {
    DbgPrint("EX: Pageable code called at IRQL %d\n", KeGetCurrentIrql());
    RtlAssert("KeGetCurrentIrql() <= APC_LEVEL", File, Line, nullptr);
}

void IoGetStackLimits(uintptr_t* Low, uintptr_t* High) {
    const KTHREAD* Thread = KeGetCurrentThread();
    *Low = Thread->StackLow;
    *High = Thread->StackHigh;
}

uint32_t IoGetRemainingStackSize() {
    const KTHREAD* Thread = KeGetCurrentThread();
    const uintptr_t Remaining = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - Thread->StackLow;
    // Scales the real distance down to kernel proportions: 655360 bytes above StackLow are
    // reported as 10240. The cap applies after scaling, so SystemLimitRemainingStack takes the
    // figure callers are to see.
    return static_cast<uint32_t>(Min(Remaining / STACK_SCALE, Thread->RemainingStackCap));
}

void SystemLimitRemainingStack(uint32_t Bytes) { KeGetCurrentThread()->RemainingStackCap = Bytes; }

void KSPIN_LOCK::Contend() {
    // The plain load comes first so that waiters do not keep writing to the lock's cache line
    // while it is held. After a fruitless round of spinning the processor is offered to others,
    // perhaps to the holder.
    while (!KiSpinUntil([this] { return __atomic_load_n(&Held, __ATOMIC_RELAXED) == 0 && try_lock(); }))
        std::this_thread::yield();
}

void KiWaitOnWord(uint32_t* Word, uint32_t Value) {
    // The kernel compares the word with Value before it sleeps, so a change made just before the
    // call is not missed. It may also return early, so callers test the word in a loop.
    syscall(SYS_futex, Word, FUTEX_WAIT_PRIVATE, Value, nullptr, nullptr, 0);
}

void KiWakeOneOnWord(uint32_t* Word) { syscall(SYS_futex, Word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void KiEnqueueCurrentThread(KWAIT_QUEUE* Queue) {
    KTHREAD* Thread = KeGetCurrentThread();
    Thread->NextWaiter = nullptr;
    // The state is reset while the queue's lock is held, before a waker can find the thread. Doing
    // it later, in KiSleep, could erase a wake-up that had already come.
    __atomic_store_n(&Thread->WakeState, Queued, __ATOMIC_RELAXED);
    (Queue->Last != nullptr ? Queue->Last->NextWaiter : Queue->First) = Thread;
    Queue->Last = Thread;
}

KTHREAD* KiDequeueOne(KWAIT_QUEUE* Queue) {
    KTHREAD* Thread = Queue->First;
    if (Thread == nullptr) return nullptr;
    // Clearing the link makes the result a chain of one, so KiWake does not run on into threads
    // that are still queued.
    Queue->First = std::exchange(Thread->NextWaiter, nullptr);
    if (Queue->First == nullptr) Queue->Last = nullptr;
    return Thread;
}

void KiSleep() {
    ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
    uint32_t* State = &KeGetCurrentThread()->WakeState;
    // The wake-up may have come between dropping the lock and this call. The acquire load pairs
    // with the release in KiWake, so the sleeper sees what the waker wrote before it.
    if (KiSpinUntil([&] { return __atomic_load_n(State, __ATOMIC_ACQUIRE) == Woken; })) return;
    uint32_t Expected = Queued;
    // If Woken arrives first, the exchange fails and leaves it in place, and the loop below ends
    // without sleeping.
    __atomic_compare_exchange_n(State, &Expected, Asleep, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    while (__atomic_load_n(State, __ATOMIC_ACQUIRE) != Woken) KiWaitOnWord(State, Asleep);
}

void KiWake(KTHREAD* Chain) {
    while (Chain != nullptr) {
        // The next link is read before the state is set. Once Woken, a thread may queue itself
        // elsewhere and overwrite NextWaiter.
        uint32_t* State = &std::exchange(Chain, Chain->NextWaiter)->WakeState;
        if (__atomic_exchange_n(State, Woken, __ATOMIC_RELEASE) == Asleep) KiWakeOneOnWord(State);
    }
}

void KeSetEvent(KEVENT* Event) {
    KTHREAD* Waiters;
    {
        const std::lock_guard Hold(Event->Lock);
        const bool WakesAll = Event->Type == NotificationEvent;
        Waiters = WakesAll ? KiDequeueAll(&Event->Waiters) : KiDequeueOne(&Event->Waiters);
        // A notification event stays signaled. Any other hands its signal straight to one waiter
        // and stays clear, and remembers the signal only when nobody was waiting.
        Event->Signaled = WakesAll || Waiters == nullptr;
    }
    // Runs after the lock is dropped and uses thread records alone, since a woken thread may
    // already have destroyed the event.
    KiWake(Waiters);
}

void KeClearEvent(KEVENT* Event) {
    const std::lock_guard Hold(Event->Lock);
    Event->Signaled = false;
}

bool KeReadStateEvent(KEVENT* Event) {
    const std::lock_guard Hold(Event->Lock);
    return Event->Signaled;
}

void KeWaitForSingleObject(KEVENT* Event) {
    {
        const std::lock_guard Hold(Event->Lock);
        if (Event->Signaled) {
            // A notification event stays set for later waiters; any other is consumed by this one.
            Event->Signaled = Event->Type == NotificationEvent;
            return;
        }
        // Queued under the same lock as the test above, so a KeSetEvent in between cannot be lost.
        KiEnqueueCurrentThread(&Event->Waiters);
    }
    KiSleep();
}
