/*
 * Gives tests a hold on a mounted volume's log: its state, its records, its restart area and its
 * place on the disk. The functions that call the log service get their handle through Vcb(), which
 * mounts the volume first if it has to, and they make those calls inside a critical region.
 * RecordsAfter() turns raw records into Logged values, which a test can change and pass to
 * Append(), where Pack() turns them back into bytes. LogOffset() goes past the file system and
 * scans the disk itself.
 */
#include "logtest.h"

namespace orvane {

// Only the header, the clusters and the new redo data go into the result. Undo, TransactionId and
// UndoNextLsn take their defaults, so it is not linked into this record's undo chain.
Logged Logged::Doing(NTFS_LOG_OPERATION Operation, std::string Data) const {
    Logged Other{Header, Lcns, std::move(Data)};
    Other.Header.RedoOperation = Operation;
    Other.Header.UndoOperation = NoAction;
    return Other;
}

// The redo data follows the cluster array, and the undo data follows the redo data rounded up to
// LFS_ALIGNMENT. With an alignment of 8, 5 bytes of redo data at offset 48 would put the undo data
// at 56. Sizes and offsets must fit in 16 bits.
std::string Logged::Pack() const {
    NTFS_LOG_RECORD_HEADER Head = Header;
    Head.LcnCount = static_cast<uint16_t>(Lcns.size());
    Head.RedoDataOffset = static_cast<uint16_t>(NtfsLogRecordHeaderLength(Head.LcnCount));
    Head.RedoLength = static_cast<uint16_t>(Redo.size());
    Head.UndoDataOffset = static_cast<uint16_t>(Head.RedoDataOffset + AlignUp(Redo.size(), LFS_ALIGNMENT));
    Head.UndoLength = static_cast<uint16_t>(Undo.size());

    // The header is cut off where its own array begins, since the real clusters take that place.
    std::string Bytes = BytesOf(Head).substr(0, offsetof(NTFS_LOG_RECORD_HEADER, Lcns));
    for (const LCN Lcn : Lcns) Bytes += BytesOf(Lcn);
    // Growing the string fills the gap with zeros, so the data lands at the offset that the header
    // names.
    Bytes.resize(Head.RedoDataOffset);
    Bytes += Redo;
    Bytes.resize(Head.UndoDataOffset);
    return Bytes + Undo;
}

VCB* LogTest::Vcb() {
    if (!Volume.IsMounted()) Volume.Exists(u"\\");
    return &NtfsVolumeDevice(Volume.Device()->Vpb->DeviceObject)->Vcb;
}

LOG_FILE_INFORMATION LogTest::LogState() {
    const LFS_LOG_HANDLE Log = Vcb()->LogHandle;
    const CRITICAL_REGION Region;
    LOG_FILE_INFORMATION State{};
    uint32_t Length = sizeof(State);
    LfsQueryLogFileInformation(Log, &State, &Length);
    return State;
}

void LogTest::ForceLog() {
    const LFS_LOG_HANDLE Log = Vcb()->LogHandle;
    // Workers may still be logging; their records have to be in before the flush.
    SystemWaitForWorkers();
    const CRITICAL_REGION Region;
    LfsFlushToLsn(Log, LFS_LARGEST_LSN);
}

std::vector<Logged> LogTest::RecordsAfter(LSN Lsn) {
    const LFS_LOG_HANDLE Log = Vcb()->LogHandle;
    const CRITICAL_REGION Region;
    std::vector<Logged> Records;
    LFS_QUERY_CONTEXT* Query;
    LFS_RECORD Record;
    // This call delivers the record at Lsn itself, which is not kept: the loop begins with the one
    // after it. Lsn must therefore name an existing record.
    LfsReadLogRecord(Log, Lsn, LfsContextForward, &Query, &Record);
    while (LfsReadNextLogRecord(Log, Query, &Record)) {
        const auto* Head = static_cast<const NTFS_LOG_RECORD_HEADER*>(Record.Data);
        const bool HasUndo = Head->UndoOperation != CompensationLogRecord;
        Records.push_back({*Head,
                           {Head->LcnArray(), Head->LcnArray() + Head->LcnCount},
                           {Add2Ptr<char>(Head, Head->RedoDataOffset), Head->RedoLength},
                           {Add2Ptr<char>(Head, Head->UndoDataOffset), HasUndo ? Head->UndoLength : size_t{0}},
                           Record.TransactionId,
                           Record.UndoNextLsn});
    }
    LfsTerminateLogQuery(Log, Query);
    return Records;
}

LSN LogTest::Append(std::string_view Data, uint32_t TransactionId, LSN UndoNextLsn) {
    const LFS_LOG_HANDLE Log = Vcb()->LogHandle;
    const CRITICAL_REGION Region;
    const LFS_WRITE_ENTRY Pieces[] = {{Data.data(), static_cast<uint32_t>(Data.size())}};
    LSN Lsn;
    LfsWriteLogRecord(Log, Pieces, LFS_RECORD_KIND_CLIENT, TransactionId, UndoNextLsn, 0, 0, &Lsn);
    return Lsn;
}

void LogTest::FillLog() {
    SystemWaitForWorkers();
    while (TryStatus([&] { Append({}); }, HandleExpected) == STATUS_SUCCESS) {
    }
}

void LogTest::WriteRestartArea(RESTART_AREA Area) {
    // The caller's value is replaced, so the checkpoint starts at the last record logged so far.
    Area.StartOfCheckpoint = LogState().LastLsn;
    const CRITICAL_REGION Region;
    LSN Lsn = 0;
    LfsWriteRestartArea(Vcb()->LogHandle, sizeof(Area), &Area, &Lsn);
}

int64_t LogTest::LogOffset() const {
    for (int64_t Offset = 0; Offset < Disk->Size(); Offset += SEQUENCE_NUMBER_STRIDE) {
        uint8_t Signature[4];
        Disk->Read(Offset, Signature);
        if (ReadUnaligned<uint32_t>(Signature) == LFS_RESTART_PAGE_SIGNATURE) return Offset;
    }
    throw std::logic_error("the disk has no restart page");
}

checker::Verdict LogTest::DismountAndCheck() {
    Dismount();
    return checker::Check(ImageOf(*Disk));
}

}  // namespace orvane
