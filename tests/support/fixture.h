// The common fixture: a blank volume at the start, and at the end a dismount, the checker's verdict and a search for
// leaks. Settings and registry values are changed in a derived fixture's constructor, before the driver loads.
#pragma once

#include <functional>

#include "support/expect.h"
#include "support/rig.h"

namespace orvane {

class VolumeTest : public testing::Test, public Rig {
protected:
    void SetUp() override;
    void TearDown() override;

    // Judges the present volume and goes on with a blank one.
    void Reformat(const Geometry& Other);

    // Runs a request once for each point at which a single failure can meet it: first the Nth allocation, then the
    // Nth disk transfer in that direction, each time on a fresh copy of Image. Request calls Arm just before the
    // request and returns its status, which must be success or the failure's own; Check then sees that status, and
    // the checker must find the volume sound. Stops at the first point that the request does not reach.
    using ArmedRequest = std::function<NTSTATUS(const std::function<void()>& Arm)>;
    void SweepPassingFailures(const std::shared_ptr<MemoryDisk>& Image, FaultDisk::Direction Transfers,
                              const ArmedRequest& Request, const std::function<void(NTSTATUS)>& Check = {});

    Geometry Shape;
};

// A call that may be left pending: give it as the reply of a system call on an asynchronous handle.
class PendingCall : NOT_COPYABLE {
public:
    PendingCall() { KeInitializeEvent(&Done, NotificationEvent, false); }
    operator IO_REPLY() { return {&IoStatus, &Done}; }

    bool IsDone() { return KeReadStateEvent(&Done); }
    NTSTATUS Wait() {
        KeWaitForSingleObject(&Done);
        return IoStatus.Status;
    }

    IO_STATUS_BLOCK IoStatus{};

private:
    KEVENT Done;
};

// A name with a number in it: Numbered(u"\\file-", 7).
inline std::u16string Numbered(std::u16string_view Stem, int64_t Number, std::u16string_view Ending = {}) {
    return std::u16string(Stem).append(ToUtf16(std::to_string(Number))).append(Ending);
}

}  // namespace orvane
