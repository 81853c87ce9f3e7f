// The records of a non-cached transfer.
#pragma once

#include "core/forward.h"
#include "platform/executive.h"
#include "platform/io.h"
#include "platform/kernel.h"

// What the completion routines of one transfer need. A request that waits keeps it on its stack. One that
// does not takes it from the lookaside list, and whoever finishes the transfer frees it.
struct NTFS_IO_CONTEXT {
    RELAXED<int32_t> PendingIrps;  // lower IRPs outstanding
    IRP* MasterIrp;
    uint8_t LowerIrpFlags;  // given to the stack location of every lower IRP
    bool FromLookaside;
    bool PagingIo;  // asynchronous paging I/O, whose failures are not posted for recovery

    // For a request that waits.
    KEVENT DoneEvent;

    // For a request that does not.
    struct {
        ERESOURCE* Resource;  // released at completion, if not null
        ERESOURCE_THREAD ResourceOwner;
        uint32_t ByteCount;  // reported as the IRP's Information
    } AsyncState;
};

// A piece of a stream that lies on contiguous clusters.
struct IO_RUN {
    int64_t StartingVbo;
    int64_t StartingLbo;
    uint32_t BufferOffset;  // in the buffer that the master IRP describes
    uint32_t ByteCount;
    IRP* SavedIrp;  // the associated IRP built for it
};
