/*
 * Presents a host file as a disk. Open and Create build the object, whose constructor opens and
 * locks the file, and then fix the size in whole sectors; the destructor closes the descriptor and
 * so ends the lock. Transfers go through MoveAll with explicit offsets, so threads can share the
 * descriptor without sharing a file position. Failures while opening are thrown, while those of
 * later transfers and flushes come back as statuses.
 */
#include "host/disk/image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/client/error.h"

namespace orvane {
namespace {

constexpr mode_t NewFileMode = 0666;

// Repeats a call that may move only part of the bytes, or be interrupted.
template <class Byte, class Mover>
NTSTATUS MoveAll(int64_t Offset, std::span<Byte> Bytes, Mover Move) {
    while (!Bytes.empty()) {
        const iovec Piece{const_cast<uint8_t*>(Bytes.data()), Bytes.size()};
        const ssize_t Moved = Move(Piece, Offset);
        // Nothing was moved, so the same piece is tried again.
        if (Moved < 0 && errno == EINTR) continue;
        // No progress means the end of the file, for instance when it was shortened from outside;
        // looping on would never end.
        if (Moved == 0) return STATUS_NONEXISTENT_SECTOR;
        // Not a media error: moving the data to other clusters of the same image would not help.
        if (Moved < 0) return errno == EBADF ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_IO_DEVICE_ERROR;
        Offset += Moved;
        Bytes = Bytes.subspan(Moved);
    }
    return STATUS_SUCCESS;
}

// A new file survives a power cut only once its directory does.
void SyncDirectoryOf(const std::filesystem::path& Path) {
    const int Directory =
        open(std::filesystem::absolute(Path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: failing to open or sync the directory does not fail the creation.
    if (Directory < 0) return;
    fsync(Directory);
    close(Directory);
}

}  // namespace

ImageDisk::ImageDisk(const std::filesystem::path& Path, int Flags, uint32_t SectorSize)
    : Descriptor(open(Path.c_str(), Flags | O_CLOEXEC, NewFileMode)), SectorBytes(SectorSize) {
    if (Descriptor < 0) throw Error::FromErrno(Path);
    // A writer needs the file to itself, while readers may share it. LOCK_NB makes a conflict fail
    // at once instead of waiting.
    if (flock(Descriptor, (FlagOn(Flags, O_RDWR) ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // The error is captured before close, which may change errno. The close is done by hand
        // because the destructor does not run when a constructor throws.
        const Error Failure = Error::FromErrno(Path);
        close(Descriptor);
        throw Error(Failure);
    }
}

ImageDisk::~ImageDisk() { close(Descriptor); }

std::shared_ptr<ImageDisk> ImageDisk::Open(const std::filesystem::path& Path, bool Writable, uint32_t SectorSize) {
    std::shared_ptr<ImageDisk> Image(new ImageDisk(Path, Writable ? O_RDWR : O_RDONLY, SectorSize));
    // A read-only open of a directory succeeds, so it has to be caught here.
    if (std::filesystem::is_directory(Path)) throw Error(STATUS_FILE_IS_A_DIRECTORY, Path.string());
    const off_t End = lseek(Image->Descriptor, 0, SEEK_END);
    if (End < 0) throw Error::FromErrno(Path);
    // A partial sector at the end is out of reach: 1000 bytes with 512-byte sectors give a disk of
    // 512.
    Image->Bytes = AlignDown(End, SectorSize);
    return Image;
}

std::shared_ptr<ImageDisk> ImageDisk::Create(const std::filesystem::path& Path, int64_t Size, bool Replace,
                                             uint32_t SectorSize) {
    // O_TRUNC is left out on purpose of the lock: an existing image keeps its contents until the
    // constructor has locked it, and only then is it cut.
    std::shared_ptr<ImageDisk> Image(new ImageDisk(Path, O_RDWR | O_CREAT | (Replace ? 0 : O_EXCL), SectorSize));
    Image->Bytes = AlignDown(Size, SectorSize);
    // Cutting to zero first drops the old contents, so the regrown file reads as zeros.
    if (ftruncate(Image->Descriptor, 0) != 0 || ftruncate(Image->Descriptor, Image->Bytes) != 0)
        throw Error::FromErrno(Path);
    SyncDirectoryOf(Path);
    return Image;
}

NTSTATUS ImageDisk::Read(int64_t Offset, std::span<uint8_t> To) {
    return MoveAll(Offset, To, [&](const iovec& Piece, int64_t At) {
        return pread(Descriptor, Piece.iov_base, Piece.iov_len, At);
    });
}

NTSTATUS ImageDisk::Write(int64_t Offset, std::span<const uint8_t> From, bool Durable) {
    return MoveAll(Offset, From, [&](const iovec& Piece, int64_t At) {
        // RWF_DSYNC makes this one write durable without a flush of the whole file.
        return pwritev2(Descriptor, &Piece, 1, At, Durable ? RWF_DSYNC : 0);
    });
}

NTSTATUS ImageDisk::Flush() { return fdatasync(Descriptor) == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR; }

}  // namespace orvane
