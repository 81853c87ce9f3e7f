// The index cursor: the path from the root to one entry. It can let go of its pins and pick the path up again later,
// since each level keeps its entry as an offset, and the LSN that tells whether the offset still holds.
#pragma once

#include "core/forward.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/layout/index.h"
#include "platform/cache.h"

struct INDEX_LOOKUP_LEVEL {
    BCB* Bcb;                  // null for the root, whose pin is the attribute cursor's, and once released
    void* BufferStart;         // the index buffer, or for the root the file record; good while pinned
    INDEX_HEADER* NodeHeader;  // good while pinned
    uint32_t EntryOffset;      // of the current entry, from NodeHeader
    int64_t BlockNumber;
    LSN BufferLsn;  // as it was when the node was read

    INDEX_ENTRY* Entry() const { return NtfsIndexEntryAt(NodeHeader, EntryOffset); }
    INDEX_BUFFER* Buffer() const { return static_cast<INDEX_BUFFER*>(BufferStart); }
    void SetEntry(const INDEX_ENTRY* Entry) { EntryOffset = static_cast<uint32_t>(PtrOffset(NodeHeader, Entry)); }
};

constexpr uint32_t INDEX_POOL_TAG = PoolTag("NtFI");

constexpr uint16_t INDEX_LOCAL_STACK_SIZE = 3;

constexpr uint16_t INDEX_CONTEXT_FCB_TABLE_ACQUIRED = 0x0001;

// Points into itself, so it is never copied or moved.
struct INDEX_CONTEXT {
    ATTRIBUTE_CONTEXT AttributeContext;  // on $INDEX_ROOT
    INDEX_LOOKUP_LEVEL* Base;            // LocalStack, or pool for a deeper tree
    INDEX_LOOKUP_LEVEL* StackTop;        // the leaf
    INDEX_LOOKUP_LEVEL* CurrentLevel;
    INDEX_LOOKUP_LEVEL LocalStack[INDEX_LOCAL_STACK_SIZE];
    uint32_t CapturedChangeCount;
    ATTRIBUTE_RECORD_HEADER* RootAttribute;
    uint16_t NumberEntries;  // the capacity of Base
    uint16_t Flags;
    FCB* AcquiredFcb;  // referenced and held shared on the cursor's behalf
};

void NtfsInitializeIndexContext(INDEX_CONTEXT* IndexContext);

// Releases all that the cursor holds, its level array included. Never raises.
void NtfsCleanupIndexContext(IRP_CONTEXT* IrpContext, INDEX_CONTEXT* IndexContext);

// Releases the cursor's pins and locks but keeps its path; it can then be resumed or positioned afresh. Never raises.
void NtfsResetIndexContext(IRP_CONTEXT* IrpContext, INDEX_CONTEXT* IndexContext);

// Moves the levels to a larger array. *Sp follows them; any other saved level pointer goes stale.
void NtfsGrowIndexLookupStack(SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL** Sp);

// A node's LSN, which an update of an entry's duplicated information changes while the directory is only held shared.
// File records and index buffers keep it in the same place.
inline RELAXED<LSN>& NtfsNodeLsn(const INDEX_LOOKUP_LEVEL* Sp) {
    static_assert(offsetof(INDEX_BUFFER, Lsn) == offsetof(FILE_RECORD_HEADER, Lsn));
    return *Add2Ptr<RELAXED<LSN>>(Sp->BufferStart, offsetof(INDEX_BUFFER, Lsn));
}

// A cursor for the length of a scope.
class SCOPED_INDEX_CONTEXT : public INDEX_CONTEXT {
public:
    explicit SCOPED_INDEX_CONTEXT(IRP_CONTEXT* IrpContext) : Owner(IrpContext) { NtfsInitializeIndexContext(this); }
    ~SCOPED_INDEX_CONTEXT() { NtfsCleanupIndexContext(Owner, this); }
    SCOPED_INDEX_CONTEXT(const SCOPED_INDEX_CONTEXT&) = delete;
    SCOPED_INDEX_CONTEXT& operator=(const SCOPED_INDEX_CONTEXT&) = delete;

private:
    IRP_CONTEXT* Owner;
};
