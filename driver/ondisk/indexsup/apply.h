// The changes to index nodes that the log describes, shared by the running system, restart and rollback. They touch
// memory only and test nothing: the caller has pinned the page, knows that the change fits, and logs it.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/filename.h"
#include "ondisk/layout/filerecord.h"
#include "ondisk/layout/index.h"

void NtfsApplyRootEntryInsert(IRP_CONTEXT* IrpContext, const INDEX_ENTRY* Entry, FILE_RECORD_HEADER* FileRecord,
                              ATTRIBUTE_RECORD_HEADER* RootAttribute, INDEX_ENTRY* InsertPoint);
void NtfsApplyRootEntryDelete(IRP_CONTEXT* IrpContext, INDEX_ENTRY* Entry, FILE_RECORD_HEADER* FileRecord,
                              ATTRIBUTE_RECORD_HEADER* RootAttribute);

void NtfsApplyBufferEntryInsert(const INDEX_ENTRY* Entry, INDEX_BUFFER* IndexBuffer, INDEX_ENTRY* InsertPoint);
void NtfsApplyBufferEntryDelete(INDEX_ENTRY* Entry, INDEX_BUFFER* IndexBuffer);

// Replaces everything from Position on.
void NtfsApplyIndexBufferTail(INDEX_HEADER* Header, INDEX_ENTRY* Position, const void* Data, uint32_t Length);

void NtfsApplyIndexEntryBlock(INDEX_ENTRY* Entry, int64_t BlockNumber);
void NtfsApplyFileNameInfo(INDEX_ENTRY* Entry, const DUPLICATED_INFORMATION* Info);

// Overwrites the node from its first entry on. Only ever replayed.
void NtfsApplyIndexEntries(INDEX_HEADER* Header, const void* Data, uint32_t Length);
