// The critical work queue. There are always at least as many idle workers as queued items, so an item never waits
// for one that blocks.
#include <condition_variable>
#include <mutex>

#include "platform/executive.h"
#include "platform/system.h"

namespace {

struct WORK_QUEUE {
    std::mutex Mutex;  // guards the rest
    std::condition_variable ItemQueued;
    std::condition_variable Drained;
    LIST<WORK_QUEUE_ITEM, LINK_AT<offsetof(WORK_QUEUE_ITEM, List)>> Items;
    uint32_t Workers = 0;
    uint32_t Unfinished = 0;  // items queued or running

    WORK_QUEUE() { Items.Initialize(); }
};

void RunWorker(void*) {
    auto& Queue = Everlasting<WORK_QUEUE>();
    std::unique_lock Hold(Queue.Mutex);
    for (;;) {
        Queue.ItemQueued.wait(Hold, [&] { return !Queue.Items.IsEmpty(); });
        const WORK_QUEUE_ITEM Item = *Queue.Items.RemoveHead();
        Hold.unlock();
        Item.WorkerRoutine(Item.Parameter);
        ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL && KiCriticalRegionDepth == 0);
        Hold.lock();
        if (--Queue.Unfinished == 0) Queue.Drained.notify_all();
    }
}

// False when the item is in the queue already.
bool Enqueue(WORK_QUEUE_ITEM* Item) {
    auto& Queue = Everlasting<WORK_QUEUE>();
    {
        const std::lock_guard Hold(Queue.Mutex);
        if (Item->List.IsLinked()) return false;
        Queue.Items.InsertTail(Item);
        if (++Queue.Unfinished > Queue.Workers) {
            ++Queue.Workers;
            PsCreateSystemThread(RunWorker, nullptr);
        }
    }
    Queue.ItemQueued.notify_one();
    return true;
}

void PostToFreshStack(void* Context, KEVENT* Event, FSRTL_STACK_OVERFLOW_ROUTINE* Routine) {
    struct HAND_OFF {
        WORK_QUEUE_ITEM Item;
        FSRTL_STACK_OVERFLOW_ROUTINE* Routine;
        void* Context;
        KEVENT* Event;
    };
    auto* HandOff = new HAND_OFF{{}, Routine, Context, Event};
    const auto Run = [](void* Parameter) {
        const HAND_OFF Copy = *static_cast<HAND_OFF*>(Parameter);
        delete static_cast<HAND_OFF*>(Parameter);
        Copy.Routine(Copy.Context, Copy.Event);
    };
    ExInitializeWorkItem(&HandOff->Item, Run, HandOff);
    Enqueue(&HandOff->Item);
}

}  // namespace

void ExQueueWorkItem(WORK_QUEUE_ITEM* Item, WORK_QUEUE_TYPE) {
    const bool Queued = Enqueue(Item);
    ASSERTMSG("The work item is queued already.", Queued);
}

void ExQueueWorkItemOnce(WORK_QUEUE_ITEM* Item, WORK_QUEUE_TYPE) { Enqueue(Item); }

void SystemWaitForWorkers() {
    auto& Queue = Everlasting<WORK_QUEUE>();
    std::unique_lock Hold(Queue.Mutex);
    Queue.Drained.wait(Hold, [&] { return Queue.Unfinished == 0; });
}

// A worker is never held up by another, so the paging file needs no thread of its own.
void FsRtlPostStackOverflow(void* Context, KEVENT* Event, FSRTL_STACK_OVERFLOW_ROUTINE* Routine) {
    PostToFreshStack(Context, Event, Routine);
}

void FsRtlPostPagingFileStackOverflow(void* Context, KEVENT* Event, FSRTL_STACK_OVERFLOW_ROUTINE* Routine) {
    PostToFreshStack(Context, Event, Routine);
}
