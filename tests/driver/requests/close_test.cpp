// The two lists on which closes wait.
#include "core/records.h"
#include "driver/requests/opening.h"

namespace orvane {
namespace {

using Closing = VolumeTest;

uint32_t UnclosedUserFiles() {
    // Closes may run on worker threads, so the count settles once they are done. The volume's own
    // system files are taken off.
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
    // File 0 is on the list already, so it is put back rather than added, and the count stays. One
    // file more goes past the maximum, and the list is then cut down to its minimum.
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
        // This shared hold keeps a close from getting the volume exclusively, so the closes of the
        // 16 handles have to wait. Once the scope ends, the queued ones must still be carried out.
        const RESOURCE_HOLD Busy(&NtfsData.VcbQueue.Last()->Resource, ResourceShared);
        const PROCESS_ATTACHMENT System(SystemInitialProcess());
        Files.clear();
    }
    EXPECT_EQ(UnclosedUserFiles() - NtfsData.DelayedCloseCount, 0u);
}

}  // namespace
}  // namespace orvane
