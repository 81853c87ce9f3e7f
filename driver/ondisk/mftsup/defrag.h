// Gives the clusters of free file records back to the volume, one step for each pass of a worker that checkpoints
// queue. Every step is an ordinary logged transaction.
#pragma once

#include "core/forward.h"
#include "platform/executive.h"

struct DEFRAG_MFT_WORK_ITEM {
    WORK_QUEUE_ITEM WorkQueueItem;
    VCB* Vcb;
    bool DeallocateWorkItem;  // the worker frees this record to pool
};

// The worker's routine; Parameter is a DEFRAG_MFT_WORK_ITEM. Whoever queues it sets VCB_MFT_DEFRAG_QUEUED.
void NtfsDefragMftWorkItem(void* Parameter);

// One pass. Acquires the MFT exclusive and returns whether it changed anything.
bool NtfsDefragMft(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Recomputes VCB_MFT_DEFRAG_OVER_THRESHOLD. The caller holds CheckpointMutex.
void NtfsUpdateMftDefragState(VCB* Vcb);

// The steps of a pass. The caller holds the MFT exclusive.
bool NtfsFindMftFreeTail(IRP_CONTEXT* IrpContext, VCB* Vcb, int64_t* NewFileSize);
bool NtfsTruncateMftTail(IRP_CONTEXT* IrpContext, VCB* Vcb);
bool NtfsCreateMftHole(IRP_CONTEXT* IrpContext, VCB* Vcb);
