// The queries whose answers are names. The caller holds the file. *Length is the room in Buffer, and is lowered by
// what is used; an answer that was cut short comes with STATUS_BUFFER_OVERFLOW.
#pragma once

#include "core/records.h"
#include "ondisk/attrsup/lookup.h"
#include "platform/fileinfo.h"

// Raises STATUS_BUFFER_OVERFLOW, with no room left, unless there is room for Needed bytes.
void NtfsRequireRoom(IRP_CONTEXT* IrpContext, uint32_t* Length, uint32_t Needed);

// The path, and the stream's name if it has one. Without a CCB the caller holds the volume too.
NTSTATUS NtfsQueryNameInfo(IRP_CONTEXT* IrpContext, SCB* Scb, const CCB* Ccb, FILE_NAME_INFORMATION* Buffer,
                           uint32_t* Length);

// The short name that goes with a link, which may be null.
NTSTATUS NtfsQueryAlternateNameInfo(IRP_CONTEXT* IrpContext, const LCB* Lcb, FILE_NAME_INFORMATION* Buffer,
                                    uint32_t* Length);

// Every data stream, with the sizes in its attribute record.
NTSTATUS NtfsQueryStreamInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_STREAM_INFORMATION* Buffer, uint32_t* Length);

// The file's short name, or null. It stays mapped by Context.
const FILE_NAME* NtfsFindShortFileName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context);
