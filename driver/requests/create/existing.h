// Opening a file that exists, by each of the three ways to it.
#pragma once

#include "requests/create/acquire.h"

// The last component was found in the directory being searched.
NTSTATUS NtfsOpenFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component);

// The whole path was in memory, and led to the current file.
NTSTATUS NtfsOpenFcbFromPrefixCache(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// With UseCurrentFcb the file is the current one, reached from an open by id. Otherwise the reference is the caller's.
NTSTATUS NtfsOpenFcbById(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool UseCurrentFcb,
                         FILE_REFERENCE FileReference);
