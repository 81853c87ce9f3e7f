// Opening the directory into which a rename or a link is to put a name (SL_OPEN_TARGET_DIRECTORY).
//
// The file object's name ends up as the directory's path. The new name follows it, up to MaximumLength.
#pragma once

#include "requests/create/request.h"

// The current file is the directory. FileExists says whether it has the last component.
NTSTATUS NtfsOpenTargetDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool FileExists);

// The current file is the last component itself.
NTSTATUS NtfsOpenParentAsTargetDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);
