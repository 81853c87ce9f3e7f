// Making, finding and deleting FCBs. Unless a routine says otherwise, its caller holds the volume's FcbTableMutex.
#pragma once

#include "core/guards.h"
#include "core/records.h"

// Makes the root directory's FCB and the volume's RootLcb. Takes the mutex itself.
FCB* NtfsCreateRootFcb(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Finds the file's FCB or makes one. A deleted file's FCB is put out of the table, and a new one takes its place.
// LargeFcb says that the file is expected to be a directory.
FCB* NtfsCreateFcb(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE FileReference, bool IsPagingFile, bool LargeFcb,
                   bool* ReturnedExistingFcb = nullptr);

// Frees an FCB that has no streams and that nobody waits for; the caller's holds on it vanish with it. Releases the
// mutex, and clears the pointer and the boolean.
void NtfsDeleteFcb(IRP_CONTEXT* IrpContext, FCB** Fcb, bool* AcquiredFcbTable);

// Null when the file has no FCB.
FCB* NtfsLookupFcb(VCB* Vcb, FILE_REFERENCE FileReference);

// The next FCB in the table's order, or null. RestartKey starts as null, and is good while that FCB is in the table.
FCB* NtfsGetNextFcbTableEntry(VCB* Vcb, void** RestartKey);

// The same, taking the mutex for the one step. The caller holds the volume exclusive.
inline FCB* NtfsGetNextFcb(VCB* Vcb, void** RestartKey) {
    FCB_TABLE_HOLD Table(Vcb);
    return NtfsGetNextFcbTableEntry(Vcb, RestartKey);
}

// Takes a file exclusive, deleted or not, that was found under the mutex. If it must wait, it lets go of the mutex
// meanwhile and keeps the FCB alive by a reference. The mutex is held again on return.
void NtfsAcquireFcbFromTable(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB_TABLE_HOLD& Table);

// The table's callbacks.
RTL_GENERIC_COMPARE_RESULTS NtfsCompareFcbTableEntries(RTL_GENERIC_TABLE* Table, const void* First, const void* Second);
void* NtfsAllocateFcbTableEntry(RTL_GENERIC_TABLE* Table, uint32_t ByteSize);
void NtfsFreeFcbTableEntry(RTL_GENERIC_TABLE* Table, void* Buffer);

// The pool of files' resources; no mutex is needed. A resource may be freed while its caller still owns it.
ERESOURCE* NtfsAllocateEresource();
void NtfsFreeEresource(ERESOURCE* Resource);
