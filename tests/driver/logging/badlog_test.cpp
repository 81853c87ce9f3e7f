// A log is untrusted input: damaged restart pages, records and table dumps.
#include "logtest.h"
#include "ondisk/layout/attribute.h"

namespace orvane {
namespace {

// Table entries are named by their byte offset from the start of the table, so the first one comes
// right after the header.
constexpr uint16_t FirstIndex = sizeof(RESTART_TABLE);
// This lies on an entry boundary but 500 entries further on, where the one-entry tables built here
// hold nothing. A case that uses it is therefore refused for the missing entry and not for its
// alignment.
constexpr uint16_t UnusedAttribute = FirstIndex + 500 * sizeof(OPEN_ATTRIBUTE_ENTRY);

// Builds the dump of a table with a single allocated entry. EntrySize is both what the header
// declares and the room the entry gets, so a table with too small an entry is still consistent in
// itself.
template <class ENTRY>
std::string TableOf(ENTRY Entry, uint16_t EntrySize = sizeof(ENTRY)) {
    Entry.FreeLink = RESTART_ENTRY_ALLOCATED;
    std::string Bytes = BytesOf(RESTART_TABLE{EntrySize, 1, 1}) + BytesOf(Entry);
    // This cuts the entry when EntrySize is smaller than ENTRY and pads it with zeros when it is
    // larger. With a size of 8, just the first 8 bytes of the entry remain.
    Bytes.resize(sizeof(RESTART_TABLE) + EntrySize);
    return Bytes;
}

// Each test takes the same path: Prepare makes a volume with a known log, a case appends something
// bad to that log, and a power cut followed by a mount makes recovery read it.
class BadLog : public LogTest {
protected:
    // Spoil runs after Prepare. The lists of cases can be built before there is a volume, because
    // their lambdas look up Records when they are called.
    struct Case {
        const char* What;
        std::function<void()> Spoil;
    };

    // A fresh volume whose log has a record of each common kind.
    void Prepare(uint32_t ClusterSize = 4096) {
        Insert(BlankDisk({.Format = {.ClusterSize = ClusterSize, .LogSize = SmallestLogSize}}));
        // Taken before the file is made, so that Records holds what the changes below logged and
        // nothing from the mount.
        const LSN Start = LogState().LastLsn;
        Volume.Create(u"\\f").SetSize(100 * KB);
        Volume.Open(u"\\f").SetBasic({.FileAttributes = FILE_ATTRIBUTE_HIDDEN});
        // Work still queued may log more, so it has to finish before the records are collected.
        SystemWaitForWorkers();
        Records = RecordsAfter(Start);
    }

    // Returns a copy, which a case may spoil while Records stays as it was. A kind that is missing
    // throws, so a case cannot pass without having tested anything.
    Logged Last(NTFS_LOG_OPERATION Operation) const {
        // The index is tested before it is decremented: three records are visited as 2, 1, 0, and
        // an empty list ends the loop at once, although the index is unsigned.
        for (size_t Index = Records.size(); Index-- != 0;)
            if (Records[Index].Header.RedoOperation == Operation) return Records[Index];
        throw std::logic_error("no such record");
    }

    // A harmless record for a case to spoil.
    Logged Repeated(NTFS_LOG_OPERATION Operation) const {
        // The redo data is what the log has already applied once, so a case that then spoils one
        // field is refused because of that field.
        return Last(Operation).Doing(Operation, Last(Operation).Redo);
    }

    void Change(Logged Record, const std::function<void(Logged&)>& Edit) {
        Edit(Record);
        Append(Record);
    }

    // The returned LSN goes into a restart area, which is how recovery finds the dump.
    LSN Dump(NTFS_LOG_OPERATION Operation, std::string Data) { return Append(Logged{}.Doing(Operation, Data)); }

    // Names refer to entries of the open attribute table, so a sound table with one entry at
    // FirstIndex is dumped along with them. That leaves the names as the one thing wrong.
    void DumpNames(std::string Names) {
        WriteRestartArea({.OpenAttributeTableLsn = Dump(SaveOpenAttributeTable, TableOf(OPEN_ATTRIBUTE_ENTRY{})),
                          .AttributeNamesLsn = Dump(SaveAttributeNames, Names)});
    }

    // The log is forced first, or the cut would lose the appended record along with everything
    // else that is not yet on the disk. Opening the file then mounts the volume, and the status
    // tells how recovery went.
    NTSTATUS MountAfterCut() {
        ForceLog();
        CutPower();
        return Volume.TryOpen(u"\\f");
    }

    std::vector<Logged> Records;
};

// The counterpart of the tests below: the same way of appending records, without the damage, must
// let the volume mount.
TEST_F(BadLog, RecordsThatAreMerelyRepeatedDoNoHarm) {
    Prepare();
    for (const auto Operation : {UpdateResidentValue, SetAttributeSizes, SetBitmapBits, UpdateIndexBufferFileNameInfo})
        Change(Last(Operation), [](Logged& Record) { Record.Header.UndoOperation = NoAction, Record.UndoNextLsn = 0; });
    EXPECT_STATUS(MountAfterCut(), STATUS_SUCCESS);
}

TEST_F(BadLog, AMalformedRecordOrDumpFailsTheMountAndMarksTheVolume) {
    Allow.Damage = Allow.Assertions = true;
    const Case Cases[] = {
        {"too short", [&] { Append("8 bytes.", FirstIndex, 0); }},
        {"data past the end", [&] { Append(Repeated(SetBitmapBits).Pack().substr(0, 40), FirstIndex, 0); }},
        {"huge transaction", [&] { Append({.TransactionId = FirstIndex + 40 * 2000}); }},
        {"too many clusters", [&] { Change(Repeated(SetBitmapBits), [](Logged& R) { R.Lcns.resize(2, R.Lcns[0]); }); }},
        {"cluster off the disk", [&] { Change(Repeated(SetBitmapBits), [](Logged& R) { R.Lcns[0] = 1 << 30; }); }},
        {"negative VCN", [&] { Change(Repeated(SetBitmapBits), [](Logged& R) { R.Header.FirstVcn = -1; }); }},
        {"redo of no stream",
         [&] { Change(Repeated(SetBitmapBits), [](Logged& R) { R.Header.TargetAttribute = UnusedAttribute; }); }},
        {"undo of no stream",
         [&] { Append({.Header = {.UndoOperation = ClearBitmapBits, .TargetAttribute = UnusedAttribute}}); }},
        {"undo chain that loops",
         [&] {
             ForceLog();  // so that both records lie in one page
             const LSN Previous = Append({});
             // LSNs count in units of LFS_ALIGNMENT, and an empty record is just its two headers.
             // If those took 80 bytes in units of 8, the next record would be 10 further on.
             const LSN Own = Previous + (sizeof(LFS_RECORD_PREFIX) + sizeof(NTFS_LOG_RECORD_HEADER)) / LFS_ALIGNMENT;
             // The record has to name itself before its LSN is known. The comparison proves that
             // the guess was right and that the chain really loops.
             EXPECT_EQ(Append({.UndoNextLsn = Own}), Own);
         }},
        {"undo chain into a page header", [&] { Append({.UndoNextLsn = AlignDown(LogState().LastLsn, 512)}); }},
        {"undo chain to the end of a page", [&] { Append({.UndoNextLsn = AlignDown(LogState().LastLsn, 512) - 1}); }},
        {"short attribute", [&] { Change(Repeated(RegisterOpenAttribute), [](Logged& R) { R.Redo.resize(8); }); }},
        {"misaligned attribute",
         [&] { Change(Repeated(RegisterOpenAttribute), [](Logged& R) { R.Header.TargetAttribute += 4; }); }},
        {"small transaction entries",
         [&] {
             WriteRestartArea({.TransactionTableLsn = Dump(SaveTransactionTable, TableOf(TRANSACTION_ENTRY{}, 8))});
         }},
        {"small attribute entries",
         [&] {
             const std::string Table = TableOf(OPEN_ATTRIBUTE_ENTRY{}, 8);
             WriteRestartArea({.OpenAttributeTableLsn = Dump(SaveOpenAttributeTable, Table)});
         }},
        {"dirty page beyond its entry",
         [&] {
             struct Page {
                 uint32_t FreeLink, TargetAttribute, TransferLength, LcnCount;
             };
             // The entry has room for one cluster number but claims two, so the second would be
             // read from beyond it.
             const std::string Table = TableOf(Page{.LcnCount = 2}, NtfsDirtyPageEntrySize(1));
             WriteRestartArea({.DirtyPageTableLsn = Dump(SaveDirtyPageTable, Table)});
         }},
        {"name of no attribute",
         [&] {
             DumpNames(BytesOf(ATTRIBUTE_NAME_ENTRY{UnusedAttribute, 2}) + std::string(12, 0));
         }},
        {"name past its list",
         [&] {
             // The entry claims a name of 200, and no name bytes follow it at all.
             DumpNames(BytesOf(ATTRIBUTE_NAME_ENTRY{FirstIndex, 200}));
         }},
        {"names without an end",
         [&] {
             // The attribute does exist this time, but four zero bytes follow the entry instead of
             // the twelve above, so the list runs out before its end.
             DumpNames(BytesOf(ATTRIBUTE_NAME_ENTRY{FirstIndex, 2}) + std::string(4, 0));
         }},
    };
    for (const auto& [What, Spoil] : Cases) {
        SCOPED_TRACE(What);
        // A volume that has failed to mount is of no use to the next case, so each one gets its
        // own.
        Prepare();
        Spoil();
        EXPECT_STATUS(MountAfterCut(), STATUS_DISK_CORRUPT_ERROR);
        // The mount failed, so the mark is looked for in the disk's image and not by way of a
        // dismount.
        EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
    }
}

// Unlike the malformed records above, these pass as records and fail when their action meets its
// target. Recovery skips the action, so the mount succeeds, and what remains is a dirty mark on an
// otherwise consistent volume.
TEST_F(BadLog, AnActionThatDoesNotFitChangesNothingAndMarksTheVolume) {
    Allow.Dirty = Allow.Assertions = true;
    // Takes the place of the last Target record and puts another action there. Giving
    // SetAttributeSizes as Target and UpdateResidentValue as Operation, for example, aims a change
    // of a resident value at a non-resident attribute.
    const auto Do = [&](NTFS_LOG_OPERATION Target, NTFS_LOG_OPERATION Operation, std::string Data,
                        std::optional<uint16_t> InnerOffset = {}) {
        Change(Last(Target).Doing(Operation, Data),
               [&](Logged& Record) { Record.Header.InnerOffset = InnerOffset.value_or(Record.Header.InnerOffset); });
    };
    const auto Junk = [](size_t Length) { return std::string(Length, '\x7F'); };
    const Case Cases[] = {
        {"attribute longer than the data says",
         [&] {
             Logged Record = Last(UpdateResidentValue).Doing(InsertAttribute, Junk(24));
             // The redo data is 24 bytes long while the length inside it says 1024, so a copy that
             // believed the header would read past the data.
             WriteUnaligned<uint32_t>(&Record.Redo[offsetof(ATTRIBUTE_RECORD_HEADER, RecordLength)], 1024);
             Record.Undo = Junk(1024);
             Append(Record);
         }},
        {"resize over the header", [&] { Do(UpdateResidentValue, UpdateResidentValue, Junk(8), 8); }},
        {"resize of a non-resident value", [&] { Do(SetAttributeSizes, UpdateResidentValue, Junk(8), 64); }},
        {"short sizes", [&] { Do(SetAttributeSizes, SetAttributeSizes, Junk(8)); }},
        {"total without a field", [&] { Do(SetAttributeSizes, SetAttributeSizes, Junk(32)); }},
        {"image beyond the record", [&] { Do(SetAttributeSizes, WriteFileRecordImage, Junk(2048)); }},
        {"short bit range", [&] { Do(SetBitmapBits, ClearBitmapBits, std::string(4, 0)); }},
        {"bits past the page",
         [&] {
             // A page of 4096 bytes holds 32768 bits, and this range is one longer.
             Do(SetBitmapBits, ClearBitmapBits, BytesOf(BITMAP_RANGE{0, 4096 * 8 + 1}));
         }},
        {"bits that wrap",
         [&] {
             // In 32 bits, MAXULONG + 9 wraps to 8, which a check of the sum alone would accept.
             Do(SetBitmapBits, ClearBitmapBits, BytesOf(BITMAP_RANGE{MAXULONG, 9}));
         }},
        {"bytes past the page",
         [&] {
             // 4090 + 16 is 4106, ten bytes past the end of a 4096-byte page.
             Change(Last(SetBitmapBits).Doing(UpdateNonresidentValue, Junk(16)),
                    [](Logged& Record) { Record.Header.RecordOffset = 4090; });
         }},
        {"short name information", [&] { Do(UpdateIndexBufferFileNameInfo, UpdateIndexBufferFileNameInfo, Junk(8)); }},
        {"short child block", [&] { Do(UpdateIndexBufferFileNameInfo, SetIndexBufferChildBlock, Junk(4)); }},
        {"entries past the buffer",
         [&] { Do(UpdateIndexBufferFileNameInfo, OverwriteIndexBufferEntries, Junk(4090)); }},
        {"between two entries", [&] { Do(UpdateIndexBufferFileNameInfo, RemoveIndexBufferEntry, "", 0x48); }},
    };
    for (const uint32_t ClusterSize : {4096, 16384}) {
        for (const auto& [What, Spoil] : Cases) {
            SCOPED_TRACE(testing::Message() << What << " " << ClusterSize);
            Prepare(ClusterSize);
            Spoil();
            EXPECT_STATUS(MountAfterCut(), STATUS_SUCCESS);
            const checker::Verdict Verdict = DismountAndCheck();
            EXPECT_TRUE(Verdict.Dirty);
            // Comparing with an empty list, and not just asking for emptiness, prints the findings
            // when there are some.
            EXPECT_EQ(Verdict.Findings, std::vector<std::string>{});
        }
    }
}

TEST_F(BadLog, RefusesAFreeListThatStartsOrEndsOffItsEntries) {
    // The two entries start at FirstIndex and Second. End is the first offset after them, so it is
    // aligned like an entry but is none.
    constexpr uint32_t Entry = sizeof(TRANSACTION_ENTRY), Second = FirstIndex + Entry, End = FirstIndex + 2 * Entry;
    const struct {
        uint32_t FirstFree, TailFree;
        NTSTATUS Outcome;
    } Cases[] = {
        {FirstIndex, Second, STATUS_SUCCESS},
        {0, 0, STATUS_SUCCESS},
        {End, Second, STATUS_DISK_CORRUPT_ERROR},
        {FirstIndex, End, STATUS_DISK_CORRUPT_ERROR},
        {FirstIndex + 8, Second, STATUS_DISK_CORRUPT_ERROR},
        {FirstIndex, Second + 8, STATUS_DISK_CORRUPT_ERROR},
    };
    Allow.Damage = true;
    for (const auto& [FirstFree, TailFree, Outcome] : Cases) {
        SCOPED_TRACE(testing::Message() << FirstFree << " " << TailFree);
        Prepare();
        // Two free entries, the first linked to the second.
        RESTART_TABLE Header{Entry, 2, 0};
        Header.FirstFree = FirstFree;
        Header.TailFree = TailFree;
        // The links between the entries are sound in each case, so the outcome depends on the two
        // ends in the header alone.
        const std::string Table = BytesOf(Header) + BytesOf(TRANSACTION_ENTRY{.FreeLink = Second}) +
                                  BytesOf(TRANSACTION_ENTRY{.FreeLink = 0});
        WriteRestartArea({.TransactionTableLsn = Dump(SaveTransactionTable, Table)});
        ForceLog();
        CutPower();
        EXPECT_STATUS(Volume.TryOpen(u"\\"), Outcome);
        // Assertions are not allowed for this test as a whole, so they are taken here and expected
        // exactly when the table is refused.
        EXPECT_EQ(Take(DIAGNOSTIC_KIND::Assertion).empty(), Outcome == STATUS_SUCCESS);
        EXPECT_EQ(DismountAndCheck().Dirty, Outcome != STATUS_SUCCESS);
    }
}

TEST_F(BadLog, RefusesRestartAreasOfAnImpossibleShape) {
    Allow.Damage = true;
    const struct {
        bool Packed;
        // Counted from the start of the restart area. An offset beyond LFS_RESTART_BLOCK reaches
        // into the client entry that follows it.
        size_t Field;
        // Just two bytes are overwritten, so in a wider field such as LogEndLsn the upper bytes
        // keep their value.
        uint16_t Value;
    } Cases[] = {
        {false, offsetof(LFS_RESTART_BLOCK, ClientCount), 26},
        {false, offsetof(LFS_RESTART_BLOCK, FirstActiveClient), 1},
        {false, offsetof(LFS_RESTART_BLOCK, SequenceBits), 64},
        {false, offsetof(LFS_RESTART_BLOCK, LogEndLsn), 0x5FF},
        {false, sizeof(LFS_RESTART_BLOCK) + offsetof(LFS_CLIENT_ENTRY, FollowingClient), 0},
        {true, offsetof(LFS_RESTART_BLOCK, RecordHeaderSize), 0},
        {true, offsetof(LFS_RESTART_BLOCK, PageDataOffset), 8},
        {true, offsetof(LFS_RESTART_BLOCK, PageDataOffset), 4096},
    };
    for (const auto& [Packed, Field, Value] : Cases) {
        SCOPED_TRACE(testing::Message() << Field << " " << Value);
        // Has to be set before Prepare, which creates the log that takes its format from it.
        NtfsPackNewLogs = Packed;
        Prepare();
        CutPower();
        // The area follows the page header and its update sequence array. Both restart pages get
        // the same damage, since an intact copy could stand in for a spoiled one.
        const int64_t Area = LogOffset() + LfsDataOffset(LFS_USA_OFFSET, LFS_PAGE_SIZE);
        for (const uint32_t Page : {0u, LFS_PAGE_SIZE})
            Disk->Write(Area + Page + Field, {reinterpret_cast<const uint8_t*>(&Value), sizeof(Value)});
        EXPECT_STATUS(Volume.TryOpen(u"\\"), STATUS_DISK_CORRUPT_ERROR);
    }
}

TEST_F(BadLog, ABadSectorInTheMiddleIsReported) {
    Allow.Dirty = true;
    Prepare();
    // After a lap the log is written several pages at a time, and so must expect gaps.
    while (LogState().LastLsn >> (64 - LfsSequenceBits(SmallestLogSize)) < 4) {
        // The file goes away when its handle closes at the end of the statement, so the log
        // advances without the volume filling up. The loop runs until the sequence number, the top
        // bits of the LSN, reaches 4.
        Volume.Create(u"\\g").SetDeletePending();
    }
    Advance(CheckpointInterval);

    Faults->StartRecording();
    // Two forced records, so that the page of the first has a later one behind it and is not
    // simply the end of the log.
    for (int Number = 0; Number < 2; ++Number) {
        Append({});
        ForceLog();
    }
    const int64_t Page = Faults->StopRecording().at(0).Offset;
    CutPower();
    // Reads fail from here on, after the page was written successfully, so recovery is the first
    // to notice.
    Faults->FailSectors(Page, LFS_PAGE_SIZE, FaultDisk::Reads);
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_SUCCESS);
    // The check reads the disk too, and must not trip over the same sectors.
    Faults->ClearFailures();
    EXPECT_TRUE(DismountAndCheck().Dirty);
}

}  // namespace
}  // namespace orvane
