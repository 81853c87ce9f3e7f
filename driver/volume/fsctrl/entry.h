// IRP_MJ_FILE_SYSTEM_CONTROL.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Declares the entry for new IRPs and the step that runs with a context.
NTSTATUS NtfsDispatchFileSystemControl(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformFileSystemControl(IRP_CONTEXT* IrpContext, IRP* Irp);
