// Reads and writes through the cache: sizes, gaps, failures, MDLs, fast I/O and mappings.
#include <thread>

#include "core/records.h"
#include "driver/io/transfer.h"

namespace orvane {
namespace {

using CachedIo = TransferTest;

// In the case {100, 5000} the file is 100 bytes of noise, 4900 zeros and the "x", so its size is
// 5001. Offset must not be less than Existing, or the count of zeros would be negative. The gap of
// the fourth case is 4,194,305 bytes, one more than 4 MB.
TEST_F(CachedIo, GapsReadAsZerosAndTheSizeIsExact) {
    const struct {
        int64_t Existing, Offset;
    } Cases[] = {{0, 600}, {100, 5000}, {4000, 70000}, {100, 4'194'405}, {0, 9 * MB}};
    for (const auto [Existing, Offset] : Cases) {
        SCOPED_TRACE(Offset);
        const std::string Expected = Noise(Existing) + Zeros(Offset - Existing) + "x";
        {
            const File Open = Volume.Create(u"\\f");
            Open.Write(0, Noise(Existing));
            Open.Write(Offset, "x");
            EXPECT_EQ(Open.Size(), Offset + 1);
        }
        // The handle is closed by now, and the remount makes the unbuffered read below show what
        // reached the disk.
        Dismount();
        EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Expected));
        Volume.Remove(u"\\f");
    }
}

TEST_F(CachedIo, AFewZerosFarOutOnlyGrowTheFile) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(MB, Zeros(8));
    EXPECT_EQ(Open.Size(), MB + 8);
    Faults->StartRecording();
    Open.Flush();
    const int64_t First = DiskOffset(Open, 0);
    // The zeros could be written out like other data, but the flush is expected to leave the first
    // cluster alone. The reads must still give zeros there.
    for (const auto& Write : Faults->StopRecording()) EXPECT_NE(Write.Offset, First);
    EXPECT_TRUE(Same(Open.ReadAll(), Zeros(MB + 8)));
}

TEST_F(CachedIo, ASmallFileStaysInItsRecordUntilItOutgrowsIt) {
    const std::string Data = Noise(3000);
    const File Open = Volume.Create(u"\\f");
    Open.Write(0, Data.substr(0, 100));
    Open.Append(Data.substr(100, 200));
    Open.Flush();
    // No extents means that the 300 bytes lie in the file record itself. The remaining 2700 bytes
    // then force the data out into clusters.
    EXPECT_TRUE(Open.Extents().empty());
    EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Data.substr(0, 300)));

    Open.Append(Data.substr(300));
    EXPECT_FALSE(Open.Extents().empty());
    EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Data));
}

TEST_F(CachedIo, AFailedWriteLeavesTheSize) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(0, Noise(4096));
    Open.SetSize(MB);
    const std::string Data = Noise(8192);
    {
        // The caller's buffer cannot be read while Bad lives, so the copy into the cache fails.
        // The scope ends before Data is used again for the writes that fail for lack of space.
        const INACCESSIBLE_RANGE Bad(Data.data(), Data.size());
        // The three offsets lie inside the file, across its end and at its end. The second would
        // reach 8092 bytes past MB, so the size must be put back if it was raised before the copy
        // failed.
        for (const int64_t Offset : {512 * KB, MB - 100, int64_t{FILE_WRITE_TO_END_OF_FILE}}) {
            EXPECT_STATUS(Open.Write(Offset, Data), STATUS_INVALID_USER_BUFFER);
            EXPECT_EQ(Open.Size(), MB);
        }
    }
    EXPECT_STATUS(Open.Write(100 * MB, Data), STATUS_DISK_FULL);
    // The write would end exactly at MAXLONGLONG, so the sum of offset and length does not
    // overflow, and the refusal must come from the lack of space.
    EXPECT_STATUS(Open.Write(MAXLONGLONG - 8192, Data), STATUS_DISK_FULL);
    // Also shows that the failed write at 512 KB left only zeros behind.
    EXPECT_TRUE(Same(Open.ReadAll(), Noise(4096) + Zeros(MB - 4096)));
}

TEST_F(CachedIo, TheFilePositionFollowsEachTransfer) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(FILE_USE_FILE_POINTER_POSITION, "abc");
    Open.Write(FILE_USE_FILE_POINTER_POSITION, "def");
    // A read at an explicit offset moves the position as well: it ends at 3, so the next read
    // starts with "def" and leaves the position at 6.
    EXPECT_EQ(Open.Read(1, 2), "bc");
    EXPECT_EQ(Open.Read(FILE_USE_FILE_POINTER_POSITION, 100), "def");
    EXPECT_EQ(Open.Query<FilePositionInformation>().CurrentByteOffset, 6);
    char Byte;
    EXPECT_STATUS(SysReadFile(Open.Handle(), {}, &Byte, 1, 6), STATUS_END_OF_FILE);
    // A read of no bytes succeeds even at 600, far past the end, whereas one byte at the end of
    // the file gives STATUS_END_OF_FILE.
    EXPECT_STATUS(SysReadFile(Open.Handle(), {}, &Byte, 0, 600), STATUS_SUCCESS);
    EXPECT_STATUS(Volume.Open(u"\\", {.Access = GENERIC_READ}).Read(0, 1), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(CachedIo, LocksApplyWhereAnAppendLands) {
    const File Owner = Volume.Create(u"\\f");
    Owner.Write(0, Noise(5000));
    const File Other = Volume.Open(u"\\f");
    Other.Read(0, 1);
    // The lock covers bytes 4990 to 5089 and so reaches past the end of the file at 5000. The read
    // of 4980 to 4999 overlaps it, and an append lands on byte 5000 inside it. The lock's owner
    // may append there, which makes the size 5001.
    ASSERT_STATUS(SysLockFile(Owner.Handle(), {}, 4990, 100, 0, true, true), STATUS_SUCCESS);
    EXPECT_STATUS(Other.Read(4980, 20), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_STATUS(Other.Append("x"), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_STATUS(Other.Write(0, "x"), STATUS_SUCCESS);
    EXPECT_STATUS(Owner.Append("x"), STATUS_SUCCESS);
    EXPECT_EQ(Other.Size(), 5001);
}

TEST_F(CachedIo, AnAsynchronousMissIsPosted) {
    const std::string Data = Noise(64 * KB);
    Store(u"\\f", Data);
    const File Open = Volume.Open(u"\\f", {.Asynchronous = true});
    // The buffer belongs to the request until Wait returns, so it is compared only after that.
    std::string Buffer(Data.size(), '?');
    PendingCall Read, Write;
    EXPECT_STATUS(SysReadFile(Open.Handle(), Read, Buffer.data(), Buffer.size(), 0), STATUS_PENDING);
    EXPECT_STATUS(Read.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Same(Buffer, Data));

    // The immediate status is not checked here; the final one from Wait decides.
    SysWriteFile(Open.Handle(), Write, Data.data(), Data.size(), 5 * MB);
    EXPECT_STATUS(Write.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Same(Open.ReadAll(), Data + Zeros(5 * MB - Data.size()) + Data));
}

TEST_F(CachedIo, MdlsLendTheCachesPages) {
    const std::string Data = Noise(300 * KB);
    for (const uint32_t Options : {0u, FILE_WRITE_THROUGH}) {
        const File Open = Volume.Open(u"\\f", {.Disposition = FILE_SUPERSEDE, .Options = Options});
        // The first piece is too long for the fast path, and the second is not.
        for (const auto& [Start, Length] : {std::pair{0 * KB, 290 * KB}, {290 * KB, 10 * KB}}) {
            MDL* Chain;
            // The shift of 1000 bytes keeps both pieces off page boundaries. The second starts
            // where the first ends, at 1000 + 290 KB, so the two share a page.
            ASSERT_STATUS(SysPrepareMdlWrite(Open.Handle(), nullptr, &Chain, Length, 1000 + Start), STATUS_SUCCESS);
            // Done is the place in Data and goes on through the chain, with each MDL taking as
            // many bytes as it describes. Starting at Start makes the second piece continue the
            // first.
            size_t Done = Start;
            for (MDL* Mdl = Chain; Mdl != nullptr; Mdl = Mdl->Next)
                Done += Data.copy(static_cast<char*>(MmGetSystemAddressForMdl(Mdl)), MmGetMdlByteCount(Mdl), Done);
            // The chain is given back here and must not be touched afterwards.
            ASSERT_STATUS(SysMdlWriteComplete(Open.Handle(), Chain, 1000 + Start), STATUS_SUCCESS);
        }
        // Drops the pages just filled, so that the reads below have to fetch the data again.
        CcEmptyCache();

        {
            const File Reader = Volume.Open(u"\\f");
            for (const int64_t Start : {0, 900}) {
                MDL* Chain;
                // MB is more than the file holds, so the chain must stop at the end of the file.
                // From 900 it gives the last 100 zeros of the gap and then all of Data.
                ASSERT_STATUS(SysMdlRead(Reader.Handle(), nullptr, &Chain, MB, Start), STATUS_SUCCESS);
                std::string Seen;
                for (MDL* Mdl = Chain; Mdl != nullptr; Mdl = Mdl->Next)
                    Seen.append(static_cast<char*>(MmGetSystemAddressForMdl(Mdl)), MmGetMdlByteCount(Mdl));
                SysMdlReadComplete(Reader.Handle(), Chain);
                EXPECT_TRUE(Same(Seen, Zeros(1000 - Start) + Data));
            }
        }
    }
}

TEST_F(CachedIo, FastIoServesOnlyWhatIsCheap) {
    const File Open = Volume.Create(u"\\f", {.AllocationSize = 256 * KB});
    const File Through = Volume.Open(u"\\f", {.Options = FILE_WRITE_THROUGH});
    Through.Write(0, Noise(4096));
    Open.Read(0, 1);
    std::string Data = Noise(64 * KB + 1, 2);
    IO_STATUS_BLOCK Outcome{};
    // Calls the driver's fast I/O entry directly, so a refusal shows as false and is not hidden by
    // a fallback to an ordinary request. Data is the buffer for reads as well as for writes.
    const auto Fast = [&](auto Entry, const File& On, int64_t Offset, uint32_t Length) {
        const FileObjectOf Object(On);
        DEVICE_OBJECT* Device = IoGetRelatedDeviceObject(Object);
        return (Device->DriverObject->FastIoDispatch->*Entry)(Object, Offset, Length, true, 0, Data.data(), &Outcome,
                                                              Device);
    };

    // Size is the file size after the call, so a refused write must not change it. Refused are a
    // write-through handle, a length one byte over 64 KB, a gap of 8 KB after the first 4 KB, and
    // an end at 257 KB, past the 256 KB allocated. A gap of 4 KB is served, and the offset -1
    // appends: 72 KB becomes 136 KB and then 200 KB.
    const struct {
        const File& On;
        int64_t Offset;
        uint32_t Length;
        bool Served;
        int64_t Size;
    } Cases[] = {
        {Through, 0, 10, false, 4 * KB},
        {Open, 4 * KB, 64 * KB + 1, false, 4 * KB},
        {Open, 12 * KB, 10, false, 4 * KB},
        {Open, 8 * KB, 64 * KB, true, 72 * KB},
        {Open, -1, 64 * KB, true, 136 * KB},
        {Open, -1, 64 * KB, true, 200 * KB},
        {Open, 200 * KB, 57 * KB, false, 200 * KB},
    };
    for (const auto& [On, Offset, Length, Served, Size] : Cases) {
        EXPECT_EQ(Fast(&FAST_IO_DISPATCH::FastIoWrite, On, Offset, Length), Served) << Offset;
        EXPECT_EQ(Open.Size(), Size);
    }
    // Copied before the fast reads below, which write into Data.
    const std::string Piece = Data.substr(0, 64 * KB);
    EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Noise(4096) + Zeros(4096) + Piece + Piece + Piece));

    EXPECT_TRUE(Fast(&FAST_IO_DISPATCH::FastIoRead, Open, 200 * KB - 5, 100));
    EXPECT_EQ(Outcome.Information, 5u);
    // Served means that the question was answered, not that bytes were read: at the end of the
    // file the call returns true and the status carries the error.
    EXPECT_TRUE(Fast(&FAST_IO_DISPATCH::FastIoRead, Open, 200 * KB, 100));
    EXPECT_STATUS(Outcome.Status, STATUS_END_OF_FILE);
}

TEST_F(CachedIo, MappedPagesBeyondTheValidDataOutliveTheHandle) {
    for (const bool Compressed : {false, true}) {
        std::string Expected = Zeros(6 * MB);
        std::unique_ptr<USER_MAPPING> Mapping;
        {
            const File Open = Volume.Create(u"\\f");
            Open.SetCompressed(Compressed);
            // Mapping 6 MB of an empty file extends it to that size with none of it written. The
            // handle then closes, and only the mapping keeps the data reachable.
            ASSERT_STATUS(USER_MAPPING::Create(Open.Handle(), true, Expected.size(), &Mapping), STATUS_SUCCESS);
        }
        // The far offset comes first, so the second round of the lazy writer handles a page that
        // lies below one already written. The bytes between must still read as zeros.
        for (const int64_t Offset : {5 * MB + 7, 70 * KB}) {
            Expected.replace(Offset, 5000, Compressible(5000));
            ASSERT_STATUS(Mapping->Write(Offset, &Expected[Offset], 5000), STATUS_SUCCESS);
            CcRunLazyWriter();
        }
        // The mapping must end before the cache is emptied and the volume dismounted, so that the
        // last read comes from the disk.
        Mapping.reset();
        CcEmptyCache();
        Dismount();
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Expected));
        Volume.Remove(u"\\f");
    }
}

TEST_F(CachedIo, AWriteThroughDoesNotCostMappedBytesBeyondIt) {
    std::string Expected = Noise(64 * KB);
    {
        const File Open = Volume.Create(u"\\f", {.Options = FILE_WRITE_THROUGH});
        std::unique_ptr<USER_MAPPING> Mapping;
        ASSERT_STATUS(USER_MAPPING::Create(Open.Handle(), true, Expected.size(), &Mapping), STATUS_SUCCESS);
        ASSERT_STATUS(Mapping->Write(0, Expected.data(), Expected.size()), STATUS_SUCCESS);
        // Writes through only 7 bytes at 5000 while the 64 KB stored by the mapping may still be
        // only in memory. If the write counted everything up to the end as written, the mapped
        // bytes after it would be lost at the dismount.
        Open.Write(5000, "through");
        Open.Append("end");
    }
    Dismount();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Expected.replace(5000, 7, "through") + "end"));
}

TEST_F(CachedIo, AWriteThroughPastTheValidDataBringsNoOldClustersIn) {
    const OpenOptions Through{.Options = FILE_WRITE_THROUGH};
    // The file has a cluster from the start, of which only the first sector is ever written before the second write.
    // Its gap lies within that sector in the first case, and reaches past it in the second.
    for (const int64_t Offset : {177, 700}) {
        SCOPED_TRACE(Offset);
        std::string Expected = Noise(109);
        // An AllocationSize of 1 is enough to give the file its cluster at once. The 109 bytes
        // fill part of the first sector, and the rest of the cluster keeps whatever the disk held
        // before.
        Volume.Create(u"\\f", {.Options = FILE_WRITE_THROUGH, .AllocationSize = 1}).Write(0, Expected);
        // Raises the size without writing, so bytes 109 to 1208 must read as zeros. With the write
        // at 700, the zeros from 109 to 699 and from 703 on must hide the old contents.
        Volume.Open(u"\\f").SetSize(1209);
        CcEmptyCache();
        Volume.Open(u"\\f", Through).Write(Offset, "abc");
        // The resize pads with zero bytes, which is what the file must show outside the noise and
        // "abc".
        Expected.resize(1209);
        Expected.replace(Offset, 3, "abc");
        EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Expected));
        Volume.Remove(u"\\f");
    }
}

TEST_F(CachedIo, ConcurrentAppendsNeitherTearNorOverlap) {
    constexpr int Writers = 8, Records = 400, RecordSize = 100;
    Volume.Create(u"\\f");
    {
        // Declared before Threads and therefore destroyed after it: the lazy writer keeps running
        // until the appending threads have been joined, and only then is asked to stop.
        const std::jthread Lazy([](const std::stop_token& Stop) {
            while (!Stop.stop_requested()) CcRunLazyWriter();
        });
        std::vector<std::jthread> Threads;
        for (char Letter = 'a'; Letter < 'a' + Writers; ++Letter) {
            // Letter is captured by value because the loop changes it while the threads run.
            Threads.emplace_back([&, Letter] {
                const File Open = Volume.Open(u"\\f");
                for (int Count = 0; Count < Records; ++Count) Open.Append(std::string(RecordSize, Letter));
            });
        }
    }
    Dismount();
    const std::string Data = Volume.ReadFile(u"\\f");
    ASSERT_EQ(std::ssize(Data), Writers * Records * RecordSize);
    // A record lands whole when its slot of 100 bytes holds a single letter. The count below then
    // shows that none was overwritten: 400 records give 40,000 bytes for each letter, and 320,000
    // in all.
    for (size_t At = 0; At < Data.size(); At += RecordSize)
        ASSERT_EQ(Data.substr(At, RecordSize), std::string(RecordSize, Data[At]));
    for (char Letter = 'a'; Letter < 'a' + Writers; ++Letter)
        EXPECT_EQ(std::ranges::count(Data, Letter), Records * RecordSize);
}

// Paging I/O is counted by kind of stream, and the metadata writes also by what caused them.
TEST_F(CachedIo, PagingIoIsCounted) {
    // Opened once: an open of the volume flushes it.
    const File Whole = Volume.OpenVolume();
    using STATISTICS = std::vector<VOLUME_STATISTICS>;
    const auto Take = [&] {
        // The statistics are kept for each processor, so the array needs one entry for each.
        STATISTICS All(KeNumberProcessors());
        EXPECT_STATUS(SysFsControlFile(Whole.Handle(), {}, FSCTL_FILESYSTEM_GET_STATISTICS, nullptr, 0, All.data(),
                                       All.size() * sizeof(All[0])),
                      STATUS_SUCCESS);
        return All;
    };
    using COUNTER = std::function<uint32_t(const VOLUME_STATISTICS&)>;
    const auto Grew = [](const STATISTICS& Before, const STATISTICS& After, const COUNTER& Counter) {
        int64_t Sum = 0;
        // Work may move between processors, so only the sum over them means anything. The
        // difference is taken in 32 unsigned bits and stays right when a counter wraps between the
        // two samples.
        for (size_t At = 0; At < After.size(); ++At) Sum += Counter(After[At]) - Counter(Before[At]);
        return Sum;
    };

    // The clusters are stored apart, so one paging read of 4 clusters becomes 4 reads of the disk.
    StoreFragmented(u"\\f", Noise(4 * Cluster()));
    const File Open = Volume.Open(u"\\f");
    STATISTICS Before = Take();
    Open.Read(0, 4 * Cluster());
    STATISTICS After = Take();
    const struct {
        const char* Name;
        COUNTER Counter;
        int64_t Expected;
    } Reads[] = {
        {"user file reads", [](auto& S) { return S.Common.UserFileReads; }, 1},
        {"user file read bytes", [](auto& S) { return S.Common.UserFileReadBytes; }, 4 * Cluster()},
        {"user disk reads", [](auto& S) { return S.Common.UserDiskReads; }, 4},
        {"user file writes", [](auto& S) { return S.Common.UserFileWrites; }, 0},
        {"metadata reads", [](auto& S) { return S.Common.MetaDataReads; }, 0},
    };
    for (const auto& [Name, Counter, Expected] : Reads) EXPECT_EQ(Grew(Before, After, Counter), Expected) << Name;

    // Written before the first sample, so that only the flush is counted. The 100 bytes go out as
    // one whole page.
    Open.Write(0, Noise(100, 2));
    Before = Take();
    Open.Flush();
    After = Take();
    EXPECT_EQ(Grew(Before, After, [](auto& S) { return S.Common.UserFileWrites; }), 1);
    EXPECT_EQ(Grew(Before, After, [](auto& S) { return S.Common.UserFileWriteBytes; }), PAGE_SIZE);
    EXPECT_EQ(Grew(Before, After, [](auto& S) { return S.Common.UserDiskWrites; }), 1);

    // A changed file record goes out for the volume's flush, or else for the lazy writer.
    const struct {
        const char* Name;
        COUNTER Counter;
        bool ByFlush, ByLazyWriter;
    } Causes[] = {
        {"MFT writes", [](auto& S) { return S.Ntfs.MftWrites; }, true, true},
        {"metadata writes", [](auto& S) { return S.Common.MetaDataWrites; }, true, true},
        {"MFT writes by flushes", [](auto& S) { return S.Ntfs.MftWritesUserLevel.Flush; }, true, false},
        {"MFT writes by requests", [](auto& S) { return S.Ntfs.MftWritesUserRequest; }, true, false},
        {"MFT writes by the lazy writer", [](auto& S) { return S.Ntfs.MftWritesLazyWriter; }, false, true},
        {"user file writes", [](auto& S) { return S.Common.UserFileWrites; }, false, false},
    };
    Open.SetSize(2 * Cluster());
    Before = Take();
    EXPECT_STATUS(SysFlushBuffersFile(Whole.Handle()), STATUS_SUCCESS);
    After = Take();
    // The flush has written the record that the first SetSize changed, so a second change is
    // needed to give the lazy writer something to do. The sample After ends the first interval and
    // starts the second.
    Open.SetSize(3 * Cluster());
    CcRunLazyWriter();
    const STATISTICS Lazy = Take();
    for (const auto& [Name, Counter, ByFlush, ByLazyWriter] : Causes) {
        EXPECT_EQ(Grew(Before, After, Counter) > 0, ByFlush) << Name;
        EXPECT_EQ(Grew(After, Lazy, Counter) > 0, ByLazyWriter) << Name;
    }
}

TEST_F(CachedIo, WritesAfterShutdownAreTooLate) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(0, Noise(5000));
    ASSERT_STATUS(SysShutdownSystem(), STATUS_SUCCESS);
    EXPECT_STATUS(Open.Write(0, "x"), STATUS_TOO_LATE);
    // Nothing was flushed by the test itself, so the 5000 bytes survive the loss of power only if
    // the shutdown wrote them.
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Noise(5000)));
}

// After each mount the run map has yet to be loaded, which takes the file. The last read comes with the file held.
TEST_F(CachedIo, ReadsMoveToAnotherStackWhenThisOneIsShort) {
    const std::string Data = Compressible(200 * KB);
    Store(u"\\f", Data);
    for (const OpenOptions& Options : {OpenOptions{}, Unbuffered}) {
        Dismount();
        const File Open = Volume.Open(u"\\f", Options);
        // Writes the bytes that the file already holds, so the expected contents stay the same.
        Volume.Open(u"\\f").Write(0, Data.substr(0, 4096));
        // The limit applies to the read alone and is lifted before the comparison and the next
        // mount.
        SystemLimitRemainingStack(2943);
        const std::string Seen = Open.Read(0, 256 * KB);
        SystemLimitRemainingStack(MAXULONG);
        EXPECT_TRUE(Same(Seen, Data));
    }

    Dismount();
    const File Open = Volume.Open(u"\\f");
    const FileObjectOf Object(Open);
    // Declared before the hold and so left after it: an executive resource must be held inside a
    // critical region.
    const CRITICAL_REGION Region;
    // This thread keeps the file's resource throughout the page read. If the read were moved to
    // another thread that waited for this resource, neither would ever go on.
    const RESOURCE_HOLD Main(static_cast<FSRTL_COMMON_FCB_HEADER*>(Object->FsContext)->Resource, ResourceExclusive);
    std::string Page(PAGE_SIZE, '?');
    MDL Mdl;
    MmInitializeMdl(&Mdl, Page.data(), PAGE_SIZE);
    MmBuildMdlForNonPagedPool(&Mdl);
    SystemLimitRemainingStack(2943);
    EXPECT_STATUS(IoPageRead(Object, &Mdl, 0).Status, STATUS_SUCCESS);
    SystemLimitRemainingStack(MAXULONG);
    EXPECT_TRUE(Same(Page, Data.substr(0, PAGE_SIZE)));
}

class SmallCache : public TransferTest {
protected:
    // Runs after the constructor of TransferTest and before SetUp, so the small cache is in force
    // by the time the test body starts.
    SmallCache() { SystemSettings().CacheBytes = 2 * MB; }
};

TEST_F(SmallCache, ThrottledWritesWaitOrAreDeferred) {
    // The writes come to 5 MB against a cache of 2 MB, so the lazy writer must be free to run and
    // clean pages.
    CcHoldLazyWriter(false);
    const std::string Data = Noise(5 * MB);
    for (const bool Asynchronous : {false, true}) {
        {
            const File Open = Volume.Open(u"\\f", {.Disposition = FILE_OVERWRITE_IF, .Asynchronous = Asynchronous});
            // 5 MB is exactly 40 pieces of 128 KB, so the last piece does not run past the end of
            // Data.
            for (size_t At = 0; At < Data.size(); At += 128 * KB) {
                PendingCall Write;
                SysWriteFile(Open.Handle(), Write, &Data[At], 128 * KB, At);
                // A deferred write completes only here, and the next one is not sent before that.
                ASSERT_STATUS(Write.Wait(), STATUS_SUCCESS);
            }
        }
        EXPECT_LT(CcQueryStatistics().DirtyPages * PAGE_SIZE, 2 * MB);
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
    }
}

}  // namespace
}  // namespace orvane
