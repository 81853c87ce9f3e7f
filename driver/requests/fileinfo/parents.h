// Passing a committed change of a file on to its directory entries and to those who watch them.
#pragma once

#include "core/forward.h"

// The caller holds the volume, and the file exclusive, and has no open transaction. Ccb may be null.
// Never fails the request: what could not be done stays in the file's InfoFlags for its cleanup.
void NtfsUpdateParentsAfterSetInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, CCB* Ccb);
