// Overwriting and superseding a stream of the current file, which is held exclusive.
#pragma once

#include "requests/create/request.h"

// Checks, empties and opens the stream. For STATUS_PENDING see checks.h.
NTSTATUS NtfsOverwriteAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Makes the create's extended attributes the file's; without any, the file loses its own. A bad list raises, with the
// offset of the bad entry in the IRP's Information, before anything is changed.
void NtfsAddEasOnCreate(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

// Removes the named data streams that have no handles.
void NtfsRemoveDataAttributes(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

// Empties Create.Scb, gives it the create's allocation, and commits. The caller holds the paging resource too.
void NtfsReplaceAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// After a failure: puts back in the FCB what the rollback is going to put back on the disk.
void NtfsUndoFailedOverwrite(const CREATE_REQUEST& Create);
