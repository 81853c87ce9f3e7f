// Extended attributes.
#include <algorithm>

#include "driver/requests/opening.h"

namespace orvane {
namespace {

using EaVector = std::vector<Ea>;

class ExtendedAttributes : public VolumeTest {
protected:
    // The entries that a query gives, which must end with this status.
    static EaVector Query(const File& Handle, const EA_QUERY& How, NTSTATUS Expected, uint32_t Length = 1024) {
        std::vector<uint8_t> Buffer(Length);
        IO_STATUS_BLOCK IoStatus{};
        EXPECT_STATUS(SysQueryEaFile(Handle.Handle(), &IoStatus, Buffer.data(), Length, How), Expected);
        return UnpackEas(std::span(Buffer).first(IoStatus.Information));
    }

    static EaVector QueryNames(const File& Handle, const Utf8Names& Names, NTSTATUS Expected, uint32_t Length = 1024) {
        std::string List;
        for (const std::string& Name : Names) {
            std::string Entry = std::string(4, '\0') + static_cast<char>(Name.size()) + Name + '\0';
            Entry.resize(AlignUp(Entry.size(), 4));
            if (&Name != &Names.back()) Entry[0] = static_cast<char>(Entry.size());
            List += Entry;
        }
        return Query(Handle, {List.data(), static_cast<uint32_t>(List.size())}, Expected, Length);
    }

    const EaVector Three{{"A", "1"}, {"BB", "22", FILE_NEED_EA}, {"CCC", "333"}};
};

TEST_F(ExtendedAttributes, AreMergedByName) {
    Volume.Create(u"\\f");
    Volume.CreateDirectory(u"\\d");
    for (const std::u16string_view Path : {u"\\f", u"\\d"}) {
        Volume.Open(Path).SetEas(PackEas({{"a", "1"}, {"b", "2", FILE_NEED_EA}, {"c", "3"}}));
        EXPECT_STATUS(Volume.TryOpen(Path, {.Options = FILE_NO_EA_KNOWLEDGE}), STATUS_ACCESS_DENIED);
        Volume.Open(Path).SetEas(PackEas({{"A", "longer"}, {"B", ""}, {"absent", ""}}));
        Dismount();

        const File Handle = Volume.Open(Path, {.Options = FILE_NO_EA_KNOWLEDGE});
        EXPECT_EQ(UnpackEas(Handle.Eas()), (EaVector{{"C", "3"}, {"A", "longer"}}));
        Handle.SetEas(PackEas({{"a", ""}, {"c", ""}}));
        Query(Handle, {.Restart = true}, STATUS_NO_EAS_ON_FILE);
        EXPECT_EQ(Handle.Query<FileEaInformation>().EaSize, 0u);
    }
}

TEST_F(ExtendedAttributes, GrowToTheLimitAndShrinkAgain) {
    Volume.Create(u"\\f");
    for (const size_t Size : {10, 900, 65525, 5000, 0, 30000, 10}) {
        const Ea Entry{"A", Noise(Size, Size)};
        Volume.Open(u"\\f").SetEas(PackEas({Entry}));
        if (Size > 1000) Dismount();
        EXPECT_TRUE(UnpackEas(Volume.Open(u"\\f").Eas()) == (Size != 0 ? EaVector{Entry} : EaVector{})) << Size;
    }
    EXPECT_STATUS(Volume.Open(u"\\f").SetEas(PackEas({{"A", Noise(65526)}})), STATUS_EA_TOO_LARGE);

    // Padding makes the stored list far larger than its packed size.
    EaVector Many;
    for (int Number = 1000; Number < 5500; ++Number) Many.push_back({"N" + std::to_string(Number), "xyz"});
    Volume.Create(u"\\many", {.Eas = PackEas(Many)});
    Dismount();
    EXPECT_TRUE(UnpackEas(Volume.Open(u"\\many").Eas()) == Many);
}

TEST_F(ExtendedAttributes, AreScannedInPieces) {
    const File Handle = Volume.Create(u"\\f", {.Eas = PackEas(Three)});
    Query(Handle, {}, STATUS_BUFFER_TOO_SMALL, 8);
    EXPECT_EQ(Query(Handle, {}, STATUS_BUFFER_OVERFLOW, 20), EaVector{Three[0]});
    EXPECT_EQ(Query(Handle, {.SingleEntry = true}, STATUS_SUCCESS), EaVector{Three[1]});
    EXPECT_EQ(Query(Handle, {}, STATUS_SUCCESS), EaVector{Three[2]});
    Query(Handle, {}, STATUS_NO_MORE_EAS);

    Query(Handle, {.Index = 0}, STATUS_NONEXISTENT_EA_ENTRY);
    Query(Handle, {.Index = 4}, STATUS_NO_MORE_EAS);
    Query(Handle, {.Index = 5}, STATUS_NONEXISTENT_EA_ENTRY);
    EXPECT_EQ(Query(Handle, {.SingleEntry = true, .Index = 2}, STATUS_SUCCESS), EaVector{Three[1]});

    Volume.Open(u"\\f").SetEas(PackEas({{"A", ""}}));
    Query(Handle, {}, STATUS_EA_CORRUPT_ERROR);
    EXPECT_EQ(Query(Handle, {.Restart = true}, STATUS_SUCCESS), (EaVector{Three[1], Three[2]}));
}

TEST_F(ExtendedAttributes, AreFoundByName) {
    const File Handle = Volume.Create(u"\\f", {.Eas = PackEas(Three), .Asynchronous = true});
    EXPECT_EQ(QueryNames(Handle, {"ccc", "none", "CCC", "a"}, STATUS_SUCCESS),
              (EaVector{Three[2], {"NONE", ""}, Three[0]}));
    EXPECT_EQ(QueryNames(Handle, {"a", "bb"}, STATUS_BUFFER_OVERFLOW, 20), EaVector{});
    QueryNames(Handle, {"a*"}, STATUS_INVALID_EA_NAME);
}

TEST_F(ExtendedAttributes, StayAsTheyWereAfterABadList) {
    const File Handle = Volume.Create(u"\\f", {.Eas = PackEas(Three)});
    std::vector<uint8_t> Truncated = PackEas({{"A", "9"}, {"B", "a long value"}});
    Truncated.resize(24);
    const std::pair<std::vector<uint8_t>, NTSTATUS> Cases[] = {
        {PackEas({{"A", "9"}, {"B?", "2"}}), STATUS_INVALID_EA_NAME},
        {PackEas({{"A", "9"}, {"B", "2", 1}}), STATUS_INVALID_EA_NAME},
        {PackEas({{"A", "9"}, {std::string(255, 'B'), "2"}}), STATUS_INVALID_EA_NAME},
        {Truncated, STATUS_EA_LIST_INCONSISTENT},
    };
    for (const auto& [List, Status] : Cases) {
        IO_STATUS_BLOCK IoStatus{};
        EXPECT_STATUS(SysSetEaFile(Handle.Handle(), &IoStatus, List.data(), List.size()), Status);
        EXPECT_EQ(IoStatus.Information, 12u);
    }
    {
        std::vector<uint8_t> List = PackEas({{"A", "9"}});
        const INACCESSIBLE_RANGE Hole(&List.back(), 1);
        EXPECT_STATUS(Handle.SetEas(List), STATUS_INVALID_USER_BUFFER);
        EXPECT_STATUS(SysQueryEaFile(Handle.Handle(), {}, List.data(), List.size(), {}), STATUS_INVALID_USER_BUFFER);
    }
    EXPECT_STATUS(Volume.Create(u"\\f:s").SetEas(PackEas(Three)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UnpackEas(Handle.Eas()), Three);
}

TEST_F(ExtendedAttributes, ThatAreDamagedAreNotWalked) {
    Allow.Damage = true;
    const std::string Name = "A-NAME-TO-FIND";
    Volume.Create(u"\\f", {.Eas = PackEas({{Name, "value"}})});
    Dismount();

    // Wherever the entry is stored, its value length lies just before its name.
    std::vector<uint8_t> Image(Disk->Size());
    Disk->Read(0, Image);
    const auto Find = [&](auto From) { return std::search(From, Image.end(), Name.begin(), Name.end()); };
    for (auto Found = Find(Image.begin()); Found != Image.end(); Found = Find(Found + 1)) Found[-1] = 0x7F;
    Disk->Write(0, Image, true);

    const File Handle = Volume.Open(u"\\f");
    EXPECT_STATUS(Handle.Eas(), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_STATUS(Handle.SetEas(PackEas(Three)), STATUS_FILE_CORRUPT_ERROR);
}

// A log of 256 KB, which a change to a large list can outgrow.
class ExtendedAttributesOnASmallLog : public ExtendedAttributes {
protected:
    ExtendedAttributesOnASmallLog() {
        Shape.DiskSize = 8 * MB;
        Shape.Format = {.ClusterSize = 512, .LogSize = 256 * KB};
    }
};

// A change that the log could never hold is refused, and leaves the list as it was. Shortening a list whose clusters
// lie apart logs both the old bytes and the release of each cluster.
TEST_F(ExtendedAttributesOnASmallLog, AChangeThatCannotFitIsRefused) {
    FragmentVolume(Volume, 512, MB, 1);
    const Ea Small{"SMALL", Noise(1250, 2)}, Changed{"SMALL", Noise(1250, 3)}, Rewritten{"LARGE", Noise(42800, 4)};
    const struct {
        size_t Large;
        EaVector Change, After;
        NTSTATUS Expected;
    } Cases[] = {
        {20000, {{"LARGE", ""}}, {Small}, STATUS_SUCCESS},
        {38000, {{"LARGE", ""}}, {Small}, STATUS_SUCCESS},
        {41500, {{"LARGE", ""}}, {Small}, STATUS_DISK_FULL},
        {42800, {Changed, {"LARGE", ""}}, {Changed}, STATUS_DISK_FULL},
        {42800, {Rewritten}, {Small, Rewritten}, STATUS_SUCCESS},
    };
    for (const auto& [Large, Change, After, Expected] : Cases) {
        const EaVector Before{{"LARGE", Noise(Large)}, Small};
        Volume.Create(u"\\f", {.Eas = PackEas(Before)});
        EXPECT_STATUS(Volume.Open(u"\\f").SetEas(PackEas(Change)), Expected) << Large;
        EXPECT_TRUE(UnpackEas(Volume.Open(u"\\f").Eas()) == (Expected == STATUS_SUCCESS ? After : Before)) << Large;
        Volume.Open(u"\\f").SetDeletePending();
    }
}

// A stream with a long name makes the list of attributes longer than a cluster. The EAs of an overwrite move the list
// out of the file record, and the removal of that stream shortens it again, before the data is freed.
TEST_F(ExtendedAttributesOnASmallLog, OverwriteThatMovesAListSurvivesAFailureAtAnyPoint) {
    FragmentVolume(Volume, 512, 3 * MB, 1);
    Volume.WriteFile(u"\\f", Noise(150 * KB));
    Volume.Create(u"\\f:" + std::u16string(150, u's'));
    Dismount();

    const EaVector Eas{{"NEW", Noise(1901)}};
    SweepPassingFailures(
        Disk->Clone(), FaultDisk::Writes,
        [&](const auto& Arm) {
            Arm();
            return Volume.TryOpen(u"\\f", {.Disposition = FILE_OVERWRITE, .Eas = PackEas(Eas)});
        },
        [&](NTSTATUS Status) {
            // One that fails may have committed part of its work, which the checker judges.
            if (Status != STATUS_SUCCESS) return;
            const File After = Volume.Open(u"\\f");
            EXPECT_EQ(NamesIn(After.Streams()), Utf8Names{"::$DATA"});
            EXPECT_EQ(UnpackEas(After.Eas()), Eas);
            EXPECT_EQ(After.Size(), 0);
        });
}

}  // namespace
}  // namespace orvane
