// Executive services: pool, lookaside lists, fast mutexes, resources and work items.
#pragma once

#include "platform/kernel.h"

// ---- Pool. Blocks are aligned to 16 bytes, are not zeroed, and are counted by tag.

enum POOL_TYPE : uint32_t {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,  // exempt from injected failures
    NonPagedPoolCacheAligned = 4,
    POOL_RAISE_IF_ALLOCATION_FAILURE = 16,
};
constexpr POOL_TYPE operator|(POOL_TYPE First, POOL_TYPE Second) {
    return static_cast<POOL_TYPE>(static_cast<uint32_t>(First) | static_cast<uint32_t>(Second));
}

// Null on failure, unless Type asks for STATUS_INSUFFICIENT_RESOURCES to be raised.
void* ExAllocatePoolWithTag(POOL_TYPE Type, size_t Bytes, uint32_t Tag);
// Accepts null.
void ExFreePool(void* Block);

// The raising form.
template <class T = void>
T* FsRtlAllocatePoolWithTag(POOL_TYPE Type, size_t Bytes, uint32_t Tag) {
    return static_cast<T*>(ExAllocatePoolWithTag(Type | POOL_RAISE_IF_ALLOCATION_FAILURE, Bytes, Tag));
}

// Owns a pool block, or nothing.
template <class T = void>
class POOL_BLOCK : NOT_COPYABLE {
public:
    POOL_BLOCK() = default;
    explicit POOL_BLOCK(T* Block) : Block(Block) {}
    // Allocates, raising on failure.
    POOL_BLOCK(POOL_TYPE Type, size_t Bytes, uint32_t Tag) : Block(FsRtlAllocatePoolWithTag<T>(Type, Bytes, Tag)) {}
    ~POOL_BLOCK() { Reset(); }

    T* Get() const { return Block; }
    T* operator->() const { return Block; }
    explicit operator bool() const { return Block != nullptr; }
    T* Release() { return std::exchange(Block, nullptr); }
    void Reset(T* Other = nullptr) {
        if (T* Old = std::exchange(Block, Other)) ExFreePool(Old);
    }

private:
    T* Block = nullptr;
};

// Keeps up to Depth freed blocks of one size. Its blocks are pool blocks, and those that it keeps count as freed.
struct LOOKASIDE_LIST {
    KSPIN_LOCK Lock;  // guards Free and Count
    void* Free;
    uint32_t Count;
    uint32_t Depth;
    uint32_t Size;
    uint32_t Tag;
    POOL_TYPE Type;
};

void ExInitializeLookasideList(LOOKASIDE_LIST* List, POOL_TYPE Type, size_t Size, uint32_t Tag, uint32_t Depth);
// Fails as a pool allocation of the list's type does.
void* ExAllocateFromLookasideList(LOOKASIDE_LIST* List);
void ExFreeToLookasideList(LOOKASIDE_LIST* List, void* Block);

// ---- Fast mutexes: not recursive. Zero is unlocked.

struct FAST_MUTEX {
    uint32_t State;
    KIRQL PreviousIrql;
    RELAXED<KTHREAD*> Owner;
};

inline void ExInitializeFastMutex(FAST_MUTEX* Mutex) { RtlZeroMemory(Mutex, sizeof(*Mutex)); }
// These three hold the mutex at APC_LEVEL.
void ExAcquireFastMutex(FAST_MUTEX* Mutex);
bool ExTryToAcquireFastMutex(FAST_MUTEX* Mutex);
void ExReleaseFastMutex(FAST_MUTEX* Mutex);
// These two leave the IRQL alone.
void ExAcquireFastMutexUnsafe(FAST_MUTEX* Mutex);
void ExReleaseFastMutexUnsafe(FAST_MUTEX* Mutex);

class FAST_MUTEX_HOLD : NOT_COPYABLE {
public:
    explicit FAST_MUTEX_HOLD(FAST_MUTEX* Mutex) : Mutex(Mutex) { ExAcquireFastMutex(Mutex); }
    ~FAST_MUTEX_HOLD() { ExReleaseFastMutex(Mutex); }

private:
    FAST_MUTEX* Mutex;
};

// ---- Resources: recursive reader-writer locks that know their owners. Zero is free.
//
// The exclusive owner is granted every further request. A shared owner that asks for exclusive access waits
// for itself. When an exclusive owner leaves, all shared waiters go next; when the last shared owner leaves,
// the oldest exclusive waiter does.

// Names an owner: a thread, or any other value to which a hold was handed over.
using ERESOURCE_THREAD = uintptr_t;
inline ERESOURCE_THREAD ExGetCurrentResourceThread() { return reinterpret_cast<uintptr_t>(KeGetCurrentThread()); }

struct RESOURCE_OWNER {
    ERESOURCE_THREAD Thread;
    uint32_t Holds;
};

struct ERESOURCE {
    KSPIN_LOCK Lock;  // guards the rest
    uint16_t OwnerCount;
    uint16_t MoreCapacity;
    bool Exclusive;
    RESOURCE_OWNER FirstOwner;
    RESOURCE_OWNER* MoreOwners;
    KWAIT_QUEUE SharedWaiters;
    KWAIT_QUEUE ExclusiveWaiters;
};

inline void ExInitializeResourceLite(ERESOURCE* Resource) { *Resource = {}; }
// Both may be called while the caller still owns the resource; nobody may be waiting.
void ExReinitializeResourceLite(ERESOURCE* Resource);
void ExDeleteResourceLite(ERESOURCE* Resource);

// Each returns false only when it would have to wait and may not.
bool ExAcquireResourceExclusiveLite(ERESOURCE* Resource, bool Wait);
// Queues behind exclusive waiters, unless the thread is an owner already.
bool ExAcquireResourceSharedLite(ERESOURCE* Resource, bool Wait);
// Passes exclusive waiters.
bool ExAcquireSharedStarveExclusive(ERESOURCE* Resource, bool Wait);
// Queues behind exclusive waiters even when the thread is a shared owner.
bool ExAcquireSharedWaitForExclusive(ERESOURCE* Resource, bool Wait);

void ExReleaseResourceLite(ERESOURCE* Resource);
void ExReleaseResourceForThreadLite(ERESOURCE* Resource, ERESOURCE_THREAD Thread);
void ExConvertExclusiveToSharedLite(ERESOURCE* Resource);

// Whether this thread is the exclusive owner, and how many holds of either kind it has.
bool ExIsResourceAcquiredExclusiveLite(ERESOURCE* Resource);
uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE* Resource);
uint32_t ExGetExclusiveWaiterCount(ERESOURCE* Resource);
uint32_t ExGetSharedWaiterCount(ERESOURCE* Resource);

enum RESOURCE_MODE { ResourceShared, ResourceExclusive };

// Waits for a resource and holds it to the end of the scope.
class RESOURCE_HOLD : NOT_COPYABLE {
public:
    RESOURCE_HOLD(ERESOURCE* Resource, RESOURCE_MODE Mode) : Resource(Resource) {
        (Mode == ResourceExclusive ? ExAcquireResourceExclusiveLite : ExAcquireResourceSharedLite)(Resource, true);
    }
    ~RESOURCE_HOLD() { ExReleaseResourceLite(Resource); }

private:
    ERESOURCE* Resource;
};

// ---- Work items. A queued item never waits for a worker: the pool grows when all are busy.

using WORKER_THREAD_ROUTINE = void(void* Parameter);

struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;  // cleared before the routine runs, which may free the item or queue it again
    WORKER_THREAD_ROUTINE* WorkerRoutine;
    void* Parameter;
};

enum WORK_QUEUE_TYPE { CriticalWorkQueue };

inline void ExInitializeWorkItem(WORK_QUEUE_ITEM* Item, WORKER_THREAD_ROUTINE* Routine, void* Parameter) {
    *Item = {{}, Routine, Parameter};
}
void ExQueueWorkItem(WORK_QUEUE_ITEM* Item, WORK_QUEUE_TYPE Queue);
// Queues an item unless it is still waiting in the queue from an earlier call.
void ExQueueWorkItemOnce(WORK_QUEUE_ITEM* Item, WORK_QUEUE_TYPE Queue);
