// Setting a file's times and attributes, its delete disposition, and a file object's position.
// The caller holds the file exclusive and, for the first two, the volume shared.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsSetBasicInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb);

// Only marks or unmarks. The last cleanup does the deleting.
NTSTATUS NtfsSetDispositionInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb);

NTSTATUS NtfsSetPositionInfo(FILE_OBJECT* FileObject, IRP* Irp);
