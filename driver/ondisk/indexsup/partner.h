// Finds the other half of a file's pair of long and short names during an enumeration.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/filename.h"
#include "ondisk/layout/index.h"

// Room for a FILE_NAME value with the longest name.
struct PARTNER_NAME_BUFFER {
    alignas(8) uint8_t Bytes[sizeof(FILE_NAME) + UINT8_MAX * sizeof(char16_t)];
};

// IndexEntry has exactly one of FILE_NAME_NTFS and FILE_NAME_DOS. Returns its partner, copied into Buffer, so that no
// pin or lock outlives the call; the copy has no duplicated information.
// Returns null with *MustWait when the file is busy: the CCB's FcbToAcquire then names it, and the caller is to come
// back holding it as HeldFcb, which is otherwise null. The caller holds the directory.
const FILE_NAME* NtfsFindPartnerFileName(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, const INDEX_ENTRY* IndexEntry,
                                         PARTNER_NAME_BUFFER* Buffer, FCB* HeldFcb, bool* MustWait);
