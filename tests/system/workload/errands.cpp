/*
 * Exercises locks, oplocks, directory notification, asynchronous transfers, MDL transfers, image
 * mappings and volume requests through a table of small functions. PrepareErrands has to run
 * first, because many of them open the subject file that it writes. Must turns a failed status
 * into an exception and Require does so for a wrong answer, while handles and pending requests are
 * cleaned up by their destructors as the scope is left.
 */
#include "system/workload/errands.h"

#include "support/rig.h"

namespace orvane {
namespace {

constexpr std::u16string_view Directory = u"\\$errands";
constexpr std::u16string_view Subject = u"\\$errands\\a subject";

// Whatever is written to the subject is what it holds already.
const std::string Contents = Noise(20 * KB);

// STATUS_PENDING passes as well, so a request that may pend needs a second check on its final
// status.
void Must(NTSTATUS Status) { Check(Status, Subject); }

void Require(bool Holds, const char* Otherwise) {
    if (!Holds) throw std::runtime_error(Otherwise);
}

// A request that may stay pending. It must be declared before its file, whose closing ends it.
struct Pending : NOT_COPYABLE {
    // The event starts signalled, so that the destructor does not wait for a request that was
    // never made.
    Pending() { KeInitializeEvent(&Done, NotificationEvent, true); }
    // The outcome and the buffer can be written until the request completes, so they must not go
    // away earlier.
    ~Pending() { KeWaitForSingleObject(&Done); }

    IO_REPLY Reply() {
        // Resetting the event lets one object serve several requests, but one after another: a
        // second request would share the first one's outcome and buffer.
        KeInitializeEvent(&Done, NotificationEvent, false);
        return {&Outcome, &Done};
    }
    NTSTATUS Wait() {
        KeWaitForSingleObject(&Done);
        return Outcome.Status;
    }

    IO_STATUS_BLOCK Outcome{};
    KEVENT Done;
    alignas(8) char Buffer[4 * KB];
};

void LockRanges(const Volume& On) {
    Pending Waiter;
    const File First = On.Open(Subject), Second = On.Open(Subject, {.Asynchronous = true});
    Must(SysLockFile(First.Handle(), {}, 0, 100, 0, true, true));
    Must(SysLockFile(First.Handle(), {}, 200, 100, 0, true, false));
    // Bytes 50 to 59 lie within the exclusive lock on 0 to 99, and this request is willing to
    // wait. Its handle is asynchronous, since on a synchronous one the call itself would block,
    // and this thread would never reach the unlock.
    const NTSTATUS Asked = SysLockFile(Second.Handle(), Waiter.Reply(), 50, 10, 0, false, true);
    Must(Asked);
    Require(Asked == STATUS_PENDING, "a range was locked twice");
    // Frees the range that the waiter needs. The lock at 200 stays until SysUnlockAll.
    Must(SysUnlockFile(First.Handle(), 0, 100, 0));
    Must(Waiter.Wait());
    Must(SysUnlockAll(First.Handle()));
}

void BreakOplock(const Volume& On) {
    Pending Grant, Acknowledgement;
    const File Holder = On.Open(Subject, {.Asynchronous = true});
    Must(SysFsControlFile(Holder.Handle(), Grant.Reply(), FSCTL_REQUEST_BATCH_OPLOCK));
    // Without FILE_COMPLETE_IF_OPLOCKED this open would wait for the acknowledgement, which the
    // same thread gives two statements later.
    const File Breaker = On.Open(Subject, {.Options = FILE_COMPLETE_IF_OPLOCKED});
    // The oplock request completes when the oplock is broken, which the open above has caused.
    Must(Grant.Wait());
    Must(SysFsControlFile(Holder.Handle(), Acknowledgement.Reply(), FSCTL_OPLOCK_BREAK_ACKNOWLEDGE));
    // If the acknowledgement is pending on a level II oplock, this write breaks it. Otherwise
    // closing Holder ends the request before the destructor waits for it.
    Breaker.Write(0, Contents);
}

void WatchDirectory(const Volume& On) {
    Pending Watch;
    const File Watched = On.Open(Directory, {.Access = GENERIC_READ, .Asynchronous = true});
    const auto Ask = [&] {
        Must(SysNotifyChangeDirectoryFile(Watched.Handle(), Watch.Reply(), Watch.Buffer, sizeof(Watch.Buffer),
                                          FILE_NOTIFY_CHANGE_NAME, true));
    };
    Ask();
    // The file is a temporary, closed and thereby deleted at the end of the statement, so its name
    // both appears and disappears under the watch.
    On.Open(u"\\$errands\\passing", {.Disposition = FILE_OPEN_IF, .Options = FILE_DELETE_ON_CLOSE});
    Must(SysCancelIoFile(Watched.Handle()));
    // The status is ignored, because the change may have completed the request before the
    // cancellation reached it. The wait itself is needed before Watch is used again.
    Watch.Wait();
    // Left pending on purpose, so that closing the directory's handle has a request to end.
    Ask();
}

void TransferAsynchronously(const Volume& On) {
    // The first pass bypasses the cache and the second goes through it. The buffer's 4 KB at
    // offset 0 meet the alignment that the first one demands.
    for (const uint32_t Options : {FILE_NO_INTERMEDIATE_BUFFERING, 0U}) {
        Pending Transfer;
        const File Stream = On.Open(Subject, {.Options = Options, .Asynchronous = true});
        Must(SysReadFile(Stream.Handle(), Transfer.Reply(), Transfer.Buffer, sizeof(Transfer.Buffer), 0));
        Must(Transfer.Wait());
        Require(Contents.starts_with({Transfer.Buffer, sizeof(Transfer.Buffer)}), "wrong bytes were read");
        Must(SysWriteFile(Stream.Handle(), Transfer.Reply(), Transfer.Buffer, sizeof(Transfer.Buffer), 0));
        Must(Transfer.Wait());
    }
}

void BorrowPages(const Volume& On) {
    const File Stream = On.Open(Subject);
    const auto Length = static_cast<uint32_t>(Contents.size());
    MDL* Chain = nullptr;
    std::string Lent;
    Must(SysMdlRead(Stream.Handle(), nullptr, &Chain, Length, 0));
    for (MDL* Mdl = Chain; Mdl != nullptr; Mdl = Mdl->Next)
        Lent.append(static_cast<char*>(MmGetSystemAddressForMdl(Mdl)), MmGetMdlByteCount(Mdl));
    // The pages go back before the comparison, so that a mismatch does not throw while they are
    // still on loan.
    Must(SysMdlReadComplete(Stream.Handle(), Chain));
    Require(Lent == Contents, "wrong bytes were lent");

    Must(SysPrepareMdlWrite(Stream.Handle(), nullptr, &Chain, Length, 0));
    // Done is both the count so far and the place to copy from. If the 20 KB came as pieces of 16
    // KB and 4 KB, it would go from 0 to 16384 to 20480.
    size_t Done = 0;
    for (MDL* Mdl = Chain; Mdl != nullptr; Mdl = Mdl->Next)
        Done += Contents.copy(static_cast<char*>(MmGetSystemAddressForMdl(Mdl)), MmGetMdlByteCount(Mdl), Done);
    Must(SysMdlWriteComplete(Stream.Handle(), Chain, 0));
}

void RunImage(const Volume& On) {
    std::unique_ptr<IMAGE_MAPPING> Image;
    // The file's handle is closed at the end of this statement, so the read below depends on the
    // mapping alone.
    Must(IMAGE_MAPPING::Create(On.Open(Subject, {.Access = GENERIC_READ | FILE_EXECUTE}).Handle(), &Image));
    std::string Loaded(Contents.size(), '\0');
    Must(Image->Read(0, Loaded.data(), static_cast<uint32_t>(Loaded.size())));
    Require(Loaded == Contents, "wrong bytes were loaded");
}

void QueryFile(const Volume& On) {
    FILE_NETWORK_OPEN_INFORMATION ByName;
    // This request takes a full path, so the device's name goes in front of the path within the
    // volume.
    Must(SysQueryFullAttributesFile(NO_HANDLE, On.DeviceName() + std::u16string(Subject), &ByName));
    const File Named = On.Open(Subject), ById = On.OpenById(Named.Id());
    Require(Named.Name() == Subject && ById.Id() == Named.Id(), "the wrong file was opened");
    Named.Name(FileAlternateNameInformation);
    Named.Extents();
    alignas(8) char Answer[KB];
    for (const auto Class : {FileAllInformation, FileCompressionInformation, FileNetworkOpenInformation})
        Must(SysQueryInformationFile(Named.Handle(), {}, Answer, sizeof(Answer), Class));
}

void QueryVolume(const Volume& On) {
    const File Whole = On.OpenVolume();
    alignas(8) char Answer[16 * KB];
    for (const auto Class :
         {FileFsVolumeInformation, FileFsSizeInformation, FileFsDeviceInformation, FileFsAttributeInformation})
        Must(SysQueryVolumeInformationFile(Whole.Handle(), {}, Answer, sizeof(Answer), Class));
    // Serves as the input of the codes that take one: the first cluster for the bitmap, and the
    // number of the file record to fetch.
    const int64_t Start = 0;
    for (const uint32_t Code : {FSCTL_GET_NTFS_VOLUME_DATA, FSCTL_GET_NTFS_FILE_RECORD, FSCTL_GET_VOLUME_BITMAP,
                                FSCTL_IS_VOLUME_DIRTY, FSCTL_FILESYSTEM_GET_STATISTICS})
        Must(SysFsControlFile(Whole.Handle(), {}, Code, &Start, sizeof(Start), Answer, sizeof(Answer)));
    Must(SysDeviceIoControlFile(Whole.Handle(), {}, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, Answer, sizeof(Answer)));
    Whole.Read(0, 4 * KB);
}

void SetLabel(const Volume& On) {
    // The length counts bytes, so it is 2 for the single character, and no terminator is needed.
    const FILE_FS_LABEL_INFORMATION Label{sizeof(char16_t), {u'L'}};
    Must(SysSetVolumeInformationFile(On.OpenVolume().Handle(), &Label, sizeof(Label), FileFsLabelInformation));
}

void LockVolume(const Volume& On) {
    const File Whole = On.OpenVolume();
    // Files open elsewhere on the volume make the lock fail, so a caller that holds some must
    // expect an error here.
    Whole.Control(FSCTL_LOCK_VOLUME);
    Whole.Control(FSCTL_UNLOCK_VOLUME);
}

constexpr Errand All[] = {
    {"lock ranges", LockRanges},           {"break an oplock", BreakOplock},
    {"watch a directory", WatchDirectory}, {"transfer asynchronously", TransferAsynchronously},
    {"borrow pages", BorrowPages},         {"run an image", RunImage},
    {"query a file", QueryFile},           {"query the volume", QueryVolume},
    {"set the label", SetLabel},           {"lock the volume", LockVolume},
};

}  // namespace

void PrepareErrands(const Volume& Target) {
    // The directory comes first, since the subject lies in it.
    Target.CreateDirectory(Directory);
    Target.WriteFile(Subject, Contents);
}

std::span<const Errand> Errands() { return All; }

}  // namespace orvane
