/*
 * Keeps a disk's bytes in a map of blocks, where an absent block reads as zero. Read and Write cut
 * their range at block boundaries with ForEachPiece and look up one block per piece, Read under
 * the shared lock and Write under the exclusive one. Clone copies only the pointers to the blocks.
 * A block names the generation that may change it in place, and Write replaces a block of any
 * other generation before storing into it.
 */
#include "host/disk/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace orvane {
namespace {

// Calls Visit(block number, offset in the block, piece) for each block that the bytes touch.
template <class Byte, class Visitor>
void ForEachPiece(int64_t Offset, std::span<Byte> Bytes, int64_t BlockSize, Visitor Visit) {
    while (!Bytes.empty()) {
        // With blocks of 0x8000, 0x300 bytes at 0x7F00 become 0x100 bytes at the end of block 0
        // and 0x200 bytes at the start of block 1.
        const int64_t Length = Min(BlockSize - Offset % BlockSize, std::ssize(Bytes));
        Visit(Offset / BlockSize, Offset % BlockSize, Bytes.first(Length));
        Offset += Length;
        Bytes = Bytes.subspan(Length);
    }
}

bool IsZero(std::span<const uint8_t> Bytes) {
    // Comparing the bytes with themselves shifted by one shows that each equals the next, so a
    // zero in front makes all of them zero. The span must not be empty.
    return Bytes[0] == 0 && RtlEqualMemory(Bytes.data(), Bytes.data() + 1, Bytes.size() - 1);
}

// Cuts blocks from huge pages and reuses them, since a page fault costs far more than the transfer that causes it.
template <class T>
struct SlabAllocator {
    using value_type = T;
    static constexpr size_t SlabSize = 8 << 20;

    struct Store {
        std::mutex Mutex;
        std::vector<T*> Free;
    };

    SlabAllocator() = default;
    template <class Other>
    SlabAllocator(const SlabAllocator<Other>&) {}
    bool operator==(const SlabAllocator&) const = default;

    T* allocate(size_t) {
        Store& Blocks = Everlasting<Store>();
        const std::lock_guard Hold(Blocks.Mutex);
        if (Blocks.Free.empty()) {
            void* Slab = mmap(nullptr, SlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (Slab == MAP_FAILED) throw std::bad_alloc();
            madvise(Slab, SlabSize, MADV_HUGEPAGE);
            for (size_t Index = SlabSize / sizeof(T); Index != 0; --Index)
                Blocks.Free.push_back(static_cast<T*>(Slab) + Index - 1);
        }
        T* Block = Blocks.Free.back();
        Blocks.Free.pop_back();
        return Block;
    }
    void deallocate(T* Block, size_t) {
        Store& Blocks = Everlasting<Store>();
        const std::lock_guard Hold(Blocks.Mutex);
        Blocks.Free.push_back(Block);
    }
};

}  // namespace

uint64_t MemoryDisk::NewGeneration() {
    static std::atomic<uint64_t> Last;
    return ++Last;
}

std::shared_ptr<MemoryDisk> MemoryDisk::Clone() const {
    auto Copy = std::make_shared<MemoryDisk>(Bytes, SectorBytes);
    const std::lock_guard Hold(Mutex);
    // The copy already has a generation of its own. With a new one here as well, neither disk
    // matches the owner of a shared block, so the first write from either side replaces it.
    Generation = NewGeneration();
    Copy->Blocks = Blocks;
    return Copy;
}

NTSTATUS MemoryDisk::Read(int64_t Offset, std::span<uint8_t> To) {
    // Subtracting on this side avoids the overflow that offset plus length could give. A span
    // longer than the disk makes the right side negative and is refused.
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
            const std::shared_ptr<Block> Old =
                std::exchange(Held, std::allocate_shared_for_overwrite<Block>(SlabAllocator<Block>()));
            // The new block's storage is uninitialised, so a piece that covers only part of it
            // needs the rest from the old block, or zeros if there was none.
            if (std::ssize(Piece) != BlockSize) Old != nullptr ? void(Held->Bytes = Old->Bytes) : Held->Bytes.fill(0);
            Held->Owner = Generation;
        }
        RtlCopyMemory(&Held->Bytes[Within], Piece.data(), Piece.size());
    });
    return STATUS_SUCCESS;
}

}  // namespace orvane
