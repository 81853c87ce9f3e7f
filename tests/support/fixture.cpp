/*
 * Passes what the rig finds on to the test framework and drives the sweep over single failures.
 * Judge must run before Leaks, because Leaks removes the drive that Judge still has to dismount
 * and check.
 */
#include "support/fixture.h"

#include <fmt/format.h>

namespace orvane {
namespace {

void Report(const std::vector<std::string>& Problems) {
    for (const std::string& Problem : Problems) ADD_FAILURE() << Problem;
}

}  // namespace

void VolumeTest::SetUp() { Insert(BlankDisk(Shape), Shape.Characteristics); }

void VolumeTest::TearDown() {
    Report(Judge());
    Report(Leaks());
}

void VolumeTest::Reformat(const Geometry& Other) {
    // Insert dismounts without judging, so the old volume has to be judged before SetUp replaces
    // it.
    Report(Judge());
    Shape = Other;
    SetUp();
}

void VolumeTest::SweepPassingFailures(const std::shared_ptr<MemoryDisk>& Image, FaultDisk::Direction Transfers,
                                      const ArmedRequest& Request, const std::function<void(NTSTATUS)>& Check) {
    const struct {
        const char* What;
        NTSTATUS Expected;
        std::function<void(uint64_t)> Arm;
    } Failures[] = {
        {"allocation", STATUS_INSUFFICIENT_RESOURCES, [](uint64_t Nth) { SystemFailAllocation(Nth); }},
        {"disk transfer", STATUS_IO_DEVICE_ERROR, [&](uint64_t Nth) { Faults->FailTransfer(Nth, Transfers); }},
    };
    for (const auto& [What, Expected, Arm] : Failures) {
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(fmt::format("failing {} {}", What, Nth));
            Insert(Image->Clone());
            const uint64_t Earlier = SystemInjectedAllocationFailures();
            const NTSTATUS Status = Request([&] { Arm(Nth); });
            SystemFailAllocation(0);
            Faults->ClearFailures();
            // Insert made a new fault disk, but the allocation counter runs on, so it is compared
            // with its earlier reading.
            const bool Met = SystemInjectedAllocationFailures() != Earlier || Faults->Count().Failed != 0;

            EXPECT_TRUE(Status == STATUS_SUCCESS || Status == Expected) << StatusName(Status);
            if (Check) Check(Status);
            EXPECT_EQ(Judge(), std::vector<std::string>{});
            // If the request makes three allocations, rounds 1 to 3 meet a failure, and round 4
            // passes unharmed, is judged too and ends the sweep.
            if (!Met) break;
        }
    }
}

}  // namespace orvane
