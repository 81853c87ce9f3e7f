// IRP_MJ_QUERY_EA and IRP_MJ_SET_EA.
#pragma once

#include "core/forward.h"
#include "platform/executive.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchQueryEa(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformQueryEa(IRP_CONTEXT* IrpContext, IRP* Irp);

NTSTATUS NtfsDispatchSetEa(DEVICE_OBJECT* DeviceObject, IRP* Irp);
NTSTATUS NtfsPerformSetEa(IRP_CONTEXT* IrpContext, IRP* Irp);

// A file's extended attributes in their stored form, while they are being changed. `EA_LIST_HEADER List;` is empty.
struct EA_LIST_HEADER {
    uint32_t PackedEaSize = 0;
    uint16_t NeedEaCount = 0;
    uint32_t UnpackedEaSize = 0;  // the bytes of FullEa in use
    uint32_t BufferSize = 0;
    POOL_BLOCK<FILE_FULL_EA_INFORMATION> FullEa;
};

// Merges a caller's list, which must be in system memory and have passed IoCheckEaBufferValidity, into EaList.
// ErrorOffset receives the place of an entry that is refused.
NTSTATUS NtfsBuildEaList(IRP_CONTEXT* IrpContext, VCB* Vcb, EA_LIST_HEADER* EaList,
                         const FILE_FULL_EA_INFORMATION* UserBuffer, uint32_t* ErrorOffset);

// Makes the list the file's extended attributes; an empty one removes them. The caller holds the file exclusive.
void NtfsReplaceFileEas(IRP_CONTEXT* IrpContext, FCB* Fcb, const EA_LIST_HEADER* EaList);
