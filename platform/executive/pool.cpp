// Pool and lookaside lists over the C library's heap. A header before each block names the counter of its tag,
// and every allocation that may fail passes the one point at which failures are injected.
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/executive.h"
#include "platform/system.h"

namespace {

// Puts a header before each block, counts the block under its tag, and finds that counter again
// through the header on free. Plain allocations and lookaside lists share HandOut and TakeBack,
// which mark the header and keep the count; a lookaside list adds a stack of freed blocks in front
// of the heap. Both first ask FailureInjected, which SystemFailAllocation sets up. Each counter
// has 64 bytes to itself, so threads that use different tags do not contend for one cache line.
struct alignas(64) TAG_COUNTER {
    RELAXED<uint32_t> Tag;
    RELAXED<int64_t> Blocks;
};

constexpr uint32_t COUNTER_BITS = 9;
constexpr uint32_t COUNTERS = 1 << COUNTER_BITS;
constexpr uint32_t UNTAGGED = PoolTag("None");
TAG_COUNTER Counters[COUNTERS];

// The alignment pads the header to 16 bytes, so the block after it keeps the alignment of malloc.
struct alignas(16) POOL_HEADER {
    uint32_t State;
    uint32_t Counter;
};
constexpr uint32_t BLOCK_IN_USE = PoolTag("Used");
constexpr uint32_t BLOCK_FREE = PoolTag("Free");

struct INJECTION {
    std::mutex Mutex;  // guards the rest
    uint64_t Spared = 0;
    uint64_t ToFail = 0;
    uint32_t Tag = 0;
    uint64_t Failed = 0;
};
std::atomic<bool> InjectionArmed;

// Slots are claimed and never given up, so a look-up needs no lock.
uint32_t CounterOf(uint32_t Tag) {
    if (Tag == 0) Tag = UNTAGGED;
    for (uint32_t Probe = 0, Start = Tag * 0x9E3779B1 >> (32 - COUNTER_BITS); Probe < COUNTERS; ++Probe) {
        const uint32_t Index = (Start + Probe) % COUNTERS;
        // If another thread claims the slot first, the next line still matches when it was for the
        // same tag; otherwise the probe moves on. Running through all 512 slots without a match is
        // fatal.
        if (Counters[Index].Tag == 0) Counters[Index].Tag.InterlockedCompareExchange(0, Tag);
        if (Counters[Index].Tag == Tag) return Index;
    }
    KeBugCheckEx(BAD_POOL_CALLER, Tag, 0, 0, 0);
}

bool MustSucceed(POOL_TYPE Type) { return FlagOn(Type, NonPagedPoolMustSucceed); }

bool FailureInjected(POOL_TYPE Type, uint32_t Tag) {
    if (!InjectionArmed.load(std::memory_order_relaxed) || MustSucceed(Type)) return false;
    auto& Injection = Everlasting<INJECTION>();
    const std::lock_guard Hold(Injection.Mutex);
    // Allocations with another tag do not use up Spared.
    if (Injection.ToFail == 0 || (Injection.Tag != 0 && Injection.Tag != Tag)) return false;
    if (Injection.Spared != 0) {
        --Injection.Spared;
        return false;
    }
    InjectionArmed = --Injection.ToFail != 0;
    ++Injection.Failed;
    return true;
}

void* Fail(POOL_TYPE Type) {
    if (MustSucceed(Type)) KeBugCheck(MUST_SUCCEED_POOL_EMPTY);
    if (FlagOn(Type, POOL_RAISE_IF_ALLOCATION_FAILURE)) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
}

void* HandOut(POOL_HEADER* Header, uint32_t Tag) {
    *Header = {BLOCK_IN_USE, CounterOf(Tag)};
    ++Counters[Header->Counter].Blocks;
    // Comes last, since the sanitizer reports a touch of the header from here until TakeBack lifts
    // the poison.
    ASAN_POISON_MEMORY_REGION(Header, sizeof(*Header));
    return Header + 1;
}

POOL_HEADER* TakeBack(void* Block) {
    POOL_HEADER* Header = static_cast<POOL_HEADER*>(Block) - 1;
    ASAN_UNPOISON_MEMORY_REGION(Header, sizeof(*Header));
    // The exchange lets a second free of a block that still lies free find BLOCK_FREE and stop.
    if (std::exchange(Header->State, BLOCK_FREE) != BLOCK_IN_USE)
        KeBugCheckEx(BAD_POOL_CALLER, reinterpret_cast<uintptr_t>(Block), 0, 0, 0);
    --Counters[Header->Counter].Blocks;
    return Header;
}

void* AllocateFromHeap(POOL_TYPE Type, size_t Bytes, uint32_t Tag) {
    // The limit also keeps the sum from overflowing. A request for 0 bytes still gets a block.
    void* Memory = Bytes <= MAXULONG ? std::malloc(sizeof(POOL_HEADER) + Bytes) : nullptr;
    return Memory != nullptr ? HandOut(static_cast<POOL_HEADER*>(Memory), Tag) : Fail(Type);
}

// Reusing a block at once would hide a use after free from the sanitizer.
#ifdef __SANITIZE_ADDRESS__
constexpr bool LOOKASIDES_KEEP_BLOCKS = false;
#else
constexpr bool LOOKASIDES_KEEP_BLOCKS = true;
#endif

// The link lies in the body, behind the header, so State stays BLOCK_FREE while the block is
// listed. This is why a list's Size is at least that of a pointer.
void*& NextFree(void* Header) { return *Add2Ptr<void*>(Header, sizeof(POOL_HEADER)); }

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE Type, size_t Bytes, uint32_t Tag) {
    return FailureInjected(Type, Tag) ? Fail(Type) : AllocateFromHeap(Type, Bytes, Tag);
}

void ExFreePool(void* Block) {
    if (Block != nullptr) std::free(TakeBack(Block));
}

void ExInitializeLookasideList(LOOKASIDE_LIST* List, POOL_TYPE Type, size_t Size, uint32_t Tag, uint32_t Depth) {
    *List = {.Depth = LOOKASIDES_KEEP_BLOCKS ? Depth : 0,
             .Size = static_cast<uint32_t>(Max(Size, sizeof(void*))),
             .Tag = Tag,
             .Type = Type};
}

void* ExAllocateFromLookasideList(LOOKASIDE_LIST* List) {
    // Asked before the list is looked at, so a cached block does not hide an injected failure.
    if (FailureInjected(List->Type, List->Tag)) return Fail(List->Type);
    std::unique_lock Hold(List->Lock);
    void* Header = List->Free;
    if (Header != nullptr) {
        List->Free = NextFree(Header);
        --List->Count;
    }
    Hold.unlock();
    return Header != nullptr ? HandOut(static_cast<POOL_HEADER*>(Header), List->Tag)
                             : AllocateFromHeap(List->Type, List->Size, List->Tag);
}

void ExFreeToLookasideList(LOOKASIDE_LIST* List, void* Block) {
    // Marked free before it is listed, because another thread may hand it out as soon as the lock
    // is dropped. Block must not be null, unlike in ExFreePool.
    POOL_HEADER* Header = TakeBack(Block);
    {
        const std::lock_guard Hold(List->Lock);
        if (List->Count < List->Depth) {
            NextFree(Header) = std::exchange(List->Free, Header);
            ++List->Count;
            return;
        }
    }
    std::free(Header);
}

std::map<std::string, int64_t> SystemPoolUsage() {
    std::map<std::string, int64_t> Usage;
    for (const TAG_COUNTER& Counter : Counters) {
        const uint32_t Tag = Counter.Tag;
        if (const int64_t Blocks = Counter.Blocks; Blocks != 0)
            Usage[std::string(reinterpret_cast<const char*>(&Tag), sizeof(Tag))] = Blocks;
    }
    return Usage;
}

void SystemFailAllocation(uint64_t Nth, uint64_t Count, uint32_t Tag) {
    auto& Injection = Everlasting<INJECTION>();
    const std::lock_guard Hold(Injection.Mutex);
    // Nth counts from 1, and 0 disarms. With Nth 3 and Count 2, both Spared and ToFail become 2:
    // two matching allocations succeed, the next two fail, and the second failure clears
    // InjectionArmed.
    Injection.Spared = Nth != 0 ? Nth - 1 : 0;
    Injection.ToFail = Nth != 0 ? Count : 0;
    Injection.Tag = Tag;
    InjectionArmed = Injection.ToFail != 0;
}

uint64_t SystemInjectedAllocationFailures() {
    auto& Injection = Everlasting<INJECTION>();
    const std::lock_guard Hold(Injection.Mutex);
    return Injection.Failed;
}
