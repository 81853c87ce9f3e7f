// Restart's undo pass, and a restart that is itself interrupted.
#include <fmt/core.h>

#include "logtest.h"

namespace orvane {
namespace {

// Crash() leaves a disk whose log holds an unfinished transaction and returns the description
// taken before the changes. ExpectRecovered() then mounts that disk and demands the same
// description again.
class LogUndo : public LogTest {
protected:
    // How much is on the disk at the cut: the forced log alone, the changed pages as well, or also
    // a checkpoint that lists the open transaction.
    enum Moment { PagesCached, PagesWritten, AfterCheckpoint };

    // Each name takes more than 180 bytes in UTF-16, so 60 of them come to over 10 KB and spread
    // across several small index buffers.
    static std::u16string Name(int Number) { return Numbered(u"\\d\\" + std::u16string(90, u'n'), Number); }

    void Populate() {
        Volume.CreateDirectory(u"\\d");
        for (int Number = 0; Number < 60; ++Number) Volume.Create(Name(Number));
        for (int Number = 30; Number < 60; ++Number) Volume.Remove(Name(Number));  // leaves room to grow into
        Volume.WriteFile(Name(0), Noise(150 * KB));
        Volume.Open(Name(1)).SetEas(PackEas({{"LABEL", "short"}}));
        Dismount();
    }

    // Splits and empties index buffers, and grows and shrinks resident and non-resident values.
    void Change() {
        // These are names that Populate() created and removed again.
        for (int Number = 30; Number < 50; ++Number) Volume.Create(Name(Number));
        Volume.Open(Name(1)).SetEas(PackEas({{"LABEL", Noise(150)}}));
        Volume.Open(Name(2)).SetSize(90 * KB);
        Volume.Open(Name(3)).Rename(u"\\moved");
        Volume.Open(Name(4)).Link(u"\\linked");
        Volume.Open(Name(0)).SetSize(70 * KB);
        for (int Number = 8; Number < 25; ++Number) Volume.Remove(Name(Number));
        // What the workers log must be there before RecordsAfter() reads the log.
        SystemWaitForWorkers();
    }

    // Sums up the volume as text that can be compared: free clusters, the names and sizes in both
    // directories, and the label of file 1. That file must exist and have an attribute, or at(0)
    // throws.
    std::string Describe() {
        std::string Text = fmt::format("{} free\n", Volume.Space().AvailableAllocationUnits);
        for (const std::u16string Directory : {u"\\", u"\\d"})
            for (const DirectoryEntry& Entry : Volume.List(Directory))
                Text += fmt::format("{} {}\n", ToUtf8(Entry.Name), Entry.Size);
        return Text + UnpackEas(Volume.Open(Name(1)).Eas()).at(0).Value;
    }

    // Makes the changes, then logs their undo sides once more as one transaction that never commits.
    void CutInTheMiddleOfATransaction(Moment When) {
        // Both are opened before Start is read, so anything their opening logs stays out of the
        // copied range. They remain open until after the power cut.
        const File Root = Volume.Open(u"\\", {.Access = GENERIC_READ}), Directory = Volume.Open(u"\\d");
        const LSN Start = LogState().LastLsn;
        Change();
        // Runs before the copies are appended, so the pages go out with the changes in them while
        // the undo records are still to come.
        if (When != PagesCached) CcRunLazyWriter();

        // Each copy points back to the one before it, and 0 ends the chain. Three copies A, B and
        // C link as C to B to A to 0, so undo starts at Chain and takes the newest change back
        // first.
        LSN Chain = 0;
        for (Logged Record : RecordsAfter(Start)) {
            // NoAction and CompensationLogRecord are the two lowest codes, so this passes over
            // records that have nothing to undo.
            if (Record.Header.UndoOperation <= CompensationLogRecord) continue;
            // The change itself is already in the log, under the request that made it. The copy
            // adds only the way back.
            Record.Header.RedoOperation = NoAction;
            // The first entry of a restart table lies right behind its header, and an entry's
            // offset is its id. With one id for every copy, restart sees a single transaction.
            Record.TransactionId = sizeof(RESTART_TABLE);
            Record.UndoNextLsn = Chain;
            Chain = Append(Record);
        }
        When == AfterCheckpoint ? CheckpointWithOpenTransaction(Start, Chain) : ForceLog();
        CutPower();
    }

    // Restart then knows the transaction from the dump alone, and its pages from its records alone.
    void CheckpointWithOpenTransaction(LSN First, LSN Last) {
        // Enters the transaction by hand, because the appended records went straight to the log
        // and left no entry in the driver's table. First is its oldest LSN; Last serves both as
        // its latest record and as the next one to undo.
        RESTART_TABLE_HOLDER* Table = &Vcb()->TransactionTable;
        const CRITICAL_REGION Region;
        {
            // The inner scope ends before time advances, so the table is not locked while the
            // checkpoint is taken.
            const RESTART_TABLE_LOCK Lock(Table);
            *static_cast<TRANSACTION_ENTRY*>(NtfsAllocateRestartTableIndex(Table, sizeof(RESTART_TABLE))) = {
                RESTART_ENTRY_ALLOCATED, TRANSACTION_STATE_ACTIVE, {}, First, Last, Last};
        }
        Advance(CheckpointInterval);
        // Shows that a checkpoint was really written, and that it lies behind the transaction's
        // last record.
        EXPECT_GT(Vcb()->LastRestartAreaLsn, Last);
        const RESTART_TABLE_LOCK Lock(Table);
        // Frees only the entry in memory, which no request stands behind. The copy in the
        // checkpoint keeps it.
        NtfsFreeRestartTableIndex(Table, sizeof(RESTART_TABLE));
    }

    // Leaves a crashed disk in the drive, and returns what recovery must make of it.
    std::string Crash(FormatOptions Format = {}, Moment When = PagesCached) {
        Format.LogSize = 4 * MB;
        Reformat({.Format = Format});
        Populate();
        const std::string Before = Describe();
        CutInTheMiddleOfATransaction(When);
        return Before;
    }

    // Describe() has to come first: it mounts the volume and so runs recovery, and Judge() then
    // looks at the outcome.
    void ExpectRecovered(const std::string& Before) {
        EXPECT_EQ(Describe(), Before);
        EXPECT_EQ(Judge(), std::vector<std::string>{});
    }
};

TEST_F(LogUndo, TakesBackAnOpenTransactionOnEveryGeometry) {
    const FormatOptions Formats[] = {{},
                                     {.ClusterSize = 512, .IndexBufferSize = 2048},
                                     {.ClusterSize = 64 * KB, .FileRecordSize = 4096},
                                     {.ClusterSize = 512, .IndexBufferSize = 8 * KB},
                                     {.ClusterSize = 32 * KB, .IndexBufferSize = 8 * KB},
                                     {.ClusterSize = 8 * KB, .IndexBufferSize = 16 * KB}};
    for (const FormatOptions& Format : Formats) {
        for (const Moment When : {PagesCached, PagesWritten, AfterCheckpoint}) {
            SCOPED_TRACE(testing::Message() << &Format - Formats << " " << When);
            ExpectRecovered(Crash(Format, When));
        }
    }
}

// NoAction is the counterexample: it settles nothing, so the chain is undone and the old time
// returns. After the other marks the new time must stay.
TEST_F(LogUndo, SparesWhatTheLogMarksAsSettled) {
    for (const auto Mark : {NoAction, MarkTransactionPrepared, MarkTransactionCommitted, EndNestedAction}) {
        SCOPED_TRACE(Mark);
        Reformat({});
        Volume.Create(u"\\f");
        const LSN Start = LogState().LastLsn;
        Volume.Open(u"\\f").SetBasic({.LastWriteTime = 12345});
        SystemWaitForWorkers();

        LSN Chain = 0;
        for (Logged Record : RecordsAfter(Start)) {
            if (Record.Header.UndoOperation <= CompensationLogRecord) continue;
            // The copies keep the id they were logged with, while the mark below uses the default
            // one. The two must agree for the mark to belong to the same transaction.
            Record.UndoNextLsn = Chain;
            Chain = Append(Record);
        }
        // EndNestedAction works through its link: 0 leads undo past the whole chain. The other
        // marks keep the link, so only their operation can spare the change.
        Append({.Header = {.RedoOperation = Mark}, .UndoNextLsn = Mark == EndNestedAction ? 0 : Chain});
        ForceLog();
        CutPower();
        EXPECT_EQ(Volume.Open(u"\\f").Basic().LastWriteTime == 12345, Mark != NoAction);
    }
}

TEST_F(LogUndo, AFailedRequestLogsItsCompensationsAndCommits) {
    Populate();
    const std::string Before = Describe();
    const LSN Start = LogState().LastLsn;
    EXPECT_STATUS(Volume.Create(Name(99), {.AllocationSize = 2 * Shape.DiskSize}), STATUS_DISK_FULL);

    // Works as a stack. If a request logs changes A and B, its compensations must come as B and
    // then A, each with a redo operation equal to the undo operation on top. DiscardTransaction
    // ends a transaction, and whatever is left on the stack then stands.
    std::vector<NTFS_LOG_OPERATION> ToUndo;
    const std::vector<Logged> Records = RecordsAfter(Start);
    int Undone = 0;
    for (const Logged& Record : Records) {
        const NTFS_LOG_RECORD_HEADER& Header = Record.Header;
        if (Header.UndoOperation > CompensationLogRecord) {
            ToUndo.push_back(Header.UndoOperation);
        } else if (Header.RedoOperation == DiscardTransaction) {
            ToUndo.clear();
        } else if (Header.UndoOperation == CompensationLogRecord) {
            ASSERT_FALSE(ToUndo.empty());
            EXPECT_EQ(Header.RedoOperation, ToUndo.back());
            ToUndo.pop_back();
            ++Undone;
        }
    }
    // Without this the test would also pass if the request had failed before it changed anything.
    EXPECT_GT(Undone, 0);
    EXPECT_EQ(Records.back().Header.RedoOperation, DiscardTransaction);
    EXPECT_EQ(Describe(), Before);

    ForceLog();
    CutPower();
    // After the cut the same state has to come out of the log, with the changes and their
    // compensations both replayed.
    EXPECT_EQ(Describe(), Before);
}

TEST_F(LogUndo, ResumesWhereAnInterruptedRestartStopped) {
    const std::string Before = Crash();
    // Cloned before the mount below, so it holds the crashed state without any of recovery's
    // writes.
    const auto Progress = Disk->Clone();
    Faults->StartRecording();
    Vcb();
    const auto Writes = Faults->StopRecording();

    // Progress gathers the recorded writes one at a time, and a copy of it is recovered after
    // each. The third round thus starts from a restart that stopped after three writes. Recovering
    // a copy keeps the later writes out of Progress.
    for (const auto& Write : Writes) {
        SCOPED_TRACE(&Write - Writes.data());
        Progress->Write(Write.Offset, Write.Bytes);
        Insert(Progress->Clone());
        ExpectRecovered(Before);
    }
}

// Whatever stops the first mount, the log must still be there for the second.
TEST_F(LogUndo, KeepsTheLogThroughAMountThatFailsForATransientReason) {
    const std::string Before = Crash();
    const auto Crashed = Disk->Clone();
    const struct {
        const char* What;
        uint64_t Stride;
        std::function<void(uint64_t)> Arm;
    } Failures[] = {
        {"read", 5, [&](uint64_t Nth) { Faults->FailTransfer(Nth, FaultDisk::Reads); }},
        {"write", 5, [&](uint64_t Nth) { Faults->FailTransfer(Nth, FaultDisk::Writes); }},
        {"pool", 11, [&](uint64_t Nth) { SystemFailAllocation(Nth); }},
    };
    for (const auto& [What, Stride, Arm] : Failures) {
        int Refused = 0;
        // Has no upper limit: Nth goes 1, 6, 11 for transfers and 1, 12, 23 for allocations, until
        // the mount finishes before the failure strikes.
        for (uint64_t Nth = 1;; Nth += Stride) {
            SCOPED_TRACE(testing::Message() << What << " " << Nth);
            Insert(Crashed->Clone());
            const uint64_t Earlier = SystemInjectedAllocationFailures();
            Arm(Nth);
            Refused += !NT_SUCCESS(Volume.TryOpen(u"\\"));
            // Both kinds of failure are disarmed before the next attempt, which has to succeed.
            SystemFailAllocation(0);
            Faults->ClearFailures();
            // The allocation counter keeps running from round to round, so it is compared with its
            // earlier value.
            const bool Struck = Faults->Count().Failed != 0 || SystemInjectedAllocationFailures() != Earlier;
            // A refused mount may leave these reports; they are expected here and are taken out
            // before the verdict.
            Take(DIAGNOSTIC_KIND::ErrorLog);
            Take(DIAGNOSTIC_KIND::HardError);
            ExpectRecovered(Before);
            if (!Struck || HasFailure()) break;
        }
        // At least one failure must have stopped a mount, or the loop has shown nothing about a
        // second one.
        EXPECT_GT(Refused, 0) << What;
    }
}

}  // namespace
}  // namespace orvane
