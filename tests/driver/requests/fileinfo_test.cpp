// Querying a file, and setting its times, attributes, position and sizes.
#include <thread>

#include "driver/requests/observe.h"

namespace orvane {
namespace {

using QueryInfo = VolumeTest;
using SetBasicInfo = VolumeTest;
using SetSizes = VolumeTest;

// The outcome of a query that was given so much room.
struct Answer {
    Answer(const File& From, FILE_INFORMATION_CLASS Class, uint32_t Room) : Bytes(Room) {
        IO_STATUS_BLOCK IoStatus{};
        Status = SysQueryInformationFile(From.Handle(), &IoStatus, Bytes.data(), Room, Class);
        Used = IoStatus.Information;
    }
    template <class Record>
    const Record& As() const {
        return *reinterpret_cast<const Record*>(Bytes.data());
    }

    std::vector<uint8_t> Bytes;
    NTSTATUS Status;
    size_t Used;
};

TEST_F(QueryInfo, GivesEverythingAtOnce) {
    Volume.CreateDirectory(u"\\dir");
    const File F = Volume.Create(u"\\dir\\file.txt", {.Attributes = FILE_ATTRIBUTE_HIDDEN});
    EXPECT_EQ(F.Query<FileEaInformation>().EaSize, 0u);
    F.SetEas(PackEas({{"N", "value"}}));
    F.Write(0, "0123456789");

    const Answer All(F, FileAllInformation, 200);
    ASSERT_STATUS(All.Status, STATUS_SUCCESS);
    EXPECT_EQ(All.Used, 100u + 26);
    const auto& Got = All.As<FILE_ALL_INFORMATION>();
    EXPECT_EQ(Got.BasicInformation.FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(Got.BasicInformation.CreationTime, KeQuerySystemTime());
    EXPECT_EQ(Got.StandardInformation.EndOfFile, 10);
    EXPECT_EQ(Got.StandardInformation.NumberOfLinks, 1u);
    EXPECT_EQ(Got.InternalInformation.IndexNumber, F.Id());
    EXPECT_EQ(Got.EaInformation.EaSize, 4u + 4 + 2 + 5);
    EXPECT_EQ(Got.AccessInformation.AccessFlags, F.Query<FileAccessInformation>().AccessFlags);
    EXPECT_EQ(Got.PositionInformation.CurrentByteOffset, 10);
    EXPECT_EQ(F.Query<FileNetworkOpenInformation>().EndOfFile, 10);
    EXPECT_STATUS(Answer(F, FileAllInformation, 112).Status, STATUS_BUFFER_OVERFLOW);
}

TEST_F(QueryInfo, GivesAsMuchOfANameAsFits) {
    Volume.CreateDirectory(u"\\dir");
    const File F = Volume.Create(u"\\dir\\long name.text");
    EXPECT_EQ(F.Name(), u"\\dir\\long name.text");
    EXPECT_EQ(Volume.Create(u"\\dir\\f:s").Name(), u"\\dir\\f:s");
    EXPECT_EQ(F.Name(FileAlternateNameInformation), u"LONGNA~1.TEX");

    const File ById = Volume.OpenById(F.Id());
    for (const auto Class : {FileNameInformation, FileAlternateNameInformation}) {
        const Answer Cut(F, Class, 12);
        EXPECT_STATUS(Cut.Status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(Cut.Used, 12u);
        EXPECT_EQ(Cut.As<FILE_NAME_INFORMATION>().FileNameLength, 8u);
        EXPECT_STATUS(ById.Name(Class), STATUS_INVALID_PARAMETER);
    }
    EXPECT_STATUS(Answer(ById, FileAllInformation, 200).Status, STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.OpenVolume().Basic(), STATUS_INVALID_PARAMETER);
}

TEST_F(QueryInfo, ListsWholeStreamEntriesOnly) {
    Volume.WriteFile(u"\\f", "0123456789");
    Volume.WriteFile(u"\\f:s1", Noise(5000));
    const File F = Volume.Open(u"\\f");
    const std::vector<StreamEntry> Streams = F.Streams();
    ASSERT_EQ(Streams.size(), 2u);
    EXPECT_EQ(std::tie(Streams[0].Name, Streams[0].Size, Streams[0].AllocationSize), std::tuple(u"::$DATA", 10, 16));
    EXPECT_EQ(std::tie(Streams[1].Name, Streams[1].Size, Streams[1].AllocationSize),
              std::tuple(u":s1:$DATA", 5000, 8192));

    EXPECT_EQ(Answer(F, FileStreamInformation, 82).Used, 82u);
    const Answer Cut(F, FileStreamInformation, 81);
    EXPECT_STATUS(Cut.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Cut.Used, 38u);
    EXPECT_EQ(Cut.As<FILE_STREAM_INFORMATION>().NextEntryOffset, 0u);

    for (int Number = 0; Number < 60; ++Number) Volume.Create(Numbered(u"\\f:more than one record holds ", Number));
    EXPECT_EQ(F.Streams().size(), 62u);
}

TEST_F(QueryInfo, TellsADirectoryFromItsStream) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    EXPECT_TRUE(Directory.Streams().empty());
    const File Stream = Volume.Create(u"\\d:s");
    EXPECT_TRUE(Directory.Standard().Directory);
    EXPECT_FALSE(Stream.Standard().Directory);
    EXPECT_TRUE(FlagOn(Directory.Query<FileNetworkOpenInformation>().FileAttributes, FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(FlagOn(Stream.Basic().FileAttributes, FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(QueryInfo, DescribesCompression) {
    File F = Volume.Create(u"\\f");
    F.Write(0, Compressible(256 * KB));
    EXPECT_EQ(F.Query<FileCompressionInformation>().CompressionFormat, COMPRESSION_FORMAT_NONE);
    F.SetCompressed();
    F.Close();
    Volume.CreateDirectory(u"\\d").SetCompressed();
    Dismount();

    const auto Got = Volume.Open(u"\\f").Query<FileCompressionInformation>();
    EXPECT_EQ(std::tuple(Got.CompressionFormat, Got.ClusterShift, Got.CompressionUnitShift, Got.ChunkShift),
              std::tuple(2, 12, 16, 12));
    EXPECT_GT(Got.CompressedFileSize, 0);
    EXPECT_LT(Got.CompressedFileSize, 256 * KB);
    EXPECT_EQ(Volume.Open(u"\\d").Query<FileCompressionInformation>().CompressionFormat, 2);
}

TEST_F(SetBasicInfo, TimesOutlastLaterWritesThroughTheHandle) {
    {
        const File F = Volume.Create(u"\\f");
        F.Write(0, "before");
        F.SetBasic({.CreationTime = 100, .LastAccessTime = 200, .LastWriteTime = 300, .ChangeTime = 400});
        EXPECT_EQ(EntryInRoot(Volume, u"f").CreationTime, 100);
        F.Append(Noise(9000));
        EXPECT_STATUS(F.SetBasic({.CreationTime = 1, .ChangeTime = -1}), STATUS_INVALID_PARAMETER);
    }
    Dismount();
    EXPECT_EQ(EntryInRoot(Volume, u"f").LastWriteTime, 300);
    const File F = Volume.Open(u"\\f");
    const FILE_BASIC_INFORMATION Got = F.Basic();
    EXPECT_EQ(std::tie(Got.CreationTime, Got.LastAccessTime, Got.LastWriteTime, Got.ChangeTime),
              std::tuple(100, 200, 300, 400));

    F.SetBasic({.LastWriteTime = 500});
    EXPECT_EQ(F.Basic().ChangeTime, KeQuerySystemTime());
}

TEST_F(SetBasicInfo, ChangesOnlyTheAttributesThatAreACallersToChange) {
    Volume.Create(u"\\f");
    Volume.CreateDirectory(u"\\d");
    const struct {
        std::u16string_view Path;
        uint32_t Asked, Expected;
    } Cases[] = {
        {u"\\f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_HIDDEN},
        {u"\\f", FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_TEMPORARY},
        {u"\\f", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {u"\\d", FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY},
        {u"\\", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto& [Path, Asked, Expected] : Cases) {
        const File F = Volume.Open(Path, {.Access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES});
        F.SetBasic({.FileAttributes = Asked});
        EXPECT_EQ(F.Basic().FileAttributes, Expected) << ToUtf8(Path) << " " << Asked;
    }
    EXPECT_STATUS(Volume.Open(u"\\f").SetBasic({.FileAttributes = FILE_ATTRIBUTE_DIRECTORY}), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.Open(u"\\d").SetBasic({.FileAttributes = FILE_ATTRIBUTE_TEMPORARY}), STATUS_INVALID_PARAMETER);
}

TEST_F(SetBasicInfo, PositionMustBeAlignedOnlyWithoutTheCache) {
    const auto Seek = [](const File& F, int64_t Offset) {
        return SysSetInformationFile(F.Handle(), &Offset, sizeof(Offset), FilePositionInformation);
    };
    Volume.Device()->AlignmentRequirement = 0x1FF;
    Dismount();
    const File Cached = Volume.Create(u"\\f");
    const File Direct = Volume.Open(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    EXPECT_STATUS(Seek(Cached, 513), STATUS_SUCCESS);
    EXPECT_STATUS(Seek(Direct, 1024), STATUS_SUCCESS);
    EXPECT_STATUS(Seek(Direct, 513), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Cached.Query<FilePositionInformation>().CurrentByteOffset, 513);
    EXPECT_EQ(Direct.Query<FilePositionInformation>().CurrentByteOffset, 1024);
}

TEST_F(SetSizes, KeepWhatFitsAndReadZerosBeyond) {
    const struct {
        size_t Written;
        void (File::*Set)(int64_t) const;
        int64_t Asked, Size, Allocation;
    } Cases[] = {
        {100, &File::SetAllocation, 5, 8, 8},
        {10, &File::SetAllocation, 9, 10, 16},
        {10, &File::SetAllocation, 17, 10, 4096},
        {9000, &File::SetAllocation, 4000, 4096, 4096},
        {9000, &File::SetAllocation, 0, 0, 0},
        {100, &File::SetSize, 300, 300, 304},
        {100, &File::SetSize, 3, 3, 8},
        {100, &File::SetSize, 1000, 1000, 4096},
        {100, &File::SetSize, 1024, 1024, 4096},
        {9000, &File::SetSize, 100, 100, 12288},
        {9000, &File::SetSize, MB + 1, MB + 1, MB + 4096},
    };
    for (const bool Cached : {false, true}) {
        for (const auto& [Written, Set, Asked, Size, Allocation] : Cases) {
            SCOPED_TRACE(testing::Message() << Written << " to " << Asked << ", cached " << Cached);
            std::string Expected = Noise(Written);
            Volume.WriteFile(u"\\f", Expected);
            if (!Cached) Dismount();
            {
                const File F = Volume.Open(u"\\f");
                (F.*Set)(Asked);
                EXPECT_EQ(F.Size(), Size);
                EXPECT_EQ(F.Standard().AllocationSize, Allocation);
                EXPECT_EQ(EntryInRoot(Volume, u"f").Size, Size);

                // Nothing that was cut off may come back.
                Expected.resize(Size);
                Expected.resize(Size + 200);
                F.SetSize(Size + 200);
                EXPECT_TRUE(F.ReadAll() == Expected);
            }
            Dismount();
            EXPECT_TRUE(Volume.ReadFile(u"\\f") == Expected);
            Volume.Remove(u"\\f");
        }
    }
}

TEST_F(SetSizes, LeftForCleanupAreNotLostToAnotherChange) {
    void (*const Changes[])(const File&) = {
        [](const File& F) { F.SetBasic({.LastWriteTime = 300}); }, [](const File& F) { F.SetAllocation(F.Size()); },
        [](const File& F) { F.SetAllocation(64 * KB); },           [](const File& F) { F.SetSize(F.Size()); },
        [](const File& F) { F.SetSize(F.Size() + 200); },          [](const File& F) { F.SetSize(F.Size() - 1); },
    };
    for (const size_t Size : {10, 5000}) {
        for (const auto& Change : Changes) {
            SCOPED_TRACE(testing::Message() << Size << " bytes, change " << &Change - Changes);
            File F = Volume.Create(u"\\f");
            F.Write(0, Noise(Size));
            F.Append("abc");
            Change(F);
            std::string Expected = Noise(Size) + "abc";
            Expected.resize(F.Size());
            F.Close();

            EXPECT_EQ(Volume.Open(u"\\f").Streams().at(0).Size, std::ssize(Expected));
            Dismount();
            EXPECT_TRUE(Volume.ReadFile(u"\\f") == Expected);
            Volume.Remove(u"\\f");
        }
    }
}

TEST_F(SetSizes, ThatAreRefusedChangeNothing) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    for (const size_t Size : {100, 9000}) {
        const File F = Volume.Create(Numbered(u"\\", Size));
        F.Write(0, Noise(Size));
        for (const auto Set : {&File::SetSize, &File::SetAllocation}) {
            EXPECT_STATUS((Directory.*Set)(0), STATUS_INVALID_PARAMETER);
            EXPECT_STATUS((F.*Set)(-1), STATUS_INVALID_PARAMETER);
            for (const int64_t Huge : {MAXLONGLONG, MAXLONGLONG - 4095, int64_t{1} << 50, 64 * MB})
                EXPECT_STATUS((F.*Set)(Huge), STATUS_DISK_FULL) << Huge;

            std::unique_ptr<USER_MAPPING> Mapping;
            ASSERT_STATUS(USER_MAPPING::Create(F.Handle(), false, 0, &Mapping), STATUS_SUCCESS);
            EXPECT_STATUS((F.*Set)(1), STATUS_USER_MAPPED_FILE);
        }
        EXPECT_EQ(F.ReadAll(), Noise(Size));
    }
}

TEST_F(SetSizes, TheLazyWriterRecordsHowFarTheDataIsValid) {
    const File F = Volume.Create(u"\\f");
    F.Write(0, Noise(100 * KB));
    CcRunLazyWriter();
    EXPECT_EQ(EntryInRoot(Volume, u"f").Size, 100 * KB);

    Volume.Create(u"\\forces the log", {.Options = FILE_WRITE_THROUGH}).Flush();
    CutPower();
    EXPECT_TRUE(Volume.ReadFile(u"\\f") == Noise(100 * KB));
}

TEST_F(SetSizes, AndEveryOtherChangeMayComeAtOnce) {
    const File Keeper = Volume.Create(u"\\f");
    void (*const Jobs[])(const File&, int) = {
        [](const File& F, int Round) { F.SetSize(Round % 7 * 3000); },
        [](const File& F, int Round) { F.SetAllocation(Round % 5 * 4000); },
        [](const File& F, int) { F.Append(Noise(700)); },
        [](const File& F, int Round) { F.SetBasic({.LastWriteTime = Round, .FileAttributes = FILE_ATTRIBUTE_HIDDEN}); },
        [](const File& F, int Round) { F.Rename(Numbered(u"name ", Round)); },
        [](const File& F, int) {
            const auto All = Answer(F, FileAllInformation, 200).As<FILE_ALL_INFORMATION>();
            EXPECT_LE(All.StandardInformation.EndOfFile, All.StandardInformation.AllocationSize);
            CcRunLazyWriter();
        },
    };
    std::vector<File> Handles;
    for (size_t Job = 0; Job < std::size(Jobs); ++Job) Handles.push_back(Volume.Open(u"\\f"));
    std::vector<std::jthread> Workers;
    for (size_t Job = 0; Job < std::size(Jobs); ++Job) {
        Workers.emplace_back([&, Job] {
            for (int Round = 0; Round < 300; ++Round) EXPECT_STATUS(Jobs[Job](Handles[Job], Round), STATUS_SUCCESS);
        });
    }
}

}  // namespace
}  // namespace orvane
