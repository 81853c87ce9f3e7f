// A fixture that can read the mounted volume's log, add records of its own to it, and find it on the disk.
#pragma once

#include "core/records.h"
#include "core/switches.h"
#include "lfs/layout.h"
#include "logging/records.h"
#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {

template <class T>
std::string BytesOf(const T& Value) {
    return {reinterpret_cast<const char*>(&Value), sizeof(Value)};
}

// One of the file system's records, taken apart. Its header's lengths and offsets are made anew when it is packed.
struct Logged {
    NTFS_LOG_RECORD_HEADER Header{};
    std::vector<LCN> Lcns;
    std::string Redo, Undo;
    uint32_t TransactionId = sizeof(RESTART_TABLE);
    LSN UndoNextLsn = 0;

    // The same target with another change, which has no undo.
    Logged Doing(NTFS_LOG_OPERATION Operation, std::string Data) const;
    std::string Pack() const;
};

class LogTest : public VolumeTest {
protected:
    static constexpr int64_t CheckpointInterval = 5 * TICKS_PER_SECOND;

    ~LogTest() override { NtfsPackNewLogs = false; }

    // Mounts the volume if need be.
    VCB* Vcb();
    LOG_FILE_INFORMATION LogState();
    // Leaves all metadata in the cache.
    void ForceLog();

    std::vector<Logged> RecordsAfter(LSN Lsn);
    LSN Append(const Logged& Record) { return Append(Record.Pack(), Record.TransactionId, Record.UndoNextLsn); }
    LSN Append(std::string_view Data, uint32_t TransactionId, LSN UndoNextLsn);
    void WriteRestartArea(RESTART_AREA Area);
    // Takes up the free space with records that change nothing, so that only a clean checkpoint still fits.
    void FillLog();

    // Where the log starts on the disk. It must have been mounted once.
    int64_t LogOffset() const;
    checker::Verdict DismountAndCheck();
};

}  // namespace orvane
