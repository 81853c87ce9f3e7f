// A disk in memory: sparse, and cheap to clone, since a clone shares every block until one of the two writes it.
#pragma once

#include <array>
#include <shared_mutex>
#include <unordered_map>

#include "host/disk/disk.h"

namespace orvane {

class MemoryDisk final : public Disk {
public:
    explicit MemoryDisk(int64_t Size, uint32_t SectorSize = 512) : Bytes(Size), SectorBytes(SectorSize) {}

    std::shared_ptr<MemoryDisk> Clone() const;

    int64_t Size() const override { return Bytes; }
    uint32_t SectorSize() const override { return SectorBytes; }
    // Called directly, these take any range of bytes.
    NTSTATUS Read(int64_t Offset, std::span<uint8_t> To) override;
    NTSTATUS Write(int64_t Offset, std::span<const uint8_t> From, bool Durable = false) override;
    NTSTATUS Flush() override { return STATUS_SUCCESS; }

private:
    static constexpr int64_t BlockSize = 0x8000;
    struct Block {
        uint64_t Owner;  // the only generation that may write it in place
        std::array<uint8_t, BlockSize> Bytes;
    };
    static uint64_t NewGeneration();

    const int64_t Bytes;
    const uint32_t SectorBytes;
    mutable std::shared_mutex Mutex;  // guards the rest
    mutable uint64_t Generation = NewGeneration();
    std::unordered_map<int64_t, std::shared_ptr<Block>> Blocks;  // one that is absent is zero
};

}  // namespace orvane
