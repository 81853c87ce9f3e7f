// A volume on a disk, reached through system calls alone. Paths start with a backslash. Failures throw Error.
#pragma once

#include "host/client/file.h"
#include "host/disk/disk.h"

namespace orvane {

// Loads the file system driver, the first time. Settings and registry values must be in place by then.
void LoadDriver();

class Volume {
public:
    Volume() = default;
    // Puts the disk in a drive of its own. The first open mounts it, and recovers it if need be.
    explicit Volume(std::shared_ptr<Disk> Medium);
    Volume(Volume&& Other) noexcept = default;
    Volume& operator=(Volume&& Other) noexcept;
    // Dismounts, but cannot report a failure: call Dismount first where that matters.
    ~Volume();

    const std::u16string& DeviceName() const { return Bay->Name(); }
    DEVICE_OBJECT* Device() const { return Bay->Device(); }
    bool IsMounted() const { return Bay != nullptr && FlagOn(Device()->Vpb->Flags, VPB_MOUNTED); }

    File Open(std::u16string_view Path, const OpenOptions& Options = {}) const;
    NTSTATUS TryOpen(std::u16string_view Path, const OpenOptions& Options = {}, File* Opened = nullptr) const;
    // These two fail if the name exists.
    File Create(std::u16string_view Path, OpenOptions Options = {}) const;
    File CreateDirectory(std::u16string_view Path, OpenOptions Options = {}) const;
    File OpenById(int64_t Id, OpenOptions Options = {}) const;
    // The volume itself.
    File OpenVolume(ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE) const;

    // Makes the file hold Data, creating it if need be.
    void WriteFile(std::u16string_view Path, std::string_view Data) const;
    std::string ReadFile(std::u16string_view Path) const;
    std::vector<DirectoryEntry> List(std::u16string_view Directory, std::u16string_view Pattern = u"*") const;
    bool Exists(std::u16string_view Path) const;
    // A file, a named stream or an empty directory.
    void Remove(std::u16string_view Path) const;

    FILE_FS_SIZE_INFORMATION Space() const;

    // Makes all that was written durable.
    void Flush() const;
    // Flushes and takes the volume down, if it is mounted. Open files become invalid; the next open mounts afresh.
    void Dismount() const;

private:
    std::unique_ptr<Drive> Bay;
};

}  // namespace orvane
