// The list of loaded ranges and its worker. The worker holds NtfsMcbListMutex throughout, which keeps every listed
// map alive, and therefore takes every other lock only if it is free.

#include "ondisk/mcbsup/purge.h"

#include "core/records.h"
#include "ondisk/mcbsup/ranges.h"

namespace {

FAST_MUTEX NtfsMcbListMutex;  // guards the next three
LIST<NTFS_MCB_ENTRY, LINK_AT<offsetof(NTFS_MCB_ENTRY, RecentLinks)>> NtfsMcbRecentList;
RELAXED<uint32_t> NtfsMcbLoadedRanges;
bool NtfsMcbPurgeQueued;
WORK_QUEUE_ITEM NtfsMcbPurgeWorkItem;

bool IsPurgeable(const NTFS_MCB_ENTRY* Entry) { return Entry->NtfsMcb->PoolType == PagedPool; }

void Unlist(NTFS_MCB_ENTRY* Entry) {
    NtfsMcbRecentList.Remove(Entry);
    --NtfsMcbLoadedRanges;
}

// A checkpoint looks up the clusters of a logged stream's dirty pages without loading anything.
bool IsKnownToLog(const SCB* Scb) { return Scb->NonpagedScb->OpenAttributeTableIndex != 0; }

bool NtfsTryAcquireMcbStream(SCB* Scb, ERESOURCE* PagingIoResource) {
    if (PagingIoResource != nullptr && !ExAcquireResourceExclusiveLite(PagingIoResource, false)) return false;
    if (ExAcquireResourceExclusiveLite(Scb->Header.Resource, false)) return true;
    if (PagingIoResource != nullptr) ExReleaseResourceLite(PagingIoResource);
    return false;
}

void NtfsReleaseMcbStream(SCB* Scb, ERESOURCE* PagingIoResource) {
    if (PagingIoResource != nullptr) ExReleaseResourceLite(PagingIoResource);
    ExReleaseResourceLite(Scb->Header.Resource);
}

void TryUnload(NTFS_MCB_ENTRY* Entry) {
    NTFS_MCB* const Mcb = Entry->NtfsMcb;
    SCB* const Scb = Mcb->FcbHeader;
    ERESOURCE* const PagingIoResource = Scb->Header.PagingIoResource;
    if (IsKnownToLog(Scb) || !NtfsTryAcquireMcbStream(Scb, PagingIoResource)) return;

    // A lookup holds nothing but the map's mutex.
    if (!IsKnownToLog(Scb) && ExTryToAcquireFastMutex(Mcb->FastMutex)) {
        Unlist(Entry);
        NtfsFreeMcbEntry(Entry);
        ExReleaseFastMutex(Mcb->FastMutex);
    }
    NtfsReleaseMcbStream(Scb, PagingIoResource);
}

void NtfsPurgeMcbWorker(void*) {
    FAST_MUTEX_HOLD Hold(&NtfsMcbListMutex);
    for (NTFS_MCB_ENTRY* Entry : NtfsMcbRecentList) {
        if (NtfsMcbLoadedRanges <= NtfsMcbPurgeTarget) break;
        TryUnload(Entry);
    }
    NtfsMcbPurgeQueued = false;
}

}  // namespace

void NtfsInitializeMcbPurge() {
    ExInitializeFastMutex(&NtfsMcbListMutex);
    NtfsMcbRecentList.Initialize();
    ExInitializeWorkItem(&NtfsMcbPurgeWorkItem, NtfsPurgeMcbWorker, nullptr);
}

void NtfsListMcbEntry(NTFS_MCB_ENTRY* Entry) {
    if (!IsPurgeable(Entry)) return;
    Entry->NtfsMcb->KnownToPurge = true;

    FAST_MUTEX_HOLD Hold(&NtfsMcbListMutex);
    NtfsMcbRecentList.InsertTail(Entry);
    if (++NtfsMcbLoadedRanges > NtfsMcbPurgeThreshold && !NtfsMcbPurgeQueued) {
        NtfsMcbPurgeQueued = true;
        ExQueueWorkItem(&NtfsMcbPurgeWorkItem, CriticalWorkQueue);
    }
}

void NtfsUnlistMcbEntry(NTFS_MCB_ENTRY* Entry) {
    if (!IsPurgeable(Entry)) return;
    FAST_MUTEX_HOLD Hold(&NtfsMcbListMutex);
    Unlist(Entry);
}

void NtfsTouchMcbEntry(NTFS_MCB_ENTRY* Entry) {
    // While a purge would keep every range, the order is not worth a lock that all streams share.
    if (!IsPurgeable(Entry) || NtfsMcbLoadedRanges <= NtfsMcbPurgeTarget) return;
    if (!ExTryToAcquireFastMutex(&NtfsMcbListMutex)) return;
    NtfsMcbRecentList.Remove(Entry);
    NtfsMcbRecentList.InsertTail(Entry);
    ExReleaseFastMutex(&NtfsMcbListMutex);
}

void NtfsWithdrawMcbFromPurge(NTFS_MCB* Mcb) {
    if (!Mcb->KnownToPurge) return;
    FAST_MUTEX_HOLD Hold(&NtfsMcbListMutex);
    for (const NTFS_MCB_ARRAY& Range : NtfsMcbRanges(Mcb)) {
        if (Range.NtfsMcbEntry != nullptr) Unlist(Range.NtfsMcbEntry);
    }
}
