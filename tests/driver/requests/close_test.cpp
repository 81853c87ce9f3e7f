// The two lists on which closes wait, and opens and closes that race.
#include <random>
#include <thread>

#include "core/records.h"
#include "driver/requests/opening.h"

namespace orvane {
namespace {

using Closing = VolumeTest;

uint32_t UnclosedUserFiles() {
    SystemWaitForWorkers();
    const VCB* const Vcb = NtfsData.VcbQueue.Last();
    return Vcb->CloseCount - Vcb->SystemFileCloseCount;
}

TEST_F(Closing, KeepsTheDelayedListWithinItsBounds) {
    for (uint32_t Number = 0; Number <= MaxDelayedCloseCount; ++Number) Volume.Create(Numbered(u"\\f", Number));
    Dismount();
    Volume.OpenVolume();
    const auto Touch = [&](uint32_t Number) {
        FILE_NETWORK_OPEN_INFORMATION Answer;
        SysQueryFullAttributesFile(NO_HANDLE, Volume.DeviceName() + Numbered(u"\\f", Number), &Answer);
        SystemWaitForWorkers();
    };
    for (uint32_t Number = 0; Number < MaxDelayedCloseCount; ++Number) Touch(Number);
    Touch(0);
    EXPECT_EQ(NtfsData.DelayedCloseCount, MaxDelayedCloseCount);
    Touch(MaxDelayedCloseCount);
    EXPECT_EQ(NtfsData.DelayedCloseCount, MinDelayedCloseCount);
    Volume.Dismount();
    EXPECT_EQ(NtfsData.DelayedCloseCount, 0u);
}

TEST_F(Closing, LosesNoQueuedCloseToABusyVolume) {
    std::vector<File> Files;
    for (int Number = 0; Number < 8; ++Number) {
        Files.push_back(Volume.Create(Numbered(u"\\f", Number)));
        Files.back().Link(Numbered(u"\\g", Number));
        Files.push_back(Volume.Open(Numbered(u"\\g", Number)));
    }
    EXPECT_EQ(UnclosedUserFiles() - NtfsData.DelayedCloseCount, Files.size());
    {
        // The close of a file with two links needs the volume to itself.
        const CRITICAL_REGION Region;
        const RESOURCE_HOLD Busy(&NtfsData.VcbQueue.Last()->Resource, ResourceShared);
        const PROCESS_ATTACHMENT System(SystemInitialProcess());
        Files.clear();
    }
    EXPECT_EQ(UnclosedUserFiles() - NtfsData.DelayedCloseCount, 0u);
}

TEST_F(Closing, RacesWithOpensListingsAndWatches) {
    Volume.CreateDirectory(u"\\d");
    const auto Churn = [&](uint32_t Seed) {
        std::mt19937 Random(Seed);
        for (int Round = 0; Round < 400; ++Round) {
            const std::u16string Directory = Numbered(u"\\d\\directory ", Random() % 2);
            const std::u16string Path =
                Directory + Numbered(u"\\a long name ", Random() % 3, Random() % 4 ? u"" : u":s");
            const NTSTATUS Status = StatusOf([&] {
                PendingCall Call;
                alignas(8) uint8_t Buffer[256];
                const File Parent = Volume.Open(
                    Directory, {.Disposition = FILE_OPEN_IF, .Options = FILE_DIRECTORY_FILE, .Asynchronous = true});
                SysNotifyChangeDirectoryFile(Parent.Handle(), Call, Buffer, sizeof(Buffer), FILE_NOTIFY_VALID_MASK,
                                             true);
                const ScopeExit EndWatch([&] {
                    SysCancelIoFile(Parent.Handle());
                    Call.Wait();
                });
                const File Opened = Volume.Open(Path, {.Disposition = Random() % 2 ? FILE_OPEN_IF : FILE_SUPERSEDE,
                                                       .Options = Random() % 3 ? 0 : FILE_DELETE_ON_CLOSE});
                Opened.Write(0, Noise(Random() % 3000));
                Parent.List();
                Volume.OpenById(Opened.Id());
            });
            if (Status != STATUS_DELETE_PENDING) {
                EXPECT_STATUS(Status, STATUS_SUCCESS);
            }
        }
    };
    std::vector<std::jthread> Threads;
    for (uint32_t Seed = 0; Seed < 4; ++Seed) Threads.emplace_back(Churn, Seed);
}

}  // namespace
}  // namespace orvane
