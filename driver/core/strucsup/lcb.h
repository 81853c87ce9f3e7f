// Making, renaming and deleting LCBs. The caller holds the file and its parent directories exclusive.
#pragma once

#include "core/records.h"

// Finds the link with this parent, exact name and flags, or makes one. It is not put into the prefix trees.
// Raises STATUS_FILE_CORRUPT_ERROR if the links would no longer form a tree of directories.
LCB* NtfsCreateLcb(IRP_CONTEXT* IrpContext, SCB* ParentScb, FCB* Fcb, const UNICODE_STRING& LastComponentFileName,
                   uint8_t FileNameFlags, bool* ReturnedExistingLcb = nullptr);

// The link of the root directory, which has no parent.
LCB* NtfsCreateRootLcb(FCB* RootFcb);

// Detaches the link's handles, frees it and clears the pointer. One that is still referenced is only marked removed.
void NtfsDeleteLcb(IRP_CONTEXT* IrpContext, LCB** Lcb);

// A rename calls one of these two twice. The run with CheckBufferSizeOnly grows the names of the link and of its
// handles, and may raise; the second changes them, and cannot. For a directory the volume is held exclusive, because
// the cached names of everything below it are dropped.
void NtfsMoveLcb(IRP_CONTEXT* IrpContext, LCB* Lcb, SCB* NewParentScb, FCB* Fcb, const UNICODE_STRING& NewParentName,
                 const UNICODE_STRING& LastComponentName, uint8_t FileNameFlags, bool CheckBufferSizeOnly);
void NtfsRenameLcb(IRP_CONTEXT* IrpContext, LCB* Lcb, const UNICODE_STRING& LastComponentName, uint8_t FileNameFlags,
                   bool CheckBufferSizeOnly);

// Moves the handles of one link, and their count, to another link of the same file.
void NtfsCombineLcbs(IRP_CONTEXT* IrpContext, LCB* TargetLcb, LCB* SourceLcb);

// The file's first link with exactly these name flags, or null.
LCB* NtfsLookupLcbByFlags(FCB* Fcb, uint8_t FileNameFlags);

// The next stream of a depth-first walk through the records below StartScb, or null. Pass StartScb first.
// The caller holds the volume exclusive.
SCB* NtfsGetNextDescendantIndexScb(SCB* Scb, SCB* StartScb);
