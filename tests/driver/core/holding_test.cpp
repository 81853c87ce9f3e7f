// Holding files for a request and for the cache, and the queries that are answered without a request.
#include <algorithm>
#include <future>

#include "core/filobsup/fastinfo.h"
#include "core/resrcsup/acquire.h"
#include "core/resrcsup/callbacks.h"
#include "driver/core/records.h"
#include "ondisk/attrsup/sizes.h"

namespace orvane {
namespace {

// Checks who owns a file's resources and when they are let go, and which information queries are
// answered without an IRP. The Holding tests acquire inside a request and look at ownership during
// it and after it. Refusals are asked for from a second thread, because a resource lets its owner
// in again. FastQuery calls the fast I/O routines directly and compares what they answer with what
// they leave to a request.
bool InAnotherThread(auto Ask) { return std::async(std::launch::async, Ask).get(); }

using Holding = VolumeTest;

TEST_F(Holding, AChangedFileIsKeptUntilTheCommit) {
    const File F = Volume.Create(u"\\f");
    const Records On(F);
    const auto Change = [&](IRP_CONTEXT* IrpContext) {
        NtfsAcquireExclusiveScb(IrpContext, On.Scb);
        // Nests inside the exclusive hold, so the release that follows still leaves this thread
        // the exclusive owner.
        NtfsAcquireSharedScb(IrpContext, On.Scb);
        NtfsReleaseScb(IrpContext, On.Scb);
        EXPECT_TRUE(NtfsIsExclusiveScb(On.Scb));

        On.Fcb->Info.CreationTime += 1;
        NtfsWriteStandardInformation(IrpContext, On.Fcb);
        // Balances the first acquisition, yet ownership stays: the standard information written
        // above keeps the file held until the request ends.
        NtfsReleaseScb(IrpContext, On.Scb);
        EXPECT_TRUE(NtfsIsExclusiveScb(On.Scb));
        SetFlag(On.Fcb->InfoFlags, FCB_INFO_UPDATE_CREATION);
    };
    EXPECT_STATUS(RunAsRequest(On, Change), STATUS_SUCCESS);
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(On.Fcb->Resource), 0u);
}

TEST_F(Holding, AnyNumberOfStreamsIsKeptForARequest) {
    std::vector<File> Files;
    for (int Number = 0; Number < 9; ++Number) Files.push_back(Volume.Create(Numbered(u"\\f", Number)));
    const auto CountHeld = [&] {
        return std::ranges::count_if(Files, [](const File& F) { return NtfsIsExclusiveScb(Records(F).Scb); });
    };
    const auto Acquire = [&](IRP_CONTEXT* IrpContext) {
        for (const File& F : Files) NtfsAcquireSharedScbForTransaction(IrpContext, Records(F).Scb);
        // The streams were asked for as shared, but CountHeld counts exclusive owners, so all nine
        // were in fact taken exclusively.
        EXPECT_EQ(CountHeld(), 9) << "none has been logged yet";
    };
    EXPECT_STATUS(RunAsRequest(Records(Files[0]), Acquire), STATUS_SUCCESS);
    EXPECT_EQ(CountHeld(), 0);

    // Memory runs out partway through the acquisitions. The request must then fail and also give
    // back the streams it had already taken, so the count returns to 0.
    SystemFailAllocation(2, 1, PoolTag("NtFV"));
    EXPECT_STATUS(RunAsRequest(Records(Files[0]), Acquire), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CountHeld(), 0);
}

TEST_F(Holding, ThePageWriterIsTurnedAwayRatherThanKeptWaiting) {
    const File F = Volume.Create(u"\\f");
    F.SetCompressed();
    F.Write(0, Compressible(100 * KB));
    const Records On(F);
    const auto MayWrite = [&] {
        ERESOURCE* Held;
        const NTSTATUS Status = NtfsAcquireForModWrite(On.FileObject, 100 * KB, &Held, nullptr);
        // A resource handed back belongs to this caller; left unreleased, it would disturb the
        // checks that follow.
        if (Held != nullptr) ExReleaseResourceLite(Held);
        return Status == STATUS_SUCCESS;
    };
    EXPECT_FALSE(MayWrite()) << "compressed data is extended only by the lazy writer";
    F.Flush();
    EXPECT_TRUE(MayWrite());

    // Stays held by this thread over the next three checks. They ask from other threads, and the
    // last two pass false for waiting, so a refusal comes back at once.
    NtfsAcquireForCreateSection(On.FileObject);
    EXPECT_FALSE(InAnotherThread(MayWrite));
    EXPECT_FALSE(InAnotherThread([&] { return NtfsAcquireScbForLazyWrite(On.Scb, false); }));
    EXPECT_FALSE(InAnotherThread([&] { return NtfsAcquireScbForReadAhead(On.Scb, false); }));
    NtfsReleaseForCreateSection(On.FileObject);
}

class FastQuery : public VolumeTest {
protected:
    // How many of the three queries are answered.
    static int Answered(const Records& On, bool Wait = true) {
        FILE_BASIC_INFORMATION Basic;
        FILE_STANDARD_INFORMATION Standard;
        FILE_NETWORK_OPEN_INFORMATION Network;
        IO_STATUS_BLOCK IoStatus;
        return NtfsDispatchFastIoQueryBasicInfo(On.FileObject, Wait, &Basic, &IoStatus, nullptr) +
               NtfsDispatchFastIoQueryStandardInfo(On.FileObject, Wait, &Standard, &IoStatus, nullptr) +
               NtfsDispatchFastIoQueryNetworkOpenInfo(On.FileObject, Wait, &Network, &IoStatus, nullptr);
    }
};

TEST_F(FastQuery, DescribesTheStreamThatWasOpened) {
    Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\f", Noise(5000));
    Volume.WriteFile(u"\\d:s", "stream");
    Volume.Create(u"\\f:packed").SetCompressed();
    Volume.Open(u"\\f").SetBasic({.FileAttributes = FILE_ATTRIBUTE_NORMAL});
    Volume.Open(u"\\d").SetBasic({.FileAttributes = FILE_ATTRIBUTE_HIDDEN});

    // Attributes mix what belongs to the file with what belongs to the stream. The stream \d:s is
    // hidden like its directory but lacks the directory bit, and its size is the 6 bytes of
    // "stream"; \f:packed is compressed although \f is not.
    const struct {
        std::u16string_view Path;
        uint32_t Attributes;
        int64_t Size;
    } Cases[] = {
        {u"\\f", FILE_ATTRIBUTE_NORMAL, 5000},
        {u"\\f:packed", FILE_ATTRIBUTE_COMPRESSED, 0},
        {u"\\d", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, 0},
        {u"\\d:s", FILE_ATTRIBUTE_HIDDEN, 6},
    };
    for (const auto& [Path, Attributes, Size] : Cases) {
        SCOPED_TRACE(ToUtf8(Path));
        const File F = Volume.Open(Path);
        FILE_OBJECT* const FileObject = Records(F).FileObject;
        FILE_BASIC_INFORMATION Basic;
        FILE_STANDARD_INFORMATION Standard;
        FILE_NETWORK_OPEN_INFORMATION Network;
        IO_STATUS_BLOCK Answers[3];
        ASSERT_TRUE(NtfsDispatchFastIoQueryBasicInfo(FileObject, true, &Basic, &Answers[0], nullptr));
        ASSERT_TRUE(NtfsDispatchFastIoQueryStandardInfo(FileObject, true, &Standard, &Answers[1], nullptr));
        ASSERT_TRUE(NtfsDispatchFastIoQueryNetworkOpenInfo(FileObject, true, &Network, &Answers[2], nullptr));

        // Information is the size of the structure filled in: 40, 24 and 56 bytes.
        EXPECT_EQ(std::tie(Answers[0].Information, Answers[1].Information, Answers[2].Information),
                  std::tuple(40u, 24u, 56u));
        EXPECT_EQ(std::tie(Basic.FileAttributes, Network.FileAttributes), std::tie(Attributes, Attributes));
        EXPECT_EQ(std::tie(Standard.EndOfFile, Network.EndOfFile), std::tie(Size, Size));
        EXPECT_EQ(Standard.Directory != 0, FlagOn(Attributes, FILE_ATTRIBUTE_DIRECTORY));
    }
}

TEST_F(FastQuery, LeavesToARequestWhatItCannotAnswer) {
    // A handle to the volume itself has no file to describe, so all three queries decline.
    EXPECT_EQ(Answered(Records(Volume.OpenVolume())), 0);

    const File F = Volume.Create(u"\\f");
    const Records On(F);
    // Not being allowed to wait does no harm while the resource is free. Once it is held
    // exclusively below, the same call from another thread gets 0 answers.
    EXPECT_EQ(Answered(On, false), 3);
    {
        const RESOURCE_HOLD Busy(On.Fcb->Resource, ResourceExclusive);
        EXPECT_TRUE(InAnotherThread([&] { return Answered(On, false) == 0; }));
    }

    File Doomed = Volume.Create(u"\\doomed", {.Options = FILE_DELETE_ON_CLOSE});
    const Records Gone(Doomed);
    // Keeps the file object alive past the close, so that the queries meet a deleted file and not
    // freed memory.
    ObReferenceObject(Gone.FileObject);
    Doomed.Close();
    EXPECT_EQ(Answered(Gone), 0);
    ObDereferenceObject(Gone.FileObject);

    Dismount();
    // The handle is still open here, but its volume is dismounted, which is enough for a refusal.
    EXPECT_EQ(Answered(On), 0);
}

}  // namespace
}  // namespace orvane
