// The clients' restart areas. Each is a record in the log, which the client's entry in the restart pages points at.
#include "lfs/cachesup.h"
#include "lfs/flush.h"
#include "lfs/lfs.h"
#include "lfs/logpgsup.h"
#include "lfs/logrcsup.h"
#include "lfs/rstrtsup.h"
#include "lfs/strucsup.h"

namespace {

// The client no longer needs the records below BaseLsn.
void LfsSetBaseLsnPriv(LFCB* Lfcb, LFS_CLIENT_ENTRY& Client, LSN BaseLsn) {
    if (BaseLsn <= Lfcb->OldestLsn) return;

    Client.ClientOldestLsn = Max(Client.ClientOldestLsn, BaseLsn);
    LfsSetOldestLsn(Lfcb, LfsFindOldestClientLsn(Lfcb, BaseLsn));
    LfsComputeCurrentAvailable(Lfcb);
}

}  // namespace

void LfsReadRestartArea(LFS_LOG_HANDLE LogHandle, uint32_t* BufferLength, void* Buffer, LSN* Lsn) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    const uint32_t Capacity = std::exchange(*BufferLength, 0);
    *Lsn = 0;
    if (Log.Client().RestartLsn == 0) return;

    LOG_RANGE Page;
    const LFS_RECORD_PREFIX* Header = LfsPinOrMapLogRecordHeader(Log.Lfcb, Log.Client().RestartLsn, &Page);
    if (Header->DataLength > Capacity) ExRaiseStatus(STATUS_BUFFER_OVERFLOW);

    LfsCopyReadLogRecord(Log.Lfcb, Header, Buffer);
    *BufferLength = Header->DataLength;
    *Lsn = Header->Lsn;
}

void LfsWriteRestartArea(LFS_LOG_HANDLE LogHandle, uint32_t BufferLength, const void* Buffer, LSN* Lsn) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    LFS_CLIENT_ENTRY& Client = Log.Client();

    // The base moves first, because the record may need the room that this makes. Should the record fail all the
    // same, the old restart area stays in force and so must its base.
    const LSN OldClientLsn = Client.ClientOldestLsn;
    const LSN OldLogLsn = Log.Lfcb->OldestLsn;
    ScopeExit KeepOldBase([&] {
        Client.ClientOldestLsn = OldClientLsn;
        LfsSetOldestLsn(Log.Lfcb, OldLogLsn);
        LfsComputeCurrentAvailable(Log.Lfcb);
    });
    if (*Lsn != 0) LfsSetBaseLsnPriv(Log.Lfcb, Client, *Lsn);

    const LFS_WRITE_ENTRY Data[] = {{Buffer, BufferLength}};
    LfsWriteLogRecordIntoLogPage(
        Log.Lch, {.WriteEntries = Data, .RecordKind = LFS_RECORD_KIND_RESTART, .ForceToDisk = true}, Lsn);

    const LSN OldRestartLsn = std::exchange(Client.RestartLsn, *Lsn);
    ScopeExit KeepOldArea([&] { Client.RestartLsn = OldRestartLsn; });
    LBCB* Queued = LfsWriteLfsRestart(Log.Lfcb);
    KeepOldArea.Dismiss();
    KeepOldBase.Dismiss();

    LfsFlushLbcb(Log.Lfcb, Queued);
}
