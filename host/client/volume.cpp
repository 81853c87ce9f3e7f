/*
 * Carries out file operations on a disk that sits in a private drive, by way of system calls to
 * the file system driver. Every open ends in TryOpen, which builds the parameters and returns a
 * status; Open turns a failed status into an Error. The path helpers open a File for the length of
 * one call and work through it. The Bay pointer is the only state, and a default-constructed or
 * moved-from volume has none, so only assignment, destruction, IsMounted and Dismount suit it.
 */
#include "host/client/volume.h"

#include <mutex>

#include "driver/entry.h"

namespace orvane {

void LoadDriver() {
    // If the load throws, std::call_once leaves the flag unset, and the next volume tries again.
    static std::once_flag Once;
    std::call_once(Once, [] { Check(IoLoadDriver(NtfsDriverEntry), u"\\Orvane"); });
}

Volume::Volume(std::shared_ptr<Disk> Medium) : Bay(std::make_unique<Drive>(std::move(Medium))) { LoadDriver(); }

Volume& Volume::operator=(Volume&& Other) noexcept {
    // Old takes the present drive and dismounts it in its destructor, at the end of this function.
    // Without it, the assignment below would destroy the drive under a volume that is still
    // mounted.
    const Volume Old(std::move(*this));
    Bay = std::move(Other.Bay);
    return *this;
}

Volume::~Volume() {
    // StatusOf turns an exception into a status, which is dropped here, since a destructor must
    // not throw. Bay is destroyed after this body, so the drive is still there for the dismount.
    StatusOf([&] { Dismount(); });
}

NTSTATUS Volume::TryOpen(std::u16string_view Path, const OpenOptions& Options, File* Opened) const {
    File Result;
    // With the device \Device\Disk0 and the path \a, Result.Path becomes \Device\Disk0\a and
    // DeviceLength is 13. An empty path leaves the bare device name, which opens the volume
    // itself.
    Result.DeviceLength = DeviceName().size();
    Result.Path.reserve(Result.DeviceLength + Path.size());
    Result.Path.append(DeviceName()).append(Path);
    // A root handle makes the name relative, so Path goes in alone. A synchronous open needs both
    // the SYNCHRONIZE right and the synchronous option, so Asynchronous switches the two together.
    // Name may view Result.Path, so Result must stay put until the system call returns.
    const CREATE_PARAMETERS Parameters{
        .RootDirectory = Options.Root != nullptr ? Options.Root->Handle() : NO_HANDLE,
        .Name = Options.Root != nullptr ? Path : Result.Path,
        .DesiredAccess = Options.Access | (Options.Asynchronous ? 0 : SYNCHRONIZE),
        .ShareAccess = Options.Share,
        .Disposition = Options.Disposition,
        .Options = Options.Options | (Options.Asynchronous ? 0 : FILE_SYNCHRONOUS_IO_NONALERT),
        .Attributes = Options.Attributes,
        .AllocationSize = Options.AllocationSize,
        .EaBuffer = Options.Eas.data(),
        .EaLength = static_cast<uint32_t>(Options.Eas.size()),
        .SecurityDescriptor = Options.Descriptor.empty() ? nullptr : Options.Descriptor.data(),
        .SecurityDescriptorLength = static_cast<uint32_t>(Options.Descriptor.size()),
        .CaseSensitive = Options.CaseSensitive,
        .PagingFile = Options.PagingFile,
    };
    const NTSTATUS Status = SysCreateFile(&Result.Value, Parameters, &Result.Outcome);
    // Handed over on failure too, so that the caller can look at the outcome.
    if (Opened != nullptr) *Opened = std::move(Result);
    return Status;
}

File Volume::Open(std::u16string_view Path, const OpenOptions& Options) const {
    File Opened;
    Check(TryOpen(Path, Options, &Opened), Path.empty() ? u"the volume" : Path);
    return Opened;
}

File Volume::Create(std::u16string_view Path, OpenOptions Options) const {
    Options.Disposition = FILE_CREATE;
    return Open(Path, Options);
}

File Volume::CreateDirectory(std::u16string_view Path, OpenOptions Options) const {
    SetFlag(Options.Options, FILE_DIRECTORY_FILE);
    return Create(Path, Options);
}

File Volume::OpenById(int64_t Id, OpenOptions Options) const {
    const File Root = Open(u"\\", {.Access = FILE_READ_ATTRIBUTES});
    // The name is the raw 8 bytes of the id, held in four UTF-16 units, and not text. The root
    // handle only tells which volume is meant, and it must stay open until Open returns.
    char16_t Name[sizeof(Id) / sizeof(char16_t)];
    WriteUnaligned(Name, Id);
    SetFlag(Options.Options, FILE_OPEN_BY_FILE_ID);
    Options.Root = &Root;
    return Open({Name, std::size(Name)}, Options);
}

File Volume::OpenVolume(ACCESS_MASK Access) const {
    return Open(u"", {.Access = Access, .Share = FILE_SHARE_READ | FILE_SHARE_WRITE});
}

void Volume::WriteFile(std::u16string_view Path, std::string_view Data) const {
    Open(Path, {.Access = GENERIC_WRITE, .Disposition = FILE_OVERWRITE_IF}).Write(0, Data);
}

std::string Volume::ReadFile(std::u16string_view Path) const { return Open(Path, {.Access = GENERIC_READ}).ReadAll(); }

std::vector<DirectoryEntry> Volume::List(std::u16string_view Directory, std::u16string_view Pattern) const {
    return Open(Directory, {.Access = FILE_LIST_DIRECTORY, .Options = FILE_DIRECTORY_FILE}).List(Pattern);
}

bool Volume::Exists(std::u16string_view Path) const {
    const NTSTATUS Status = TryOpen(Path, {.Access = FILE_READ_ATTRIBUTES});
    // Only these two statuses mean absence. Any other failure, such as a denied access, throws
    // instead of passing for a missing file.
    if (Status == STATUS_OBJECT_NAME_NOT_FOUND || Status == STATUS_OBJECT_PATH_NOT_FOUND) return false;
    Check(Status, Path);
    return true;
}

// The temporary File ends with this statement; a file marked for deletion goes away when its last
// handle closes.
void Volume::Remove(std::u16string_view Path) const { Open(Path, {.Access = DELETE}).SetDeletePending(); }

FILE_FS_SIZE_INFORMATION Volume::Space() const {
    const File Root = Open(u"\\", {.Access = FILE_READ_ATTRIBUTES});
    FILE_FS_SIZE_INFORMATION Size{};
    Root.Verify(SysQueryVolumeInformationFile(Root.Handle(), {}, &Size, sizeof(Size), FileFsSizeInformation));
    return Size;
}

void Volume::Flush() const { OpenVolume().Flush(); }

// Only a flush empties the cache of the disk itself, so one goes first; the volume is taken down either way.
void Volume::Dismount() const {
    if (!IsMounted()) return;
    File Whole;
    // The status is kept, not thrown, so that corruption can take the branch below. Any other
    // failure to open throws before the dismount is tried.
    NTSTATUS Flushed = StatusOf([&] { Whole = OpenVolume(); });
    if (Flushed == STATUS_FILE_CORRUPT_ERROR || Flushed == STATUS_DISK_CORRUPT_ERROR) {
        // An open with access to the data flushes too, which a damaged volume may never allow.
        Whole = OpenVolume(FILE_READ_ATTRIBUTES);
    } else {
        Check(Flushed, u"the volume");
        Flushed = SysFlushBuffersFile(Whole.Handle());
    }
    Whole.Control(FSCTL_DISMOUNT_VOLUME);
    // Checked only after the dismount, so a failed flush is still reported but does not keep the
    // volume mounted. After the corruption branch this throws as well, as Flushed still holds the
    // error of the first open.
    Check(Flushed, u"the volume");
}

}  // namespace orvane
