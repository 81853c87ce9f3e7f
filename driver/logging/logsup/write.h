// Logging one change. Every change to a metadata page goes: pin the page, log it, store the LSN, change the page.
//
//     FileRecord->Lsn = NtfsWriteLogRecord(
//         IrpContext, Vcb->MftScb,
//         {.Bcb = Bcb, .StreamOffset = MftOffset, .StructureSize = RecordSize, .RecordOffset = Offset},
//         {InsertAttribute, Attribute, Attribute->RecordLength}, {RemoveAttribute});
#pragma once

#include "core/forward.h"
#include "logging/records.h"

struct BCB;

// Where a change lands. All zero for a record that touches no page.
struct LOG_TARGET {
    BCB* Bcb = nullptr;          // the pinned page, which is set dirty with the record's LSN
    int64_t StreamOffset = 0;    // of the file record, index buffer or page in its stream
    uint32_t StructureSize = 0;  // its size in bytes
    uint32_t RecordOffset = 0;   // of the attribute in the file record, or of the change in a non-resident page
    uint32_t InnerOffset = 0;    // within that attribute, or of the entry from the start of an index buffer
};

// One direction of a change. Null data with a length stands for zeros. When redo and undo give the same address the
// bytes are logged once.
struct LOG_ACTION {
    constexpr LOG_ACTION(NTFS_LOG_OPERATION Code = NoAction, const void* Bytes = nullptr, size_t ByteCount = 0)
        : Operation(Code), Data(Bytes), Length(static_cast<uint32_t>(ByteCount)) {}

    NTFS_LOG_OPERATION Operation;
    const void* Data;  // for CompensationLogRecord, the undo-next LSN; no undo data is logged then
    uint32_t Length;
};

// Writes a record in the request's transaction, opening the transaction and the stream's open attribute entry on
// first use, and reserves the log space to undo it. Returns its LSN, or 0 when the volume has no open log. The caller
// holds the stream's resources. Raises STATUS_LOG_FILE_FULL to ask for a checkpoint.
LSN NtfsWriteLogRecord(IRP_CONTEXT* IrpContext, SCB* Scb, const LOG_TARGET& Target, const LOG_ACTION& Redo,
                       const LOG_ACTION& Undo);

// Fills one LCN for each cluster. With MustBeAllocated the mapping is loaded as needed and a hole is corruption;
// without, nothing is loaded and holes and unloaded ranges give 0.
void NtfsLookupLcnsForLog(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, uint32_t ClusterCount, bool MustBeAllocated,
                          LCN* Lcns);
