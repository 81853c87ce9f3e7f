// The service's own restart area: its client chains, and its way to the two restart pages.
// The caller holds the log's resource.
#pragma once

#include "lfs/records.h"

// Gives the log its in-memory restart area, zeroed. The sizes must be known.
void LfsAllocateRestartArea(LFCB* Lfcb);

// Fills in the restart area of a log without records or clients.
void LfsFormatRestartArea(LFCB* Lfcb);

// Queues the restart area as it stands now, behind all records so far, for the page that holds the older one.
// Returns the buffer, for a caller that wants to flush it.
LBCB* LfsWriteLfsRestart(LFCB* Lfcb);

// Queues it for both pages, and with WaitForSecond flushes them.
void LfsWriteRestartPages(LFCB* Lfcb, bool WaitForSecond);

// Head is FirstFreeClient or FirstActiveClient.
void LfsRemoveClientFromList(LFCB* Lfcb, uint16_t ClientIndex, uint16_t* Head);
void LfsAddClientToList(LFCB* Lfcb, uint16_t ClientIndex, uint16_t* Head);

// The smallest of Lsn and what the active clients still need.
LSN LfsFindOldestClientLsn(const LFCB* Lfcb, LSN Lsn);

// Makes that the oldest LSN of the log. The free space must be computed again afterwards.
void LfsSetOldestLsn(LFCB* Lfcb, LSN Lsn);
