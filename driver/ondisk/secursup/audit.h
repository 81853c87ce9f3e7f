// Reporting the outcome of an open's access check to the security monitor.
#pragma once

#include "core/forward.h"
#include "platform/io.h"
#include "platform/security.h"

// Does nothing unless the monitor may want to know. The caller holds the file.
void NtfsAuditOpen(IRP_CONTEXT* IrpContext, FCB* Fcb, IRP* Irp, const void* Descriptor, ACCESS_STATE* AccessState,
                   bool Granted, KPROCESSOR_MODE AccessMode);
