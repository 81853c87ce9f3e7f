// Whole-structure checks of what comes from the disk or the log. A check never raises and never reads outside the
// structure: at the first violation it asserts, marks the volume dirty and returns false, and its caller decides.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/filerecord.h"
#include "ondisk/layout/index.h"

struct NTFS_LOG_RECORD_HEADER;
struct RESTART_TABLE;

// A record in use, with all its attributes.
bool NtfsCheckFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_RECORD_HEADER* FileRecord);
bool NtfsCheckAttributeRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_RECORD_HEADER* FileRecord,
                              const ATTRIBUTE_RECORD_HEADER* Attribute);

bool NtfsCheckIndexRoot(IRP_CONTEXT* IrpContext, VCB* Vcb, const INDEX_ROOT* IndexRoot, uint32_t ValueLength);
bool NtfsCheckIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_BUFFER* IndexBuffer);
bool NtfsCheckIndexHeader(IRP_CONTEXT* IrpContext, const INDEX_HEADER* IndexHeader, uint32_t BytesAvailable);

bool NtfsCheckLogRecord(IRP_CONTEXT* IrpContext, const NTFS_LOG_RECORD_HEADER* LogRecord, uint32_t LogRecordLength,
                        uint32_t TransactionId);

// Asserts, but leaves marking the volume to the caller.
bool NtfsCheckRestartTable(const RESTART_TABLE* RestartTable, uint32_t TableLength);

// Whether the root's two statements of its buffer size agree. Reports nothing.
bool NtfsIsIndexBufferSizeValid(const VCB* Vcb, const INDEX_ROOT* IndexRoot);
