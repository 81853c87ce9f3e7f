// Deletions, renames and changes of size that meet a failure or a full log: each is done whole or not at all.
#include "driver/requests/observe.h"

namespace orvane {
namespace {

const std::string Victim = Noise(40 * KB, 1);
const std::string Source = Noise(9 * KB, 2);

// A change through one handle, and a test of what it leaves that says whether it was made.
struct Change {
    const char* Name;
    std::u16string_view Opens;
    void (*Make)(File&);
    bool (*WasMade)(const Volume&);
    bool MayFailOnceMade = false;
};

void PrintTo(const Change& Printed, std::ostream* To) { *To << Printed.Name; }

bool IsGoneOrWhole(const Volume& On, std::u16string_view Path, const std::string& Data) {
    // A stream whose deletion failed keeps its mark for as long as it is in memory.
    if (Path.ends_with(u":s") && On.TryOpen(Path) == STATUS_DELETE_PENDING) return false;
    if (!On.Exists(Path)) return true;
    EXPECT_TRUE(On.ReadFile(Path) == Data) << ToUtf8(Path);
    return false;
}

bool WasReplaced(const Volume& On) {
    const std::string Data = On.ReadFile(u"\\d\\the victim");
    EXPECT_TRUE(Data == Source || Data == Victim);
    return Data == Source;
}

bool WasResized(const Volume& On, size_t Size) {
    const std::string Data = On.ReadFile(u"\\d\\the victim");
    std::string Resized = Victim;
    Resized.resize(Size);
    EXPECT_TRUE(Data == Victim || Data == Resized);
    return Data == Resized;
}

void Close(File& F) { F.Close(); }

// Those that close are given a handle that deletes on close.
const Change Changes[] = {
    {"DeleteFile", u"\\d\\the victim", Close,
     [](const Volume& On) { return IsGoneOrWhole(On, u"\\d\\the victim", Victim); }},
    {"DeleteLink", u"\\the source", Close, [](const Volume& On) { return IsGoneOrWhole(On, u"\\the source", Source); }},
    {"DeleteStream", u"\\link:s", Close, [](const Volume& On) { return IsGoneOrWhole(On, u"\\link:s", Victim); }},
    {"DeleteDirectory", u"\\d\\empty", Close, [](const Volume& On) { return !On.Exists(u"\\d\\empty"); }},
    {"RenameOver", u"\\the source", [](File& F) { F.Rename(u"\\d\\the victim", true); },
     [](const Volume& On) {
         EXPECT_EQ(WasReplaced(On), IsGoneOrWhole(On, u"\\the source", Source));
         return WasReplaced(On);
     }},
    {"LinkOver", u"\\the source", [](File& F) { F.Link(u"\\d\\the victim", true); }, WasReplaced},
    {"RenameDirectory", u"\\d", [](File& F) { F.Rename(u"a much longer name"); },
     [](const Volume& On) {
         const bool Moved = IsGoneOrWhole(On, u"\\d\\the victim", Victim);
         EXPECT_NE(Moved, IsGoneOrWhole(On, u"\\a much longer name\\the victim", Victim));
         return Moved;
     }},
    // The end of the last sector is cleared after the commit.
    {"Shrink", u"\\d\\the victim", [](File& F) { F.SetSize(100); },
     [](const Volume& On) { return WasResized(On, 100); }, true},
    {"Grow", u"\\d\\the victim", [](File& F) { F.SetSize(99'000); },
     [](const Volume& On) { return WasResized(On, 99'000); }},
    {"CutAllocation", u"\\d\\the victim", [](File& F) { F.SetAllocation(8192); },
     [](const Volume& On) { return WasResized(On, 8192); }},
};

class Interrupted : public VolumeTest, public testing::WithParamInterface<Change> {
protected:
    Interrupted() { Shape.DiskSize = 4 * MB; }

    // Cold leaves all of it to be read from the disk; otherwise the data is only in the cache.
    File Prepare(bool Cold) {
        Volume.CreateDirectory(u"\\d");
        Volume.CreateDirectory(u"\\d\\empty");
        Volume.WriteFile(u"\\d\\the victim", Victim);
        Volume.WriteFile(u"\\the source", Source);
        Volume.WriteFile(u"\\the source:s", Victim);
        Volume.Open(u"\\the source").Link(u"link");
        if (Cold) Dismount();
        File F = Volume.Open(GetParam().Opens, {.Share = FILE_SHARE_READ,
                                                .Options = GetParam().Make == Close ? FILE_DELETE_ON_CLOSE : 0});
        if (Cold) CcEmptyCache();
        SystemWaitForWorkers();
        return F;
    }

    // Arm(N) makes the Nth step of some kind fail, and Failures() counts those that have.
    void Sweep(bool Cold, auto Arm, auto Failures) {
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(Nth);
            File F = Prepare(Cold);
            const uint64_t Before = Failures();
            Arm(Nth);
            const NTSTATUS Status = StatusOf([&] { GetParam().Make(F); });
            SystemFailAllocation(0);
            Faults->ClearFailures();
            const bool Failed = Failures() != Before;
            F.Close();

            const bool Made = GetParam().WasMade(Volume);
            if (Status != STATUS_SUCCESS) {
                EXPECT_TRUE(Failed && (!Made || GetParam().MayFailOnceMade)) << StatusName(Status);
            } else {
                EXPECT_TRUE(Made || (Failed && GetParam().Make == Close)) << "only a close cannot report a failure";
            }
            if (!Made) {
                EXPECT_NE(Volume.TryOpen(GetParam().Opens), STATUS_SHARING_VIOLATION) << "the handle is still counted";
            }
            Dismount();
            EXPECT_EQ(GetParam().WasMade(Volume), Made);
            if (!Failed) return;
            Reformat(Shape);
        }
    }
};
INSTANTIATE_TEST_SUITE_P(Each, Interrupted, testing::ValuesIn(Changes),
                         [](const auto& Info) { return Info.param.Name; });

TEST_P(Interrupted, ByLackOfPool) {
    Sweep(
        false, [](uint64_t Nth) { SystemFailAllocation(Nth); }, SystemInjectedAllocationFailures);
}

TEST_P(Interrupted, ByAReadError) {
    Sweep(
        true, [&](uint64_t Nth) { Faults->FailTransfer(Nth, FaultDisk::Reads); },
        [&] { return Faults->Count().Failed; });
}

class FragmentedFile : public VolumeTest {
protected:
    FragmentedFile() { Shape.Format.ClusterSize = 512; }
};

// So many runs are freed in several transactions, and the request starts over between them.
TEST_F(FragmentedFile, IsTruncatedDeletedAndReplaced) {
    const std::string Data = Compressible(2 * MB);
    for (const auto* Path : {u"\\cut", u"\\cut:s", u"\\deleted", u"\\replaced"}) {
        const File F = Volume.Create(Path);
        F.SetCompressed();
        F.Write(0, Data);
        F.Flush();
        ASSERT_GT(F.Extents().size(), 300u);
    }
    Volume.Open(u"\\cut").SetSize(100);
    Volume.Remove(u"\\cut:s");
    Volume.Remove(u"\\deleted");
    Volume.Open(u"\\cut").Rename(u"replaced", true);
    Dismount();

    EXPECT_EQ(NamesIn(Volume, u"\\"), Utf8Names{"replaced"});
    const File F = Volume.Open(u"\\replaced");
    EXPECT_EQ(F.ReadAll(), Data.substr(0, 100));
    EXPECT_LE(F.Extents().size(), 2u);
    EXPECT_EQ(F.Streams().size(), 1u);
}

class FillingLog : public VolumeTest {
protected:
    FillingLog() { Shape.Format.LogSize = SmallestLogSize; }

    uint32_t TimesFull() const {
        struct {
            FILESYSTEM_STATISTICS Common;
            NTFS_STATISTICS Ntfs;
        } Processors[64]{};
        Check(SysFsControlFile(Volume.OpenVolume().Handle(), {}, FSCTL_FILESYSTEM_GET_STATISTICS, nullptr, 0,
                               Processors, sizeof(Processors)),
              u"statistics");
        uint32_t Times = 0;
        for (const auto& Processor : Processors) Times += Processor.Ntfs.LogFileFullExceptions;
        return Times;
    }

    // Closes so many handles in a row that the log fills in the middle of one.
    void CloseMany(auto Open) {
        std::vector<File> Handles;
        for (int Number = 0; Number < Count; ++Number) Handles.push_back(Open(Numbered(u"\\", Number)));
        const uint32_t Before = TimesFull();
        Handles.clear();
        EXPECT_GT(TimesFull(), Before);
        Dismount();
    }

    static constexpr int Count = 500;
};

TEST_F(FillingLog, DoesNotKeepACleanupFromItsWork) {
    CloseMany([&](const std::u16string& Name) {
        File F = Volume.Create(Name, {.AllocationSize = 16 * KB});
        F.Write(0, Noise(5000));
        return F;
    });
    for (const DirectoryEntry& Entry : Volume.List(u"\\")) {
        const StreamEntry Data = Volume.Open(u"\\" + Entry.Name).Streams().at(0);
        ASSERT_EQ(std::tie(Entry.Size, Data.Size, Data.AllocationSize), std::tuple(5000, 5000, 8192));
    }

    CloseMany([&](const std::u16string& Name) {
        return Volume.Create(Name + u":s", {.Options = FILE_DELETE_ON_CLOSE, .AllocationSize = 8 * KB});
    });
    for (int Number = 0; Number < Count; ++Number) ASSERT_FALSE(Volume.Exists(Numbered(u"\\", Number, u":s")));

    CloseMany([&](const std::u16string& Name) {
        Volume.Open(Name).Link(Name + u"-link");
        return Volume.Open(Name, {.Options = FILE_DELETE_ON_CLOSE});
    });
    EXPECT_EQ(Volume.List(u"\\").size(), size_t{Count});

    CloseMany(
        [&](const std::u16string& Name) { return Volume.Open(Name + u"-link", {.Options = FILE_DELETE_ON_CLOSE}); });
    EXPECT_EQ(NamesIn(Volume, u"\\"), Utf8Names{});
}

TEST_F(FillingLog, DoesNotUpsetRenamesAndLinks) {
    Volume.CreateDirectory(u"\\d");
    for (int Number = 0; Number < Count; ++Number) Volume.WriteFile(Numbered(u"\\d\\a victim ", Number), "victim");
    const File F = Volume.Create(u"\\f");
    const uint32_t Before = TimesFull();
    for (int Number = 0; Number < Count; ++Number) {
        (F.*(Number % 10 == 0 ? &File::Link : &File::Rename))(Numbered(u"\\d\\a victim ", Number), true, nullptr);
    }
    EXPECT_GT(TimesFull(), Before);
    EXPECT_EQ(F.Standard().NumberOfLinks, Count / 10 + 1u);
    EXPECT_EQ(Volume.List(u"\\d").size(), Count / 10 + 1u);
}

}  // namespace
}  // namespace orvane
