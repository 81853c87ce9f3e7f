// Opens that race with everything that can change what a name means. None may hang, crash or harm the volume.
#include <random>
#include <set>
#include <thread>

#include "driver/requests/opening.h"

namespace orvane {
namespace {

// Each thread drives a Racer of its own, and each Step performs one randomly chosen operation on a
// small set of names that the threads share, so that creates, renames, links, deletes, oplocks and
// watches keep meeting each other. A step may fail; the test turns its outcome into a status and
// accepts only those in a fixed set. The seed fixes a thread's random numbers, but not how the
// threads interleave.
class Racer {
public:
    Racer(const Volume& On, uint32_t Seed) : On(On), Random(Seed) {}

    void Step() {
        // One step in three runs without the privilege to pass through directories unchecked, so
        // both ways of checking a path are raced.
        const IMPERSONATION Identity({.Privileges = OneIn(3) ? 0u : uint32_t{SeChangeNotifyPrivilege}});
        const std::function<void()> Steps[] = {
            [&] { On.CreateDirectory(Directory()); },
            [&] { On.Remove(OneIn(3) ? Directory() : Path()); },
            [&] { On.Open(Directory()).Rename(Directory()); },
            [&] { On.Open(Path()).Rename(Path(), true); },
            [&] { On.Open(Path()).Link(Path(), true); },
            [&] { On.List(Directory(), OneIn(2) ? u"*" : u"*~1*"); },
            [&] { Query(); },
            [&] { Write(); },
            [&] { Write(); },
            [&] { On.OpenById(LastId, {.Disposition = OneIn(2) ? FILE_OPEN : FILE_OVERWRITE}); },
            [&] { HoldOplock(); },
            [&] { Watch(); },
        };
        Steps[Random() % std::size(Steps)]();
    }

private:
    bool OneIn(uint32_t Count) { return Random() % Count == 0; }

    std::u16string Directory() { return Numbered(u"\\outer directory ", Random() % 2, OneIn(2) ? u"" : u"\\inner"); }
    // Four directories and three last names make twelve paths. ALONGN~1 has the form of a short
    // name made from "a long name 0", so one file may be reached by two names.
    std::u16string Path() {
        return Directory() + (OneIn(4) ? u"\\ALONGN~1" : Numbered(u"\\a long name ", Random() % 2));
    }

    void Query() {
        FILE_NETWORK_OPEN_INFORMATION Answer;
        Check(SysQueryFullAttributesFile(NO_HANDLE, On.DeviceName() + Path(), &Answer), u"a query");
    }

    void Write() {
        // Zero stands twice, so half the opens have no special option. An unbuffered write must
        // cover whole sectors, hence the lengths of 512 bytes and 8 KB below.
        const uint32_t Options[] = {0, 0, FILE_DELETE_ON_CLOSE, FILE_NO_INTERMEDIATE_BUFFERING};
        const File Opened =
            On.Open(Path() + (OneIn(4) ? u":s" : u""), {.Disposition = OneIn(2) ? FILE_OPEN_IF : FILE_SUPERSEDE,
                                                        .Options = Options[Random() % std::size(Options)]});
        // Kept for a later open by id, when the file may already be gone.
        LastId = Opened.Id();
        Opened.Write(0, Noise(OneIn(2) ? 512 : 8 * KB));
    }

    // The owner must not wait for anything that could be waiting for it.
    void HoldOplock() {
        PendingCall Grant;
        File Owner = On.Open(Path(), {.Asynchronous = true});
        SysFsControlFile(Owner.Handle(), Grant, OneIn(2) ? FSCTL_REQUEST_BATCH_OPLOCK : FSCTL_REQUEST_OPLOCK_LEVEL_2);
        // The wait is bounded, since perhaps nobody comes to break the oplock.
        for (int Turns = 0; Turns < 20 && !Grant.IsDone(); ++Turns) std::this_thread::yield();
        if (OneIn(4)) SysCancelIoFile(Owner.Handle());
        Owner.Close();
        // Grant lives on this stack, so the request must be over before the method returns.
        Grant.Wait();
    }

    void Watch() {
        PendingCall Call;
        alignas(8) uint8_t Buffer[256];
        File Watched = On.Open(Directory(), {.Asynchronous = true});
        SysNotifyChangeDirectoryFile(Watched.Handle(), Call, Buffer, sizeof(Buffer), FILE_NOTIFY_VALID_MASK, true);
        // A failed write becomes a status that is dropped, so the close and the wait below are
        // still reached while Call and Buffer exist.
        StatusOf([&] { Write(); });
        if (OneIn(2)) SysCancelIoFile(Watched.Handle());
        Watched.Close();
        Call.Wait();
    }

    const Volume& On;
    std::mt19937 Random;
    int64_t LastId = -1;
};

using OpenRaces = VolumeTest;

TEST_F(OpenRaces, EndInOrdinaryRefusalsAtWorst) {
    const std::set<NTSTATUS> Ordinary{STATUS_SUCCESS,
                                      STATUS_OBJECT_NAME_NOT_FOUND,
                                      STATUS_OBJECT_PATH_NOT_FOUND,
                                      STATUS_OBJECT_NAME_COLLISION,
                                      STATUS_DELETE_PENDING,
                                      STATUS_DIRECTORY_NOT_EMPTY,
                                      STATUS_CANNOT_DELETE,
                                      STATUS_ACCESS_DENIED,
                                      STATUS_SHARING_VIOLATION,
                                      STATUS_INVALID_PARAMETER};
    Volume.Open(u"\\");
    std::vector<std::jthread> Threads;
    for (uint32_t Seed = 0; Seed < 4; ++Seed) {
        // Seed is copied because the loop goes on changing it. The threads join when the vector is
        // destroyed, which is before Ordinary goes.
        Threads.emplace_back([&, Seed] {
            Racer Mine(Volume, Seed);
            for (int Round = 0; Round < 1500; ++Round) {
                const NTSTATUS Status = StatusOf([&] { Mine.Step(); });
                EXPECT_TRUE(Ordinary.contains(Status)) << StatusName(Status);
                // One thread does this in 30 of its 1500 rounds.
                if (Seed == 0 && Round % 50 == 0) CcRunLazyWriter();
            }
        });
    }
}

}  // namespace
}  // namespace orvane
