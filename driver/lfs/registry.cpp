// Opening and closing logs. A log's state lives while some open handle uses it; its lock lives until the last handle
// is deleted, so that a closed handle can still be checked.
#include "lfs/flush.h"
#include "lfs/lbcbsup.h"
#include "lfs/lfs.h"
#include "lfs/load.h"
#include "lfs/logpgsup.h"
#include "lfs/rstrtsup.h"
#include "lfs/strucsup.h"

namespace {

// The version from which a client can cope with a packed log.
constexpr uint32_t PACKED_LOG_VERSION = 2;

struct OPEN_CLOSE_TURN : NOT_COPYABLE {
    OPEN_CLOSE_TURN() { KeWaitForSingleObject(&LfsData.LfsOpenCloseEvent); }
    ~OPEN_CLOSE_TURN() { KeSetEvent(&LfsData.LfsOpenCloseEvent); }
};

LFCB* FindOpenLog(const FILE_OBJECT* LogFileObject) {
    for (LFCB* Lfcb : LfsData.LfcbLinks) {
        if (Lfcb->LogFileObject == LogFileObject) return Lfcb;
    }
    return nullptr;
}

// The entry that the client had before a crash, or a new one.
uint16_t RegisterClient(LFCB* Lfcb, const UNICODE_STRING& Name) {
    LFS_RESTART_BLOCK* Area = Lfcb->LfsRestartArea;
    for (uint16_t Index = Area->FirstActiveClient; Index != LFS_NO_CLIENT;) {
        const LFS_CLIENT_ENTRY& Client = Lfcb->LfsClientArray[Index];
        if (Client.NameLength == Name.Length && RtlEqualMemory(Client.Name, Name.Buffer, Name.Length)) return Index;
        Index = Client.FollowingClient;
    }

    const uint16_t Index = Area->FirstFreeClient;
    if (Index == LFS_NO_CLIENT) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    LfsRemoveClientFromList(Lfcb, Index, &Area->FirstFreeClient);

    LFS_CLIENT_ENTRY& Client = Lfcb->LfsClientArray[Index];
    Client.RestartLsn = 0;
    Client.ClientOldestLsn = Lfcb->OldestLsn;
    Client.NameLength = Name.Length;
    RtlCopyMemory(Client.Name, Name.Buffer, Name.Length);
    LfsAddClientToList(Lfcb, Index, &Area->FirstActiveClient);
    return Index;
}

LCH* CreateHandle(LFCB* Lfcb, const UNICODE_STRING& ClientName) {
    POOL_BLOCK<LCH> Lch(LfsAllocateNode<LCH>(LFS_NTC_LCH));
    const uint16_t Index = RegisterClient(Lfcb, ClientName);

    Lch->ClientId = {Lfcb->LfsClientArray[Index].ClientSequence, Index};
    Lch->Lfcb = Lfcb;
    Lch->LfcbSync = Lfcb->LfcbSync;
    Lfcb->LfcbSync->UserCount += 1;
    Lfcb->LchLinks.InsertTail(Lch.Get());
    return Lch.Release();
}

// Parts a handle from its log, and frees the log if that was its last use.
void DetachHandle(LCH* Lch) {
    LfsChangeUndoCommitment(Lch, -Lch->ClientUndoCommitment);
    LFCB* Lfcb = std::exchange(Lch->Lfcb, nullptr);
    Lfcb->LchLinks.Remove(Lch);
    if (!Lfcb->LchLinks.IsEmpty() && !FlagOn(Lfcb->LfcbFlags, LFCB_FINAL_SHUTDOWN)) return;

    while (LCH* Stale = Lfcb->LchLinks.RemoveHead()) Stale->Lfcb = nullptr;
    LfsData.LfcbLinks.Remove(Lfcb);
    LfsDeallocateLfcb(Lfcb, false);
}

// Closes the open pages for the last time. Returns whether records are still on their way to the disk.
bool StopTakingRecords(LFCB* Lfcb) {
    for (LBCB* Lbcb : Lfcb->LbcbActive) {
        FlagOn(Lbcb->LbcbFlags, LBCB_QUEUED) ? LfsCloseLbcb(Lfcb, Lbcb) : LfsDeallocateLbcb(Lfcb, Lbcb);
    }
    for (const LBCB* Lbcb : Lfcb->LbcbWorkque) {
        if (!FlagOn(Lbcb->LbcbFlags, LBCB_RESTART_AREA)) return true;
    }
    return Lfcb->LfsIoInProgress;
}

void UnregisterClient(const LOCKED_LOG& Log) {
    LFCB* Lfcb = Log.Lfcb;
    LFS_RESTART_BLOCK* Area = Lfcb->LfsRestartArea;
    const uint16_t Index = Log.Lch->ClientId.ClientIndex;

    Log.Client().ClientSequence += 1;
    LfsRemoveClientFromList(Lfcb, Index, &Area->FirstActiveClient);
    LfsAddClientToList(Lfcb, Index, &Area->FirstFreeClient);

    if (Area->FirstActiveClient == LFS_NO_CLIENT) {
        SetFlag(Lfcb->LfcbFlags, LFCB_FINAL_SHUTDOWN);

        // A log that was never used is left exactly as it was found.
        if (!StopTakingRecords(Lfcb) && Log.Client().RestartLsn == 0) return;
    }
    LfsWriteRestartPages(Lfcb, true);
}

// A flush that another thread began must end before the log can go.
void WaitForIdle(LFCB* Lfcb) {
    while (Lfcb->LfsIoInProgress) LfsWaitForFlush(Lfcb->LfcbSync);
}

}  // namespace

uint32_t LfsOpenLogFile(FILE_OBJECT* LogFileObject, const UNICODE_STRING& ClientName, uint16_t LogClients,
                        uint32_t* LogPageSize, int64_t LogFileSize, uint32_t* LogVersion, LFS_LOG_HANDLE* LogHandle) {
    PAGED_CODE();
    if (ClientName.Length > LFS_MAXIMUM_CLIENT_NAME) ExRaiseStatus(STATUS_INVALID_PARAMETER);

    const OPEN_CLOSE_TURN Turn;
    LFCB* Lfcb = FindOpenLog(LogFileObject);
    const bool Loading = Lfcb == nullptr;
    if (Loading) {
        CcSetAdditionalCacheAttributes(LogFileObject, true, true);
        Lfcb = LfsLoadLogFileState(LogFileObject, LogClients, LogFileSize, *LogVersion >= PACKED_LOG_VERSION);
    }
    ScopeExit Unload([&] {
        if (Loading) LfsDeallocateLfcb(Lfcb, true);
    });

    const RESOURCE_HOLD Hold(&Lfcb->LfcbSync->Resource, ResourceExclusive);
    *LogHandle = CreateHandle(Lfcb, ClientName);
    Unload.Dismiss();
    if (Loading) LfsData.LfcbLinks.InsertHead(Lfcb);

    *LogPageSize = Lfcb->LogPageSize;
    if (!Lfcb->IsPacked()) return Lfcb->RecordHeaderLength;

    *LogVersion = Max(*LogVersion, PACKED_LOG_VERSION);
    return 2 * Lfcb->RecordHeaderLength;
}

void LfsCloseLogFile(LFS_LOG_HANDLE LogHandle) {
    PAGED_CODE();
    const OPEN_CLOSE_TURN Turn;
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    if (Log.Lfcb == nullptr) return;

    TryStatus([&] { UnregisterClient(Log); }, LfsExpectedStatusFilter);
    WaitForIdle(Log.Lfcb);
    DetachHandle(Log.Lch);
}

void LfsAbandonLogFile(LFS_LOG_HANDLE LogHandle) {
    PAGED_CODE();
    const OPEN_CLOSE_TURN Turn;
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    if (Log.Lfcb == nullptr) return;

    WaitForIdle(Log.Lfcb);
    DetachHandle(Log.Lch);
}

void LfsDeleteLogHandle(LFS_LOG_HANDLE LogHandle) {
    PAGED_CODE();
    auto* Lch = static_cast<LCH*>(LogHandle);
    if (Lch == nullptr || Lch->NodeTypeCode != LFS_NTC_LCH) return;

    LFCB_SYNC* Sync = Lch->LfcbSync;
    bool LastUser;
    {
        const OPEN_CLOSE_TURN Turn;
        const RESOURCE_HOLD Hold(&Sync->Resource, ResourceExclusive);

        // A handle that was never closed leaves the disk as a crash would.
        if (Lch->Lfcb != nullptr) DetachHandle(Lch);
        LastUser = --Sync->UserCount == 0;
    }
    if (LastUser) LfsDeallocateSync(Sync);
    ExFreePool(Lch);
}

void LfsQueryLogFileInformation(LFS_LOG_HANDLE LogHandle, LOG_FILE_INFORMATION* Buffer, uint32_t* Length) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    const LFCB* Lfcb = Log.Lfcb;
    if (Lfcb == nullptr || *Length < sizeof(*Buffer)) {
        *Length = 0;
        return;
    }

    *Buffer = {
        .TotalAvailable = Lfcb->TotalAvailable,
        .CurrentAvailable = LfsCurrentAvailable(Lfcb),
        .TotalUndoCommitment = Lfcb->TotalUndoCommitment,
        .ClientUndoCommitment = Log.Lch->ClientUndoCommitment,
        .OldestLsn = Lfcb->OldestLsn,
        .LastFlushedLsn = Lfcb->LastFlushedLsn,
        .LastLsn = Lfcb->LfsRestartArea->LogEndLsn,
    };
    *Length = sizeof(*Buffer);
}
