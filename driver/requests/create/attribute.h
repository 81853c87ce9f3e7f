// Opening, overwriting or adding one attribute of the current file, which is held exclusive. Each routine sets the
// IRP's Information on success. For STATUS_PENDING see checks.h.
#pragma once

#include "requests/create/request.h"

// Chooses by the disposition, and sets IRP_CONTEXT_FLAG_CREATE_CHANGED_STREAM if it makes or overwrites a stream.
NTSTATUS NtfsOpenAttributeInExistingFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

NTSTATUS NtfsOpenExistingAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Makes no access check. Without LogIt the caller logs the file record's image afterwards.
NTSTATUS NtfsOpenNewAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, bool LogIt);
