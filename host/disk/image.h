// A disk in a file of the host, locked against a second user for as long as it is open.
#pragma once

#include <filesystem>

#include "host/disk/disk.h"

namespace orvane {

class ImageDisk final : public Disk {
public:
    // Both throw Error; an image in use gives STATUS_SHARING_VIOLATION. Readers may share an image.
    static std::shared_ptr<ImageDisk> Open(const std::filesystem::path& Path, bool Writable = true,
                                           uint32_t SectorSize = 512);
    // The image is sparse and zero. An existing file is refused unless it is to be replaced.
    static std::shared_ptr<ImageDisk> Create(const std::filesystem::path& Path, int64_t Size, bool Replace = false,
                                             uint32_t SectorSize = 512);
    ~ImageDisk() override;

    int64_t Size() const override { return Bytes; }
    uint32_t SectorSize() const override { return SectorBytes; }
    NTSTATUS Read(int64_t Offset, std::span<uint8_t> To) override;
    NTSTATUS Write(int64_t Offset, std::span<const uint8_t> From, bool Durable) override;
    NTSTATUS Flush() override;

private:
    ImageDisk(const std::filesystem::path& Path, int Flags, uint32_t SectorSize);

    const int Descriptor;
    const uint32_t SectorBytes;
    int64_t Bytes = 0;
};

}  // namespace orvane
