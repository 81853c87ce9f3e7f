// Rewriting the duplicated information of an entry. Others may be reading the directory meanwhile, so the bytes change
// under the directory's FcbMutex; only the holder of the file that an entry names ever writes them.
#include "ondisk/indexsup/update.h"

#include "core/ntfsdata/exception.h"
#include "io/cachesup/streams.h"
#include "ondisk/indexsup/apply.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/change.h"
#include "ondisk/indexsup/lookup.h"

namespace {

LOG_ACTION InfoAction(NTFS_LOG_OPERATION Operation, const DUPLICATED_INFORMATION* Info) {
    return {Operation, Info, sizeof(*Info)};
}

const DUPLICATED_INFORMATION* StoredInfo(const INDEX_LOOKUP_LEVEL* Sp) {
    return &NtfsIndexEntryFileName(Sp->Entry())->Info;
}

// Only the copying is done under the mutex; logging comes before it, outside the hold.
void StoreInfo(SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp, const DUPLICATED_INFORMATION* Info) {
    FAST_MUTEX_HOLD Hold(Scb->Fcb->FcbMutex);
    NtfsApplyFileNameInfo(Sp->Entry(), Info);
}

void UpdateInBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const DUPLICATED_INFORMATION* Info,
                    INDEX_POSITION_HINT* Hint) {
    // Must precede StoreInfo: the undo information is read from the entry itself, which would
    // otherwise already hold the new values.
    NtfsLogIndexBufferChange(IrpContext, Scb, Sp, InfoAction(UpdateIndexBufferFileNameInfo, Info),
                             InfoAction(UpdateIndexBufferFileNameInfo, StoredInfo(Sp)));
    StoreInfo(Scb, Sp, Info);
    // Records the place so that the next update can skip the search.
    NtfsCaptureIndexPosition(Scb, Sp, Hint);
}

// Goes straight to the remembered buffer without comparing keys, so the change count must match
// exactly. False means that nothing was written and the caller has to search. A zero BufferOffset
// marks an empty hint.
bool UpdateAtHint(IRP_CONTEXT* IrpContext, SCB* Scb, const DUPLICATED_INFORMATION* Info, INDEX_POSITION_HINT* Hint) {
    if (Hint == nullptr || Hint->BufferOffset == 0 || Hint->ChangeCount != Scb->ScbType.Index.ChangeCount) return false;

    // The hint counts from the start of the buffer but a level counts from its node header, hence
    // the subtraction.
    INDEX_LOOKUP_LEVEL Level{.EntryOffset = Hint->BufferOffset - INDEX_BUFFER_HEADER_OFFSET,
                             .BlockNumber = Hint->BlockNumber,
                             .BufferLsn = Hint->CapturedLsn};
    // Set up before the read, so that the pin is dropped on both returns below.
    ScopeExit Unpin([&] { NtfsUnpinBcb(&Level.Bcb); });
    if (!NtfsReadIndexBuffer(IrpContext, Scb, Hint->BlockNumber, true, &Level)) return false;

    UpdateInBuffer(IrpContext, Scb, &Level, Info, Hint);
    return true;
}

}  // namespace

// FileName serves only the search; a usable hint makes it unnecessary.
void NtfsUpdateFileNameInIndex(IRP_CONTEXT* IrpContext, SCB* Scb, const FILE_NAME* FileName,
                               const DUPLICATED_INFORMATION* Info, INDEX_POSITION_HINT* PositionHint) {
    PAGED_CODE();
    if (UpdateAtHint(IrpContext, Scb, Info, PositionHint)) return;

    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, FileName, &Cursor);
    // The name is expected to be in the index, so a failed match is treated as corruption.
    if (!NtfsMatchNextIndexEntry(IrpContext, Scb, FileName, false, false, &Cursor, false, nullptr))
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    INDEX_LOOKUP_LEVEL* Sp = Cursor.CurrentLevel;
    // Entries in buffers and in the root are logged by different operations, and only a place in a
    // buffer can be remembered.
    if (Sp != Cursor.Base) return UpdateInBuffer(IrpContext, Scb, Sp, Info, PositionHint);

    NtfsLogIndexRootChange(IrpContext, Scb, &Cursor, InfoAction(UpdateIndexRootFileNameInfo, Info),
                           InfoAction(UpdateIndexRootFileNameInfo, StoredInfo(Sp)));
    StoreInfo(Scb, Sp, Info);
    // Emptied because the entry is in the root: the zero BufferOffset makes UpdateAtHint decline,
    // and the next update searches again.
    if (PositionHint != nullptr) *PositionHint = {};
}
