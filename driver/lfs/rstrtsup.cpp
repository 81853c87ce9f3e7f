// The service's own restart area. Its writes alternate between the two restart pages, so one of them is always whole.
#include "lfs/rstrtsup.h"

#include "lfs/flush.h"
#include "lfs/lbcbsup.h"
#include "lfs/lsnsup.h"
#include "lfs/strucsup.h"

// Sets up a log's in-memory restart area, keeps the client chains inside it, and queues snapshots
// of it for the disk. The chains link entries of one array by index and end at LFS_NO_CLIENT, so
// they are written along with the area. Allocation must come before formatting, which fills the
// client array through the pointer set here.
void LfsAllocateRestartArea(LFCB* Lfcb) {
    Lfcb->LfsRestartArea = FsRtlAllocatePoolWithTag<LFS_RESTART_BLOCK>(PagedPool, Lfcb->RestartAreaSize, LFS_POOL_TAG);
    RtlZeroMemory(Lfcb->LfsRestartArea, Lfcb->RestartAreaSize);
    Lfcb->LfsClientArray = Add2Ptr<LFS_CLIENT_ENTRY>(Lfcb->LfsRestartArea, Lfcb->ClientArrayOffset);
}

void LfsFormatRestartArea(LFCB* Lfcb) {
    // Both heads must read LFS_NO_CLIENT before the loop below: a zeroed head would name client 0.
    LFS_RESTART_BLOCK* Area = Lfcb->LfsRestartArea;
    *Area = {
        .LogEndLsn = Lfcb->LastFlushedLsn,
        .ClientCount = Lfcb->LogClients,
        .FirstFreeClient = LFS_NO_CLIENT,
        .FirstActiveClient = LFS_NO_CLIENT,
        .SequenceBits = Lfcb->SeqNumberBits,
        .AreaLength = static_cast<uint16_t>(Lfcb->RestartAreaSize),
        .ClientTableOffset = static_cast<uint16_t>(Lfcb->ClientArrayOffset),
        .LogFileSize = Lfcb->LogFileSize,
        .RecordHeaderSize = static_cast<uint16_t>(Lfcb->RecordHeaderLength),
        .PageDataOffset = static_cast<uint16_t>(Lfcb->LogPageDataOffset),
    };
    if (!FlagOn(Lfcb->LfcbFlags, LFCB_MULTIPLE_PAGE_IO)) SetFlag(Area->Flags, LFS_RESTART_SINGLE_PAGE_IO);
    // Counts down because entries are added at the head: three clients go in as 2, 1, 0 and chain
    // as 0, 1, 2.
    for (uint16_t Index = Lfcb->LogClients; Index-- != 0;) LfsAddClientToList(Lfcb, Index, &Area->FirstFreeClient);
}

LBCB* LfsWriteLfsRestart(LFCB* Lfcb) {
    // A snapshot, so later changes to the area cannot reach a queued write. The guard frees it if
    // LfsAllocateLbcb raises.
    POOL_BLOCK<LFS_RESTART_BLOCK> Copy(PagedPool, Lfcb->RestartAreaSize, LFS_POOL_TAG);
    RtlCopyMemory(Copy.Get(), Lfcb->LfsRestartArea, Lfcb->RestartAreaSize);

    LBCB* Lbcb = LfsAllocateLbcb(Lfcb);
    Lbcb->LbcbFlags = LBCB_RESTART_AREA;
    Lbcb->RestartArea = Copy.Release();
    Lbcb->FileOffset = Lfcb->InitialRestartArea ? 0 : Lfcb->SystemPageSize;
    Lbcb->Length = Lfcb->RestartAreaSize;
    Lbcb->LastLsn = Lbcb->LastEndLsn = ++Lfcb->RestartAreaCounter;
    Lfcb->InitialRestartArea = !Lfcb->InitialRestartArea;

    // After a crash an unpacked log goes on with the page behind the area's last record.
    LBCB* Current = Lfcb->LbcbActive.First();
    if (!Lfcb->IsPacked() && Current != nullptr && FlagOn(Current->LbcbFlags, LBCB_QUEUED)) LfsCloseLbcb(Lfcb, Current);

    LfsQueueLbcb(Lfcb, Lbcb);
    return Lbcb;
}

void LfsWriteRestartPages(LFCB* Lfcb, bool WaitForSecond) {
    // Each call flips InitialRestartArea, so two in a row cover both pages, whichever is due
    // first.
    LfsWriteLfsRestart(Lfcb);
    LBCB* Second = LfsWriteLfsRestart(Lfcb);
    if (WaitForSecond) LfsFlushLbcb(Lfcb, Second);
}

// Head must belong to the chain that holds the entry. Taking 1 out of 0, 1, 2 joins 0 and 2;
// taking out 0 moves the head to 1. The entry's own links stay stale until it is added again.
void LfsRemoveClientFromList(LFCB* Lfcb, uint16_t ClientIndex, uint16_t* Head) {
    LFS_CLIENT_ENTRY* Clients = Lfcb->LfsClientArray;
    const uint16_t Previous = Clients[ClientIndex].PreviousClient;
    const uint16_t Following = Clients[ClientIndex].FollowingClient;

    (Previous == LFS_NO_CLIENT ? *Head : Clients[Previous].FollowingClient) = Following;
    if (Following != LFS_NO_CLIENT) Clients[Following].PreviousClient = Previous;
}

void LfsAddClientToList(LFCB* Lfcb, uint16_t ClientIndex, uint16_t* Head) {
    LFS_CLIENT_ENTRY* Clients = Lfcb->LfsClientArray;
    // IsClientChainValid rejects a chain whose first entry names a predecessor.
    Clients[ClientIndex].PreviousClient = LFS_NO_CLIENT;
    Clients[ClientIndex].FollowingClient = *Head;
    if (*Head != LFS_NO_CLIENT) Clients[*Head].PreviousClient = ClientIndex;
    *Head = ClientIndex;
}

LSN LfsFindOldestClientLsn(const LFCB* Lfcb, LSN Lsn) {
    for (uint16_t Index = Lfcb->LfsRestartArea->FirstActiveClient; Index != LFS_NO_CLIENT;) {
        const LFS_CLIENT_ENTRY& Client = Lfcb->LfsClientArray[Index];
        // An entry with LSN 0 sets no limit. From 500, clients at 300 and 0 give 300; without
        // active clients the result is 500.
        if (Client.ClientOldestLsn != 0) Lsn = Min(Lsn, Client.ClientOldestLsn);
        Index = Client.FollowingClient;
    }
    return Lsn;
}

// The LSN may also move back: LfsWriteRestartArea restores the old base this way when its write
// fails.
void LfsSetOldestLsn(LFCB* Lfcb, LSN Lsn) {
    Lfcb->OldestLsn = Lsn;
    Lfcb->OldestLsnOffset = LfsLsnToFileOffset(Lfcb, Lsn);
    AssignFlag(Lfcb->LfcbFlags, LFCB_NO_OLDEST_LSN, Lfcb->OldestLsnOffset < Lfcb->FirstLogPage);
}
