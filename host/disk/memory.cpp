#include "host/disk/memory.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace orvane {
namespace {

// Calls Visit(block number, offset in the block, piece) for each block that the bytes touch.
template <class Byte, class Visitor>
void ForEachPiece(int64_t Offset, std::span<Byte> Bytes, int64_t BlockSize, Visitor Visit) {
    while (!Bytes.empty()) {
        const int64_t Length = Min(BlockSize - Offset % BlockSize, std::ssize(Bytes));
        Visit(Offset / BlockSize, Offset % BlockSize, Bytes.first(Length));
        Offset += Length;
        Bytes = Bytes.subspan(Length);
    }
}

bool IsZero(std::span<const uint8_t> Bytes) {
    return Bytes[0] == 0 && RtlEqualMemory(Bytes.data(), Bytes.data() + 1, Bytes.size() - 1);
}

}  // namespace

uint64_t MemoryDisk::NewGeneration() {
    static std::atomic<uint64_t> Last;
    return ++Last;
}

std::shared_ptr<MemoryDisk> MemoryDisk::Clone() const {
    auto Copy = std::make_shared<MemoryDisk>(Bytes, SectorBytes);
    const std::lock_guard Hold(Mutex);
    Generation = NewGeneration();
    Copy->Blocks = Blocks;
    return Copy;
}

NTSTATUS MemoryDisk::Read(int64_t Offset, std::span<uint8_t> To) {
    if (Offset < 0 || Offset > Bytes - std::ssize(To)) return STATUS_NONEXISTENT_SECTOR;
    const std::shared_lock Hold(Mutex);
    ForEachPiece(Offset, To, BlockSize, [&](int64_t Number, int64_t Within, std::span<uint8_t> Piece) {
        const auto Found = Blocks.find(Number);
        Found != Blocks.end() ? RtlCopyMemory(Piece.data(), &Found->second->Bytes[Within], Piece.size())
                              : RtlZeroMemory(Piece.data(), Piece.size());
    });
    return STATUS_SUCCESS;
}

NTSTATUS MemoryDisk::Write(int64_t Offset, std::span<const uint8_t> From, bool) {
    if (Offset < 0 || Offset > Bytes - std::ssize(From)) return STATUS_NONEXISTENT_SECTOR;
    const std::lock_guard Hold(Mutex);
    ForEachPiece(Offset, From, BlockSize, [&](int64_t Number, int64_t Within, std::span<const uint8_t> Piece) {
        if (!Blocks.contains(Number) && IsZero(Piece)) return;
        std::shared_ptr<Block>& Held = Blocks[Number];
        if (Held == nullptr || Held->Owner != Generation) {
            Held = std::ssize(Piece) == BlockSize ? std::make_shared_for_overwrite<Block>()
                   : Held != nullptr              ? std::make_shared<Block>(*Held)
                                                  : std::make_shared<Block>();
            Held->Owner = Generation;
        }
        RtlCopyMemory(&Held->Bytes[Within], Piece.data(), Piece.size());
    });
    return STATUS_SUCCESS;
}

}  // namespace orvane
