// Making and freeing the service's records, and the check that every entry makes of its handle.
#pragma once

#include "lfs/records.h"

// The service absorbs only what a sound program can raise.
inline FILTER_VERDICT LfsExpectedStatusFilter(const EXCEPTION_POINTERS& Exception) { return HandleExpected(Exception); }

// A zeroed pool block with its node type and size. Raises when pool runs out.
template <class NODE>
NODE* LfsAllocateNode(uint16_t NodeTypeCode) {
    NODE* Node = FsRtlAllocatePoolWithTag<NODE>(PagedPool, sizeof(NODE), LFS_POOL_TAG);
    *Node = {.NodeTypeCode = NodeTypeCode, .NodeByteSize = sizeof(NODE)};
    return Node;
}

LFCB* LfsAllocateLfcb();

// Drops whatever is still unwritten. With DeleteSync no handle may point at the log's lock, and nobody hold it.
void LfsDeallocateLfcb(LFCB* Lfcb, bool DeleteSync);
void LfsDeallocateSync(LFCB_SYNC* Sync);

// A few spares are held back so that a rollback can log even when pool has run out.
LBCB* LfsAllocateLbcb(LFCB* Lfcb);

// Takes the buffer off its lists and releases its pin or its restart area.
void LfsDeallocateLbcb(LFCB* Lfcb, LBCB* Lbcb);

enum LFS_IF_CLOSED { LfsRefuseClosedLog, LfsAllowClosedLog };

// Checks a handle and holds its log's resource to the end of the scope. Raises STATUS_ACCESS_DENIED.
struct LOCKED_LOG {
    explicit LOCKED_LOG(LFS_LOG_HANDLE LogHandle, LFS_IF_CLOSED IfClosed = LfsRefuseClosedLog);

    LFS_CLIENT_ENTRY& Client() const { return Lfcb->LfsClientArray[Lch->ClientId.ClientIndex]; }

    LCH* const Lch;
    const RESOURCE_HOLD Hold;
    LFCB* const Lfcb;  // null for a closed log
};
