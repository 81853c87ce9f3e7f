// The cache, over a file system that keeps each stream in a string and records what it is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/mapping.h"
#include "platform/security.h"
#include "platform/syscalls.h"
#include "platform/system.h"

namespace {

constexpr int64_t Page = PAGE_SIZE;
constexpr int64_t View = VACB_MAPPING_GRANULARITY;
// Kept small, at 16 views, so that a test can fill the cache or overrun it with a few megabytes.
constexpr int64_t CacheBytes = 16 * View;

using EVENTS = std::vector<std::string>;

// Acts as both the file system's control block and its disk. Record and Seen lock Mutex
// themselves, and it is not recursive, so neither may be called with it held.
struct STREAM : FSRTL_COMMON_FCB_HEADER {
    SECTION_OBJECT_POINTERS Pointers;
    FAST_MUTEX SizeMutex;
    ERESOURCE Paging;
    std::atomic<int> FileObjects;
    // Zero means carry on; another status makes the next transfers or log flushes fail until it is
    // cleared. They are atomic because worker threads read them while a test changes them.
    std::atomic<NTSTATUS> IoFailure, LogFailure;
    // Transfer runs this before it takes Mutex or copies a byte, so a test can act while the page
    // is in flight, and can even start another write from here.
    std::function<void()> DuringWrite;

    std::mutex Mutex;  // guards the rest
    std::string Disk;
    EVENTS Events;

    // Transfers are noted in pages as first+count, so "write 14+2" is pages 14 and 15. Without a
    // second number the plus sign is left out, as in "log 70".
    void Record(const std::string& What, int64_t First, int64_t Second = -1) {
        std::lock_guard Lock(Mutex);
        Events.push_back(What + " " + std::to_string(First) + (Second < 0 ? "" : "+" + std::to_string(Second)));
    }
    // Taking the events also clears them, so each expectation covers what happened since the
    // previous call. Some tests call this just to discard earlier events.
    EVENTS Seen() {
        std::lock_guard Lock(Mutex);
        return std::exchange(Events, {});
    }
};

// All opens use the same file name, so the create request finds its stream here. It is a plain
// global: set it right before the open, and do not let two opens overlap.
STREAM* StreamToOpen;

STREAM& StreamOf(void* Context) { return *static_cast<STREAM*>(Context); }

// Grants whatever was asked for without a check. Each file object of a stream gets the same
// section pointers, which is how they come to share one set of cached pages.
void Create(const IO_STACK_LOCATION& Request, STREAM& Stream) {
    ACCESS_STATE& Access = *Request.Parameters.Create.SecurityContext->AccessState;
    Access.PreviouslyGrantedAccess |= std::exchange(Access.RemainingDesiredAccess, 0);
    FILE_OBJECT* File = Request.FileObject;
    File->FsContext = &Stream;
    File->SectionObjectPointer = &Stream.Pointers;
    ++Stream.FileObjects;
}

IO_STATUS_BLOCK Transfer(STREAM& Stream, const IO_STACK_LOCATION& Request, char* Buffer) {
    // Read and write parameters have the same layout, so the Read member serves for both.
    const auto [Length, Key, Offset] = Request.Parameters.Read;
    const bool Write = Request.MajorFunction == IRP_MJ_WRITE;
    // The modified page writer announces itself through the top-level IRP, which is how a test
    // tells its writes from those of the cache.
    const bool Mapped = IoGetTopLevelIrp() == TopLevelMarker(FSRTL_MOD_WRITE_TOP_LEVEL_IRP);
    Stream.Record(Write ? (Mapped ? "modified" : "write") : "read", Offset / Page, (Length + Page - 1) / Page);
    if (Write && Stream.DuringWrite) Stream.DuringWrite();
    if (const NTSTATUS Failure = Stream.IoFailure) return {Failure, 0};
    // Pages wholly past the end are dropped with success on a write, since logged pages may stay
    // dirty after a shrink. A read there reports the end of the file.
    if (Offset >= Stream.FileSize) return {Write ? STATUS_SUCCESS : STATUS_END_OF_FILE, 0};

    std::lock_guard Lock(Stream.Mutex);
    // A write may fill the last 512-byte sector of the file: with a FileSize of 100, page 0 stores
    // 512 bytes. A read stops at the valid length and returns a short count, so the pattern behind
    // it is not handed out as data.
    const int64_t Valid = Write ? AlignUp(Stream.FileSize, 512) : Stream.ValidDataLength.Load();
    const size_t Bytes = std::clamp<int64_t>(Valid - Offset, 0, Length);
    Write ? RtlCopyMemory(&Stream.Disk[Offset], Buffer, Bytes) : RtlCopyMemory(Buffer, &Stream.Disk[Offset], Bytes);
    return {STATUS_SUCCESS, Bytes};
}

NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* Irp) {
    const IO_STACK_LOCATION& Request = *IoGetCurrentIrpStackLocation(Irp);
    // Create has to come first, because it sets the FsContext that the next line reads.
    if (Request.MajorFunction == IRP_MJ_CREATE) Create(Request, *StreamToOpen);
    STREAM& Stream = StreamOf(Request.FileObject->FsContext);
    Irp->IoStatus = {};
    if (Request.MajorFunction == IRP_MJ_CLOSE) --Stream.FileObjects;
    if (Request.MajorFunction == IRP_MJ_READ || Request.MajorFunction == IRP_MJ_WRITE) {
        Irp->IoStatus = Transfer(Stream, Request, static_cast<char*>(Irp->MdlAddress->Address));
    }
    if (Request.MajorFunction == IRP_MJ_SET_INFORMATION) {
        const auto Size = ReadUnaligned<int64_t>(Irp->AssociatedIrp.SystemBuffer);
        // AdvanceOnly reports how far valid data has reached the disk, and is just recorded. A
        // real size change also moves FileSize but leaves ValidDataLength, so the new bytes count
        // as not yet valid.
        Stream.Record(Request.Parameters.SetFile.AdvanceOnly ? "valid" : "size", Size);
        if (!Request.Parameters.SetFile.AdvanceOnly) Stream.FileSize = Size;
    }
    // The status is copied out first because the IRP may no longer exist once it is completed.
    const NTSTATUS Status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp);
    return Status;
}

bool Acquire(void* Stream, bool Wait) { return ExAcquireResourceSharedLite(&StreamOf(Stream).Paging, Wait); }
void Release(void* Stream) { ExReleaseResourceLite(&StreamOf(Stream).Paging); }
constexpr CACHE_MANAGER_CALLBACKS Callbacks{Acquire, Release, Acquire, Release};

// The event is recorded before the failure is raised, so refused log flushes show up in Seen too.
// Failure leaves as an exception, as the routine returns nothing.
void FlushLog(void* Stream, int64_t Lsn) {
    StreamOf(Stream).Record("log", Lsn);
    if (const NTSTATUS Failure = StreamOf(Stream).LogFailure) ExRaiseStatus(Failure);
}

// Bytes run from 1 to 255, so a zero in a result must come from zeroing. The same seed gives the
// same sequence, which makes Pattern(100) the start of any longer pattern.
std::string Pattern(int64_t Size, uint32_t Seed = 1) {
    std::string Bytes(Size, 0);
    std::minstd_rand Random(Seed);
    for (char& Byte : Bytes) Byte = static_cast<char>(1 + Random() % 255);
    return Bytes;
}

// Holds a pin, or a mapping when How is CcMapData, until the end of its scope. If How raises, the
// constructor does not finish, the destructor does not run and nothing is unpinned.
struct PIN {
    PIN(FILE_OBJECT* File, int64_t Offset, uint32_t Length, decltype(CcPinRead)* How = CcPinRead) {
        How(File, Offset, Length, true, &Bcb, reinterpret_cast<void**>(&Bytes));
    }
    ~PIN() { CcUnpinData(Bcb); }
    BCB* Bcb;
    char* Bytes;
};

struct CacheTest : testing::Test {
    CacheTest() {
        SystemSettings().CacheBytes = CacheBytes;
        // With the clock frozen and the lazy writer held, background writes happen when a test
        // asks for them, which is what makes exact event lists possible.
        SystemFreezeClock(TICKS_BEFORE_1970);
        SystemSetSink([this](const DIAGNOSTIC& Diagnostic) {
            if (Diagnostic.Kind == DIAGNOSTIC_KIND::HardError) HardErrors.push_back(Diagnostic.Status);
            EXPECT_NE(Diagnostic.Kind, DIAGNOSTIC_KIND::Assertion) << Diagnostic.Text;
        });
        CcHoldLazyWriter(true);
        IoLoadDriver([](DRIVER_OBJECT* Driver, const UNICODE_STRING*) {
            for (DRIVER_DISPATCH*& Routine : Driver->MajorFunction) Routine = Dispatch;
            const UNICODE_STRING Name = CountedString(u"\\Fake");
            return IoCreateDevice(Driver, 0, &Name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, false, &Device);
        });
    }

    ~CacheTest() override {
        while (!Files.empty()) Close(Files.back());
        // Files must be closed first, since an open one keeps its cache map. After that a leaked
        // pin, view or dirty page shows as a nonzero count, and a leaked file object in the loop
        // below.
        CcEmptyCache();
        const auto [Sections, Views, Pins, Bytes, DirtyPages] = CcQueryStatistics();
        EXPECT_EQ(std::tuple(Sections, Views, Pins, Bytes, DirtyPages), std::tuple(0, 0, 0, 0, 0));
        for (STREAM& Stream : Streams) EXPECT_EQ(Stream.FileObjects, 0);
        SystemSetSink(nullptr);
    }

    // The disk holds a pattern throughout, so that bytes from beyond the valid data show.
    STREAM& NewStream(int64_t Size, int64_t Allocation = 0) {
        STREAM& Stream = Streams.emplace_back();
        Stream.AllocationSize = AlignUp(Max(Size, Allocation), Page);
        Stream.FileSize = Stream.ValidDataLength = Size;
        Stream.FastMutex = &Stream.SizeMutex;
        Stream.PagingIoResource = &Stream.Paging;
        Stream.Disk = Pattern(Stream.AllocationSize);
        return Stream;
    }

    FILE_OBJECT* Open(STREAM& Stream, bool Logged = false) {
        const HANDLE Handle = OpenHandle(Stream, FILE_READ_DATA);
        FILE_OBJECT*& File = Files.emplace_back();
        // The reference keeps the file object alive after its handle is closed, so the tests work
        // on the object itself. Close drops that reference.
        ObReferenceObjectByHandle(Handle, 0, KernelMode, &File);
        SysClose(Handle);
        CC_FILE_SIZES Sizes = CcFileSizesOf(Stream);
        // MAXLONGLONG tells the cache not to track valid data, as for metadata streams. Logged
        // streams also allow pinning and get FlushLog, while plain ones are copied to and report
        // "valid" events.
        if (Logged) Sizes.ValidDataLength = MAXLONGLONG;
        CcInitializeCacheMap(File, Sizes, Logged, &Callbacks, &Stream);
        // Read-ahead is off and write-behind on, so no unasked reads appear among the events.
        CcSetAdditionalCacheAttributes(File, true, false);
        if (Logged) CcSetLogHandleForFile(File, &Stream, FlushLog);
        return File;
    }

    void Close(FILE_OBJECT* File, const int64_t* TruncateSize = nullptr) {
        std::erase(Files, File);
        CcUninitializeCacheMap(File, TruncateSize);
        ObDereferenceObject(File);
    }

    static HANDLE OpenHandle(STREAM& Stream, ACCESS_MASK Rights) {
        StreamToOpen = &Stream;
        HANDLE Handle = NO_HANDLE;
        EXPECT_EQ(SysCreateFile(&Handle, {.Name = u"\\Fake\\file", .DesiredAccess = Rights}), STATUS_SUCCESS);
        return Handle;
    }

    static std::string Read(FILE_OBJECT* File, int64_t Offset, uint32_t Length) {
        // The buffer is filled with question marks so that bytes the cache fails to deliver do not
        // pass for data.
        std::string Bytes(Length, '?');
        IO_STATUS_BLOCK Result;
        CcCopyRead(File, Offset, Length, true, Bytes.data(), &Result);
        return Bytes;
    }

    // Follows the steps of a file system's cached write: extend the size, tell the cache, zero the
    // gap, copy, and only then advance the valid length. For 3 bytes at 8192 in an empty file,
    // bytes 0 to 8191 are zeroed first and the valid length ends at 8195.
    static void Write(FILE_OBJECT* File, int64_t Offset, const std::string& Bytes) {
        STREAM& Stream = StreamOf(File->FsContext);
        const int64_t End = Offset + std::ssize(Bytes);
        Stream.FileSize = Max(Stream.FileSize, End);
        CcSetFileSizes(File, CcFileSizesOf(Stream));
        CcZeroData(File, Stream.ValidDataLength, Offset, true);
        CcCopyWrite(File, Offset, Bytes.size(), true, Bytes.data());
        Stream.ValidDataLength = Max(Stream.ValidDataLength, End);
    }

    static void Resize(FILE_OBJECT* File, int64_t Size) {
        STREAM& Stream = StreamOf(File->FsContext);
        Stream.FileSize = Size;
        // Growing does not raise the valid length, so the bytes gained have to read as zeros.
        Stream.ValidDataLength = Min(Stream.ValidDataLength, Size);
        CcSetFileSizes(File, CcFileSizesOf(Stream));
    }

    static void Dirty(FILE_OBJECT* File, int64_t Offset, int64_t Lsn) {
        // The temporary PIN lives to the end of the full expression, so the page is still pinned
        // while it is marked dirty.
        CcSetDirtyPinnedData(PIN(File, Offset, 1).Bcb, Lsn);
    }

    // The oldest LSN of each dirty page.
    static std::map<int64_t, int64_t> DirtyPages(STREAM& Stream) {
        std::map<int64_t, int64_t> Pages;
        // Captures nothing so that it converts to a plain callback; the map travels through the
        // context argument.
        const auto Add = [](FILE_OBJECT*, int64_t Offset, uint32_t, int64_t Oldest, int64_t, void* Map, void*) {
            (*static_cast<decltype(Pages)*>(Map))[Offset / Page] = Oldest;
        };
        const int64_t Reported = CcGetDirtyPages(&Stream, Add, &Pages, nullptr);
        // Starts at the largest value because that is what the cache must report when no page is
        // dirty.
        int64_t Oldest = MAXLONGLONG;
        for (const auto& [Number, Lsn] : Pages) Oldest = Min(Oldest, Lsn);
        EXPECT_EQ(Reported, Oldest);
        return Pages;
    }

    // Static because the driver's entry lambda captures nothing and still has to store the device.
    static inline DEVICE_OBJECT* Device;
    // A deque, since tests and file objects keep references to streams while more are added at the
    // end.
    std::deque<STREAM> Streams;
    std::vector<FILE_OBJECT*> Files;
    std::vector<NTSTATUS> HardErrors;
};

using LSNS = std::map<int64_t, int64_t>;

bool StaysBlocked(const auto& Future) {
    return Future.wait_for(std::chrono::milliseconds(30)) == std::future_status::timeout;
}

TEST_F(CacheTest, FlushesTheLogBeforeEveryWriteAndKeepsPagesDirtyOnFailure) {
    STREAM& Stream = NewStream(View);
    FILE_OBJECT* File = Open(Stream, true);
    // Page 15 is dirtied with 20, 70 and 0. Its oldest LSN stays 20, its newest 70 decides how far
    // the log must be flushed, and the 0 counts for neither.
    for (const auto& [Number, Lsn] : {std::pair{15, 20}, {15, 70}, {15, 0}, {14, 30}, {16, 50}})
        Dirty(File, Number * Page, Lsn);
    const LSNS All{{14, 30}, {15, 20}, {16, 50}};
    Stream.Seen();

    Stream.LogFailure = STATUS_LOG_FILE_FULL;
    EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_LOG_FILE_FULL);
    // Pages 14 and 15 form one run that needs the log up to 70, and page 16 starts another that
    // needs 50. Both are tried although the first fails, and no write is issued without its log.
    EXPECT_EQ(Stream.Seen(), (EVENTS{"log 70", "log 50"}));
    Stream.LogFailure = STATUS_SUCCESS;
    Stream.IoFailure = STATUS_DEVICE_DATA_ERROR;
    EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(DirtyPages(Stream), All);

    Stream.Seen();
    Stream.IoFailure = STATUS_SUCCESS;
    // A page being written must still be reported as dirty, because its contents are not on disk
    // yet. Page 16 is therefore there during its own write as well.
    Stream.DuringWrite = [&] { EXPECT_TRUE(DirtyPages(Stream).contains(16)); };
    CcRunLazyWriter();
    EXPECT_EQ(Stream.Seen(), (EVENTS{"log 70", "write 14+2", "log 50", "write 16+1"}));
    EXPECT_EQ(DirtyPages(Stream), LSNS{});
}

TEST_F(CacheTest, NeverWritesOrDropsAPinnedPage) {
    STREAM& Stream = NewStream(View);
    FILE_OBJECT* File = Open(Stream, true);
    Dirty(File, Page, 0);
    std::future<NTSTATUS> Flush;
    {
        PIN Pin(File, 100, 10, CcMapData);
        // Views begin on addresses aligned to the mapping granularity, so file offset 100 sits 100
        // bytes into one.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Pin.Bytes) % View, 100u);
        // Replaces the mapping's Bcb with a pinned one, which the PIN then releases at the end of
        // the scope.
        ASSERT_TRUE(CcPinMappedData(File, 100, 10, false, &Pin.Bcb));
        CcSetDirtyPinnedData(Pin.Bcb, 5);
        Stream.Seen();
        CcEmptyCache();
        // Page 1 goes out and the pinned page 0 stays. There is no log event because page 1 was
        // dirtied with LSN 0.
        EXPECT_EQ(Stream.Seen(), EVENTS{"write 1+1"});
        // The thread that holds the pin would wait for itself, so its flush fails with a conflict.
        // A flush from another thread, below, waits instead.
        EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_FILE_LOCK_CONFLICT);
        EXPECT_FALSE(CcPurgeCacheSection(&Stream.Pointers));

        Flush = std::async([&] { return CcFlushCache(&Stream.Pointers); });
        EXPECT_TRUE(StaysBlocked(Flush));
        // Changed while the other flush is waiting, so this zero must be in what it finally
        // writes.
        Pin.Bytes[0] = 0;
    }
    EXPECT_EQ(Flush.get(), STATUS_SUCCESS);
    EXPECT_EQ(Stream.Disk[100], 0);
}

TEST_F(CacheTest, APageInFlightCanBeMappedButNotPinnedByOthers) {
    STREAM& Stream = NewStream(View);
    FILE_OBJECT* File = Open(Stream, true);
    Dirty(File, 0, 1);
    // Declared out here because the destructor of such a future waits: inside the callback it
    // would wait for a pin that the callback's own write is holding up.
    std::future<void> Pinner;
    Stream.DuringWrite = [&] {
        std::async([&] { PIN Map(File, 0, 1, CcMapData); }).get();
        Pinner = std::async([&] { PIN Pin(File, 0, 1); });
        EXPECT_TRUE(StaysBlocked(Pinner));
        // The thread that is doing the write may pin the page itself without blocking.
        PIN Own(File, 0, 1);
    };
    EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_SUCCESS);
    Pinner.get();
}

TEST_F(CacheTest, AFlushOvertakesAWriterThatWaitsForIt) {
    STREAM& Stream = NewStream(Page);
    FILE_OBJECT* File = Open(Stream);
    Write(File, 0, "old");
    std::atomic<bool> First = true;
    // The first write is still in flight when another thread changes the page and flushes it. The
    // get() waits for that thread, so everything would hang if its write or its flush waited for
    // the first one. First keeps the nested write from starting a third.
    Stream.DuringWrite = [&] {
        if (!First.exchange(false)) return;
        std::async([&] {
            Write(File, 0, "new");
            EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_SUCCESS);
        }).get();
    };
    EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_SUCCESS);
    EXPECT_EQ(Stream.Disk.substr(0, 3), "new");
}

TEST_F(CacheTest, WithoutWriteBehindOnlyTheAskedRangeGoesOut) {
    STREAM& Stream = NewStream(View);
    FILE_OBJECT* File = Open(Stream, true);
    CcSetAdditionalCacheAttributes(File, true, true);
    BCB* Bcb;
    void* Bytes;
    // Pages 0 to 2 will be overwritten whole, so they arrive zeroed without a read. Only 512 bytes
    // of page 3 are covered, so it has to be read to keep the rest.
    ASSERT_TRUE(CcPreparePinWrite(File, 0, 3 * Page + 512, false, true, &Bcb, &Bytes));
    EXPECT_EQ(std::string(static_cast<char*>(Bytes), 4 * Page),
              std::string(3 * Page, 0) + Stream.Disk.substr(3 * Page, Page));
    CcSetDirtyPinnedData(Bcb);
    CcUnpinData(Bcb);
    // With write-behind disabled this writes nothing, and the flush below takes page 1 alone. The
    // other dirty pages go out when the cache map is closed.
    CcRunLazyWriter();
    const int64_t Offset = Page;
    EXPECT_EQ(CcFlushCache(&Stream.Pointers, &Offset, Page), STATUS_SUCCESS);
    EXPECT_EQ(Stream.Seen(), (EVENTS{"read 3+1", "write 1+1"}));

    CACHE_UNINITIALIZE_EVENT Done;
    KeInitializeEvent(&Done.Event, NotificationEvent, false);
    EXPECT_TRUE(CcUninitializeCacheMap(File, nullptr, &Done));
    EXPECT_TRUE(KeReadStateEvent(&Done.Event));
    EXPECT_EQ(Stream.Seen(), (EVENTS{"write 0+1", "write 2+2"}));
    EXPECT_FALSE(CcIsFileCached(File));
}

TEST_F(CacheTest, RaisesForBadReadsRangesAndBuffers) {
    STREAM& Stream = NewStream(View + Page);
    FILE_OBJECT* File = Open(Stream, true);
    BCB* Bcb;
    void* Bytes;
    // The page is not in the cache and waiting is not allowed, so the call returns false instead
    // of reading.
    EXPECT_FALSE(CcPinRead(File, 0, 1, false, &Bcb, &Bytes));

    Stream.IoFailure = STATUS_DEVICE_DATA_ERROR;
    const auto Filter = [](const EXCEPTION_POINTERS& Exception) {
        // A failed read is raised as an in-page error, with the status of the I/O itself as the
        // third parameter.
        EXPECT_EQ(static_cast<NTSTATUS>(Exception.ExceptionRecord->ExceptionInformation[2]), STATUS_DEVICE_DATA_ERROR);
        return EXCEPTION_EXECUTE_HANDLER;
    };
    EXPECT_EQ(TryStatus([&] { Read(File, 0, 1); }, Filter), STATUS_IN_PAGE_ERROR);
    EXPECT_EQ(TryStatus([&] { CcCopyWrite(File, 0, 1, true, nullptr); }, HandleExpected), STATUS_INVALID_USER_BUFFER);
    // Two bytes are mapped at each offset: at View - 1 they cross into the next view, and at View
    // + Page - 1 they cross the end of the file. The last offset would overflow if the length were
    // simply added.
    for (const auto& [Offset, Expected] : {std::pair{View - 1, STATUS_INVALID_PARAMETER},
                                           {View + Page - 1, STATUS_END_OF_FILE},
                                           {-Page, STATUS_END_OF_FILE},
                                           {MAXLONGLONG, STATUS_END_OF_FILE}}) {
        const int64_t At = Offset;
        EXPECT_EQ(TryStatus([&] { CcMapData(File, At, 2, true, &Bcb, &Bytes); }, HandleExpected), Expected) << Offset;
    }
    EXPECT_EQ(CcQueryStatistics().Views, 0);
}

TEST_F(CacheTest, TheLazyWriterFollowsTheClockAndAdvancesValidDataBehindItsWrites) {
    STREAM& Stream = NewStream(0, View);
    FILE_OBJECT* File = Open(Stream);
    Write(File, 2 * Page, "abc");
    {
        PIN Pin(File, Page, 1);
        CcRunLazyWriter();
        // Page 1 is pinned and not yet written, so valid data on disk may advance to 4096 and no
        // further, although page 2 is already there.
        EXPECT_EQ(Stream.Seen(), (EVENTS{"write 0+1", "write 2+1", "valid 4096"}));
    }
    Close(File);
    CcHoldLazyWriter(false);
    // Waits for the workers after moving the clock, so the events returned are complete.
    const auto After = [&](int64_t Seconds) {
        SystemAdvanceClock(Seconds * TICKS_PER_SECOND);
        SystemWaitForWorkers();
        return Stream.Seen();
    };
    EXPECT_EQ(After(0), EVENTS{});
    Stream.IoFailure = STATUS_FILE_LOCK_CONFLICT;
    // A lock conflict is not a loss: the page stays dirty and is written again a second later.
    // Then the valid length reaches 8195, two pages and three bytes.
    EXPECT_EQ(After(1), EVENTS{"write 1+1"});
    Stream.IoFailure = STATUS_SUCCESS;
    EXPECT_EQ(After(1), (EVENTS{"write 1+1", "valid 8195"}));

    File = Open(Stream);
    EXPECT_EQ(Read(File, 0, 8195), Stream.Disk.substr(0, 8195));
    Close(File);
    // The cache still holds the file object of the closed file, and lets it go after about a
    // minute without use.
    EXPECT_EQ(Stream.FileObjects, 1);
    EXPECT_EQ(After(61), EVENTS{});
    EXPECT_EQ(Stream.FileObjects, 0);
}

TEST_F(CacheTest, ReportsDataThatCannotBeWrittenOnceNobodyCanRetry) {
    STREAM& Stream = NewStream(0, Page);
    FILE_OBJECT* File = Open(Stream);
    Write(File, 0, "abc");
    Stream.IoFailure = STATUS_DEVICE_DATA_ERROR;
    CcEmptyCache();
    // While the file is open the failed page is kept for another try. Once it is closed and the
    // cache is emptied, the data is given up and reported a single time.
    EXPECT_EQ(CcQueryStatistics().DirtyPages, 1);
    Close(File);
    CcEmptyCache();
    EXPECT_EQ(HardErrors, std::vector{STATUS_LOST_WRITEBEHIND_DATA});
    for (const std::string& Event : Stream.Seen()) EXPECT_EQ(Event, "write 0+1");
}

TEST_F(CacheTest, ShrinkingZeroesTheTailButSparesPinnedAndLoggedPages) {
    STREAM& Data = NewStream(4 * Page);
    FILE_OBJECT* File = Open(Data);
    Write(File, 3 * Page, "gone");
    Resize(File, 100);
    Resize(File, 4 * Page);
    EXPECT_EQ(Read(File, 0, 4 * Page), Pattern(100) + std::string(4 * Page - 100, 0));
    CcRunLazyWriter();
    EXPECT_EQ(Data.Disk.substr(100, 412), std::string(412, 0));
    // The data written to page 3 was thrown away when the file shrank, so the disk there still
    // holds its first pattern.
    EXPECT_EQ(Data.Disk.substr(Page), Pattern(4 * Page).substr(Page));
    {
        PIN Pin(File, 0, 100);
        // Shrinks the cache's idea of the file to nothing and back while page 0 is pinned. The
        // page must be neither zeroed nor written, because its holder is still using the bytes.
        CcSetFileSizes(File, {Page, 0, 0});
        CcSetFileSizes(File, CcFileSizesOf(Data));
        Data.Seen();
        CcRunLazyWriter();
        EXPECT_EQ(Data.Seen(), EVENTS{"valid 100"});
        Resize(File, 0);
        EXPECT_EQ(std::string(Pin.Bytes, 100), Pattern(100));
    }
    Write(File, 0, "deleted");
    const int64_t Nothing = 0;
    // Closing with a truncation to 0 discards the dirty data, so the file object is released at
    // once instead of lingering for a lazy write.
    Close(File, &Nothing);
    EXPECT_EQ(Data.FileObjects, 0);

    STREAM& Index = NewStream(4 * Page);
    File = Open(Index, true);
    Dirty(File, 3 * Page, 9);
    Resize(File, Page);
    // Page 3 now lies past the end but stays dirty with its LSN, as its change is logged.
    EXPECT_EQ(DirtyPages(Index), (LSNS{{3, 9}}));
}

TEST_F(CacheTest, ZeroesStraightToTheDiskWithoutACacheMap) {
    STREAM& Stream = NewStream(2 * View);
    FILE_OBJECT* File = Open(Stream);
    CcUninitializeCacheMap(File);
    // Zeroing straight to the disk has to wait for I/O, so it is refused when waiting is not
    // allowed. Both ends of the range are multiples of 512.
    EXPECT_FALSE(CcZeroData(File, 512, View + 1024, false));
    EXPECT_TRUE(CcZeroData(File, 512, View + 1024, true));
    EXPECT_EQ(Stream.Disk, Pattern(2 * View).replace(512, View + 512, View + 512, 0));
}

TEST_F(CacheTest, StaysWithinItsLimitAndKeepsLentPages) {
    const std::string Data = Pattern(4 * CacheBytes, 2);
    STREAM& Stream = NewStream(0, std::ssize(Data));
    FILE_OBJECT* File = Open(Stream);
    Write(File, 0, Data.substr(0, 2 * View));
    MDL* Chain = nullptr;
    IO_STATUS_BLOCK Result;
    // The 30 bytes cross a view boundary and come back as two MDLs of 10 and 20 bytes. They stay
    // lent while four times the cache's size passes through it.
    CcMdlRead(File, View - 10, 30, &Chain, &Result);

    int64_t Peak = 0;
    for (int64_t Offset = 2 * View; Offset < std::ssize(Data) / 2; Offset += View) {
        CcCanIWrite(File, View, true, false);
        Write(File, Offset, Data.substr(Offset, View));
        Peak = Max(Peak, CcQueryStatistics().Bytes);
    }
    // Half of the data, twice the cache's size, goes in as one write without asking CcCanIWrite,
    // so the copy itself has to make room.
    Write(File, std::ssize(Data) / 2, Data.substr(Data.size() / 2));
    EXPECT_LE(Max(Peak, CcQueryStatistics().Bytes), CacheBytes + View + Page);
    EXPECT_TRUE(Read(File, 0, Data.size()) == Data);

    EXPECT_EQ(std::string(static_cast<char*>(Chain->Next->Address), Chain->Next->ByteCount), Data.substr(View, 20));
    // Without this the lent pages would still count as pinned in the fixture's final check.
    CcMdlReadComplete(File, Chain);
    CcRunLazyWriter();
    EXPECT_TRUE(Stream.Disk == Data);
}

TEST_F(CacheTest, DefersWritesUntilThereIsRoom) {
    STREAM& Stream = NewStream(0, CacheBytes);
    FILE_OBJECT* File = Open(Stream);
    int Posted = 0;
    const auto Post = [](void* Count, void*) { ++*static_cast<int*>(Count); };
    CcDeferWrite(File, Post, &Posted, nullptr, Page, false);
    // Nothing is dirty yet, so the routine is called before CcDeferWrite returns. With half the
    // cache dirty, the second one waits for the lazy writer to make room.
    EXPECT_EQ(Posted, 1);

    Write(File, 0, Pattern(CacheBytes / 2));
    EXPECT_FALSE(CcCanIWrite(File, Page, false, false));
    CcDeferWrite(File, Post, &Posted, nullptr, Page, false);
    EXPECT_EQ(Posted, 1);
    CcRunLazyWriter();
    EXPECT_EQ(Posted, 2);
    EXPECT_TRUE(CcCanIWrite(File, Page, false, false));
}

TEST_F(CacheTest, WritesThroughByCopyAndByMdl) {
    STREAM& Stream = NewStream(2 * Page);
    FILE_OBJECT* File = Open(Stream);
    SetFlag(File->Flags, FO_WRITE_THROUGH);
    Write(File, 1, "copy");
    MDL* Chain = nullptr;
    IO_STATUS_BLOCK Result;
    CcPrepareMdlWrite(File, Page, 3, &Chain, &Result);
    RtlCopyMemory(Chain->Address, "mdl", 3);
    // The fast path declines a write-through file and leaves the chain to the caller.
    // CcMdlWriteComplete then has to put the data on disk itself, as no flush follows.
    EXPECT_FALSE(FsRtlMdlWriteCompleteDev(File, Page, Chain, Device));
    CcMdlWriteComplete(File, Page, Chain);
    EXPECT_EQ(Stream.Disk, Pattern(2 * Page).replace(1, 4, "copy").replace(Page, 3, "mdl"));
}

TEST_F(CacheTest, ReadsAheadOfSequentialReadersOnly) {
    STREAM& Stream = NewStream(View);
    FILE_OBJECT* File = Open(Stream);
    CcSetAdditionalCacheAttributes(File, false, false);
    CcSetReadAheadGranularity(File, 16 * Page);
    CcHoldLazyWriter(false);
    for (const int64_t Number : {9, 2, 3}) Read(File, Number * Page, Page);
    SystemWaitForWorkers();
    // Page 3 after page 2 makes the reader sequential, and reading ahead runs up to page 31. Page
    // 9 is already cached, so the range splits into pages 4 to 8 and 10 to 31.
    EXPECT_EQ(Stream.Seen(), (EVENTS{"read 9+1", "read 2+1", "read 3+1", "read 4+5", "read 10+22"}));
}

TEST_F(CacheTest, MappingsShareTheCacheAndGoOutThroughTheModifiedWriter) {
    STREAM& Stream = NewStream(100, 4 * Page);
    const HANDLE Handle = OpenHandle(Stream, FILE_READ_DATA | FILE_WRITE_DATA | FILE_EXECUTE);
    std::unique_ptr<USER_MAPPING> Mapping;
    // A read-only mapping cannot reach past the file's 100 bytes. A writable one extends the file,
    // which is the "size 12288" event below.
    EXPECT_EQ(USER_MAPPING::Create(Handle, false, 3 * Page, &Mapping), STATUS_SECTION_TOO_BIG);
    ASSERT_EQ(USER_MAPPING::Create(Handle, true, 3 * Page, &Mapping), STATUS_SUCCESS);
    EXPECT_TRUE(FlagOn(Stream.Flags, FSRTL_FLAG_USER_MAPPED_FILE));
    EXPECT_EQ(Mapping->Write(3 * Page - 1, "ab", 2), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Mapping->Write(Page, "mapped", 6), STATUS_SUCCESS);

    // The gap that this write zeroes includes the mapping's page.
    FILE_OBJECT* File = Open(Stream);
    Write(File, 2 * Page, "cached");
    std::string Bytes(6, 0);
    EXPECT_EQ(Mapping->Read(2 * Page, Bytes.data(), 6), STATUS_SUCCESS);
    // Each side must see the other's data, and zeroing the gap must not wipe what the mapping
    // stored in page 1.
    EXPECT_EQ(Bytes + Read(File, Page, 6), "cachedmapped");
    CcRunLazyWriter();
    EXPECT_EQ(Stream.Seen(),
              (EVENTS{"size 12288", "read 1+1", "read 0+1", "write 0+1", "write 2+1", "modified 1+1", "valid 8198"}));

    const int64_t Whole = 3 * Page, Less = Whole - 1;
    // The file may shrink to exactly the mapped three pages but not by one byte more.
    EXPECT_TRUE(MmCanFileBeTruncated(&Stream.Pointers, &Whole));
    EXPECT_FALSE(MmCanFileBeTruncated(&Stream.Pointers, &Less));
    EXPECT_FALSE(CcPurgeCacheSection(&Stream.Pointers));
    Mapping.reset();
    EXPECT_TRUE(MmCanFileBeTruncated(&Stream.Pointers, nullptr));

    // These bytes are still dirty in the cache, and the image created next must already contain
    // them.
    Write(File, 0, "latest");
    std::unique_ptr<IMAGE_MAPPING> Image;
    ASSERT_EQ(IMAGE_MAPPING::Create(Handle, &Image), STATUS_SUCCESS);
    EXPECT_EQ(Image->Read(0, Bytes.data(), 6), STATUS_SUCCESS);
    EXPECT_EQ(Bytes, "latest");
    EXPECT_FALSE(MmFlushImageSection(&Stream.Pointers, MmFlushForWrite));
    Image.reset();
    EXPECT_TRUE(MmFlushImageSection(&Stream.Pointers, MmFlushForWrite));

    Bytes.resize(Page);
    EXPECT_EQ(MmWritePagingFile(Handle, Whole, Bytes.data(), Page), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(MmReadPagingFile(Handle, Page, Bytes.data(), Page), STATUS_SUCCESS);
    EXPECT_EQ(Bytes.substr(0, 6), "mapped");
    SysClose(Handle);
}

TEST_F(CacheTest, ThreadsAgreeWithAModelUnderPressure) {
    // Four streams of half the cache's size need twice what it may hold, so pages are constantly
    // evicted and read back.
    constexpr int64_t Size = CacheBytes / 2;
    const auto Exercise = [](FILE_OBJECT* File, bool Logged, uint32_t Seed) {
        STREAM& Stream = StreamOf(File->FsContext);
        std::string Model = Pattern(Size);
        std::minstd_rand Random(Seed);
        for (int Step = 1; Step <= 1000; ++Step) {
            const uint32_t Length = 1 + Random() % (8 * Page);
            const int64_t Offset = Random() % (Size - Length);
            // Every 64th step moves the clock to wake the lazy writer, then flushes and purges one
            // range. Of the rest, even steps read and odd steps write. Each thread has its own
            // stream and model, so the models need no lock.
            if (Step % 64 == 0) {
                SystemAdvanceClock(TICKS_PER_SECOND);
                EXPECT_EQ(CcFlushCache(&Stream.Pointers, &Offset, Length), STATUS_SUCCESS);
                EXPECT_TRUE(CcPurgeCacheSection(&Stream.Pointers, &Offset, Length));
            } else if (Step % 2 == 0) {
                EXPECT_TRUE(Read(File, Offset, Length) == Model.substr(Offset, Length)) << Step;
            } else if (Logged) {
                // The byte is changed under the pin, so the page cannot be written between being
                // marked dirty and being changed.
                PIN Pin(File, Offset, 1);
                CcSetDirtyPinnedData(Pin.Bcb, Step);
                Model[Offset] = ++*Pin.Bytes;
            } else {
                CcCanIWrite(File, Length, true, false);
                Write(File, Offset, Model.replace(Offset, Length, Pattern(Length, Step)).substr(Offset, Length));
            }
        }
        EXPECT_EQ(CcFlushCache(&Stream.Pointers), STATUS_SUCCESS);
        std::lock_guard Lock(Stream.Mutex);
        EXPECT_TRUE(Stream.Disk == Model);
    };

    CcHoldLazyWriter(false);
    // The threads are joined when this vector is destroyed, before the fixture closes their files.
    // Streams are created and opened on this thread alone, as StreamToOpen requires.
    std::vector<std::jthread> Threads;
    for (uint32_t Number = 1; Number <= 4; ++Number) {
        const bool Logged = Number == 1;
        Threads.emplace_back(Exercise, Open(NewStream(Size), Logged), Logged, Number);
    }
}

}  // namespace
