// Transfers that bypass the cache: of streams, aligned or not, of the volume, and of the paging file.
#include "core/records.h"
#include "driver/io/transfer.h"

namespace orvane {
namespace {

using NonCachedIo = TransferTest;

TEST_F(NonCachedIo, NothingBeyondTheValidDataComesFromTheDisk) {
    const File Open = Volume.Create(u"\\f", Unbuffered);
    Open.Write(0, Noise(4096));
    Open.SetSize(MB);
    // The valid data ends at 4096, in the middle of this read, so the second half must be zeros
    // whatever its clusters hold. The next read lies wholly beyond and may not touch the disk at
    // all.
    EXPECT_TRUE(Same(Open.Read(0, 8192), Noise(4096) + Zeros(4096)));
    EXPECT_EQ(DiskReadsOf([&] { EXPECT_TRUE(Same(Open.Read(8192, 8192), Zeros(8192))); }), 0u);
    EXPECT_EQ(Open.Read(MB, 512), "");

    // The write leaves a gap of almost 5 MB after the valid data, which must read as zeros once
    // the valid length has moved past it.
    Open.Write(5 * MB, Noise(512));
    EXPECT_TRUE(Same(Open.ReadAll(), Noise(4096) + Zeros(5 * MB - 4096) + Noise(512)));
}

TEST_F(NonCachedIo, AgreesWithTheCache) {
    const File Cached = Volume.Create(u"\\f");
    const File Direct = Volume.Open(u"\\f", Unbuffered);
    std::string Expected = Noise(16 * KB);
    Cached.Write(0, Expected);
    EXPECT_TRUE(Same(Direct.ReadAll(), Expected));

    // Both writes fall into the first page: bytes 100 to 104 are dirty in the cache while 512 to
    // 1535 go straight to the disk. Dropping the page unwritten would lose the first, and writing
    // it back later would undo the second.
    Cached.Write(100, "dirty");
    Direct.Write(512, Noise(1024, 2));
    Direct.Append(Noise(512, 3));
    Expected.replace(100, 5, "dirty").replace(512, 1024, Noise(1024, 2)).append(Noise(512, 3));
    EXPECT_TRUE(Same(Cached.ReadAll(), Expected));
    // With the cache emptied, the last comparison shows that the disk agrees too.
    CcEmptyCache();
    EXPECT_TRUE(Same(Direct.ReadAll(), Expected));
}

TEST_F(NonCachedIo, ResidentValuesAreCopiedWithCare) {
    const File Open = Volume.Create(u"\\f", Unbuffered);
    Open.Write(0, Noise(512));
    // No extents means that the value lies in the file record, so the transfers below are copies
    // between the record and the caller's buffer, not disk transfers.
    EXPECT_TRUE(Open.Extents().empty());
    std::string Buffer(512, '?');
    {
        // The buffer is out of reach until the block ends. Both calls must return a status for it,
        // and the failed write may not leave a part of itself in the record.
        const INACCESSIBLE_RANGE Bad(Buffer.data(), Buffer.size());
        EXPECT_STATUS(Open.Read(0, Buffer), STATUS_INVALID_USER_BUFFER);
        EXPECT_STATUS(Open.Write(0, Buffer), STATUS_INVALID_USER_BUFFER);
    }
    EXPECT_TRUE(Same(Open.ReadAll(), Noise(512)));

    // The value that leaves the record must not land on top of the write that drove it out.
    Open.Write(0, Noise(2048, 2));
    CcEmptyCache();
    EXPECT_TRUE(Same(Open.ReadAll(), Noise(2048, 2)));
}

TEST_F(NonCachedIo, UnalignedReadsGoThroughWholeSectors) {
    const std::string Data = Noise(8192);
    Store(u"\\f", Data);
    const File Open = Volume.Open(u"\\f");
    const FileObjectOf Object(Open);
    const struct {
        uint32_t Offset, Length, Delivered, DiskReads;
    } Cases[] = {{100, 1000, 1000, 3}, {100, 10, 10, 1}, {512, 600, 600, 2}, {500, 12, 12, 1}, {8000, 1000, 192, 1}};
    for (const auto [Offset, Length, Delivered, DiskReads] : Cases) {
        std::string Buffer(Length, '?');
        IO_STATUS_BLOCK Outcome;
        EXPECT_EQ(DiskReadsOf([&] { Outcome = Object.SendNonCached(IRP_MJ_READ, Offset, Buffer); }), DiskReads);
        // Taking as many bytes as the outcome reports checks the count together with the data.
        EXPECT_TRUE(Same(Buffer.substr(0, Outcome.Information), Data.substr(Offset, Delivered))) << Offset;
    }
}

TEST_F(NonCachedIo, OnlyTheLastSectorMayBeWrittenInPart) {
    Store(u"\\f", Noise(4096));
    const File Open = Volume.Open(u"\\f", Unbuffered);
    // Longer than any of the writes and filled with one letter, so that bytes taken from beyond a
    // request would show up in the file.
    std::string Memory(1024, 's');
    const FileObjectOf Object(Open);
    // The first request ends within a sector that is not the file's last, and the second begins
    // within one. Both must be refused before they change the size.
    EXPECT_STATUS(Object.SendNonCached(IRP_MJ_WRITE, 0, {Memory.data(), 100}).Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_STATUS(Object.SendNonCached(IRP_MJ_WRITE, 4100, {Memory.data(), 512}).Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Open.Size(), 4096);

    // What follows the caller's buffer in memory must not become the file's when that grows.
    EXPECT_EQ(Object.SendNonCached(IRP_MJ_WRITE, 4096, {Memory.data(), 600}).Information, 600u);
    // The part write ended at 4696, within the sector that runs to 5120. Growing the file exposes
    // the rest of that sector, which must be zeros and not the letters that follow in Memory.
    Open.Write(8192, Noise(512));
    EXPECT_TRUE(Same(Open.Read(4096, 4096), std::string(600, 's') + Zeros(4096 - 600)));
}

TEST_F(NonCachedIo, FragmentsGoInPassesOfEight) {
    const std::string Data = Noise(9 * Cluster());
    StoreFragmented(u"\\f", Data);
    const File Open = Volume.Open(u"\\f", UnbufferedAsync);
    // An earlier read gets whatever the driver must first load to find the clusters, so that the
    // transfers held below are those of the data.
    Open.Read(0, 512);

    for (const int64_t Runs : {1, 3, 9}) {
        std::string Buffer(Runs * Cluster(), '?');
        PendingCall Read;
        Faults->Hold();
        EXPECT_STATUS(SysReadFile(Open.Handle(), Read, Buffer.data(), Buffer.size(), 0), STATUS_PENDING);
        // One run gives one transfer and three give three, but nine give eight: the ninth has to
        // wait until the first pass is released. The request stays pending as long as the disk
        // holds them.
        Faults->WaitUntilHeld(Min(Runs, 8));
        EXPECT_EQ(Faults->HeldCount(), size_t(Min(Runs, 8)));
        EXPECT_FALSE(Read.IsDone());
        Faults->Release();
        EXPECT_STATUS(Read.Wait(), STATUS_SUCCESS);
        EXPECT_TRUE(Same(Buffer.substr(0, Read.IoStatus.Information), Data.substr(0, Buffer.size())));
    }
}

TEST_F(NonCachedIo, AFailedAsynchronousTransferIsRedoneByAWorker) {
    StoreFragmented(u"\\f", Noise(3 * Cluster()));
    const File Open = Volume.Open(u"\\f", UnbufferedAsync);
    for (const int64_t Runs : {1, 3}) {
        for (const bool Elsewhere : {false, true}) {
            Faults->CompleteElsewhere(Elsewhere);
            // The second argument is 1, 2, 3 and 4 over the four rounds, so data left by an
            // earlier round cannot pass for this one's.
            const std::string Data = Noise(Runs * Cluster(), Runs + Elsewhere);
            std::string Buffer(Data.size(), '?');
            // The status blocks and both buffers belong to the transfers until Wait returns, so
            // they must outlive the calls.
            PendingCall Write, Read;
            Faults->FailTransfer(1, FaultDisk::Writes);
            SysWriteFile(Open.Handle(), Write, Data.data(), Data.size(), 0);
            EXPECT_STATUS(Write.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(Write.IoStatus.Information, Data.size());
            // The number picks the transfer that fails, here the last of the request's runs, after
            // the others may already have succeeded. The caller sees success and the full data all
            // the same.
            Faults->FailTransfer(Runs, FaultDisk::Reads);
            SysReadFile(Open.Handle(), Read, Buffer.data(), Buffer.size(), 0);
            EXPECT_STATUS(Read.Wait(), STATUS_SUCCESS);
            EXPECT_TRUE(Same(Buffer, Data));
        }
    }
    // Two run counts, two ways of completion, and one write and one read failed in each round: 2 *
    // 2 * 2 = 8. More would mean that a repeated transfer had failed as well.
    EXPECT_EQ(Faults->Count().Failed, 8u);
}

TEST_F(NonCachedIo, AFailedExtensionIsTakenBack) {
    // The clusters for the append are there beforehand, so the failure is that of the data
    // transfer and not of an allocation.
    const File Open = Volume.Create(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING, .AllocationSize = 64 * KB});
    Open.Write(0, Noise(4096));
    Faults->FailTransfer(1, FaultDisk::Writes, STATUS_DEVICE_NOT_READY);
    EXPECT_STATUS(Open.Append(Noise(8192)), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Open.Size(), 4096);
    // Growing the file again shows whether the valid length was taken back with the size. If it
    // had stayed at 12288, bytes of the failed append or old contents of the clusters could
    // appear.
    Open.SetSize(64 * KB);
    EXPECT_TRUE(Same(Open.ReadAll(), Noise(4096) + Zeros(60 * KB)));
}

TEST_F(NonCachedIo, TheVolumeIsReachedByOffsetUpToItsEnd) {
    Store(u"\\f", Noise(4096));
    const int64_t Offset = DiskOffset(Volume.Open(u"\\f"), 0);
    const File Whole = Volume.OpenVolume();
    const int64_t End = Whole.Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA).TotalClusters * Cluster();
    // The offset is a whole sector but not a whole cluster, and one disk read must do. RawRead
    // adds nothing to the count.
    EXPECT_EQ(DiskReadsOf([&] { EXPECT_TRUE(Same(Whole.Read(512, 4096), RawRead(512, 4096))); }), 1u);
    Whole.Write(Offset, Noise(512, 2));
    EXPECT_TRUE(Same(RawRead(Offset, 512), Noise(512, 2)));

    // Taken before the write at End, to show later that this write never reached the disk.
    const std::string Beyond = RawRead(End, 512);
    // Crossing the end cuts a read to the 512 bytes before it, and starting at the end gives
    // nothing. The control below lifts this limit for the handle.
    EXPECT_EQ(Whole.Read(End - 512, 1024).size(), 512u);
    EXPECT_EQ(Whole.Read(End, 512), "");
    Whole.Write(End, Noise(512));
    Whole.Control(FSCTL_ALLOW_EXTENDED_DASD_IO);
    EXPECT_TRUE(Same(Whole.Read(End, 512), Beyond));

    const File Async = Volume.Open(u"", {.Access = GENERIC_READ, .Share = 3, .Asynchronous = true});
    std::string Buffer(512, '?');
    PendingCall Read;
    EXPECT_STATUS(SysReadFile(Async.Handle(), Read, Buffer.data(), 512, Offset), STATUS_PENDING);
    EXPECT_STATUS(Read.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Same(Buffer, Noise(512, 2)));
}

class PagingFileIo : public TransferTest {
protected:
    // A volume that has had a paging file refuses to be dismounted. This one is made to forget, so that it can be
    // judged.
    File OpenSwap() {
        // The file was stored through ordinary opens. The dismount drops what the driver remembers
        // of them before the file is opened as a paging file.
        Dismount();
        const KERNEL_CALLER Kernel;
        File Swap = Volume.Open(u"\\swap", {.Options = FILE_NO_INTERMEDIATE_BUFFERING, .PagingFile = true});
        ClearFlag(static_cast<SCB*>(FileObjectOf(Swap)->FsContext)->Vcb->VcbState, VCB_STATE_HAS_PAGING_FILE);
        return Swap;
    }
};

TEST_F(PagingFileIo, ThePagingFileReportsLostPagesAndIsMended) {
    const std::string Data = Noise(4 * PAGE_SIZE);
    StoreFragmented(u"\\swap", Data);
    const File Swap = OpenSwap();
    std::string Buffer(Data.size(), '?');
    EXPECT_STATUS(MmReadPagingFile(Swap.Handle(), 0, Buffer.data(), Buffer.size()), STATUS_SUCCESS);
    EXPECT_TRUE(Same(Buffer, Data));

    // One run goes as the request itself, and several as requests of their own.
    for (const int64_t Pages : {1, 4}) {
        // The bad sector lies in the last page, so with four runs the requests before it can
        // succeed and the failure of one must still reach the caller.
        const int64_t Last = (Pages - 1) * PAGE_SIZE;
        const int64_t Bad = DiskOffset(Swap, Last);
        const std::string Fresh = Noise(Pages * PAGE_SIZE, Pages + 1);
        Faults->FailSectors(Bad, 512, FaultDisk::ReadsAndWrites);
        // The failed write has already given the page a new cluster when it returns, but the
        // caller has to send the data again. The old place goes on failing, so the second write
        // succeeds only at the new one.
        EXPECT_STATUS(MmWritePagingFile(Swap.Handle(), 0, Fresh.data(), Fresh.size()), STATUS_DEVICE_DATA_ERROR);
        EXPECT_NE(DiskOffset(Swap, Last), Bad);
        EXPECT_STATUS(MmWritePagingFile(Swap.Handle(), 0, Fresh.data(), Fresh.size()), STATUS_SUCCESS);
        EXPECT_STATUS(MmReadPagingFile(Swap.Handle(), 0, Buffer.data(), Fresh.size()), STATUS_SUCCESS);
        EXPECT_TRUE(Same(Buffer.substr(0, Fresh.size()), Fresh));
    }
}

// A cluster moves whole: the pages that share it are copied, and of a page that could not be read only its
// unreadable sectors are lost. None shows what the new cluster held before.
TEST_F(PagingFileIo, MendingThePagingFileSparesPagesThatShareTheCluster) {
    // With clusters of 4096 bytes each page has its own; with 16384 the whole file is one cluster,
    // and mending one page moves the other three with it.
    for (const uint32_t ClusterSize : {4096, 16384}) {
        Reformat({.DiskSize = 16 * MB, .Format = {.ClusterSize = ClusterSize}});
        SCOPED_TRACE(ClusterSize);
        std::string Data = Noise(16 * KB);
        Store(u"\\swap", Data);
        const File Swap = OpenSwap();
        const auto Read = [&](int64_t Offset, std::string& Into) {
            return MmReadPagingFile(Swap.Handle(), Offset, Into.data(), Into.size());
        };

        const std::string Fresh = Noise(PAGE_SIZE, 2);
        const int64_t Unwritable = DiskOffset(Swap, PAGE_SIZE);
        Faults->FailSectors(Unwritable, 512, FaultDisk::Writes);
        EXPECT_STATUS(MmWritePagingFile(Swap.Handle(), PAGE_SIZE, Fresh.data(), PAGE_SIZE), STATUS_DEVICE_DATA_ERROR);
        EXPECT_NE(DiskOffset(Swap, PAGE_SIZE), Unwritable);
        EXPECT_STATUS(MmWritePagingFile(Swap.Handle(), PAGE_SIZE, Fresh.data(), PAGE_SIZE), STATUS_SUCCESS);
        Data.replace(PAGE_SIZE, PAGE_SIZE, Fresh);

        std::string Page(PAGE_SIZE, '?');
        // Looked up only now, because with the large cluster the failed write above has moved this
        // page as well.
        const int64_t Unreadable = DiskOffset(Swap, 2 * PAGE_SIZE) + 512;
        Faults->FailSectors(Unreadable, 512, FaultDisk::Reads);
        EXPECT_STATUS(Read(2 * PAGE_SIZE, Page), STATUS_DEVICE_DATA_ERROR);
        EXPECT_NE(DiskOffset(Swap, 2 * PAGE_SIZE) + 512, Unreadable);
        // Only the sector at 8704 to 9215 is lost and reads as 0xFF. The other seven of its page
        // must have been copied.
        Data.replace(2 * PAGE_SIZE + 512, 512, 512, '\xFF');

        std::string All(Data.size(), '?');
        EXPECT_STATUS(Read(0, All), STATUS_SUCCESS);
        EXPECT_TRUE(Same(All, Data));
        // With the large cluster these are the file's one cluster and then its replacement,
        // retired in turn.
        EXPECT_EQ(Retired(), 2u);
    }
}

class RemovableIo : public TransferTest {
protected:
    RemovableIo() { Shape.Characteristics = FILE_REMOVABLE_MEDIA; }
};

TEST_F(RemovableIo, ATransferGoesOnOnlyWithTheSameMedium) {
    Store(u"\\f", Noise(8192));
    const File Open = Volume.Open(u"\\f", Unbuffered);
    // Nothing of the file may still wait in the cache when the medium changes, so that what
    // follows depends on the requests alone.
    Volume.Flush();
    Faults->ChangeMedium(Disk);
    EXPECT_TRUE(Same(Open.Read(0, 8192), Noise(8192)));

    // The volume is still mounted, but another disk now lies in the drive. The write must be
    // refused before anything reaches that disk, which the empty recording shows.
    Faults->ChangeMedium(std::make_shared<MemoryDisk>(Shape.DiskSize));
    Faults->StartRecording();
    EXPECT_STATUS(Open.Write(0, Noise(8192, 2)), STATUS_FILE_INVALID);
    EXPECT_TRUE(Faults->StopRecording().empty());
    Allow.Damage = true;
}

}  // namespace
}  // namespace orvane
