// Following a create's path to its last component, and choosing what to do with that.
#pragma once

#include "requests/create/acquire.h"

// Opens or creates what the file object's name stands for. The caller holds the volume.
NTSTATUS NtfsOpenByPath(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Makes a component that was found, and that is not the last, the current file, and caches its name.
NTSTATUS NtfsOpenSubdirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component);
