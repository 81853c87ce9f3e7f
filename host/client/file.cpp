/*
 * Wraps a handle's system calls so that callers deal in strings, vectors and exceptions. Long
 * reads and writes go out in pieces, and queries of unknown size run through FillGrowing, which
 * repeats them with larger buffers. ForEachEntry then walks answers that are chained by offsets.
 * Statuses that merely mean "nothing there" are picked out before Verify, which would throw for
 * them.
 */
#include "host/client/file.h"

namespace orvane {
namespace {

constexpr size_t LargestTransfer = 16 << 20;
constexpr uint32_t FirstBufferSize = 0x400;
// This must be FirstBufferSize times a power of 4, here 4^10. FillGrowing stops on equality, so a
// limit that is stepped over would let Size overflow.
constexpr uint32_t LargestBufferSize = 1 << 30;

// Calls Fill(buffer, length) with ever larger buffers until the answer fits, and gives its last status.
template <class Filler>
NTSTATUS FillGrowing(std::vector<uint8_t>& Buffer, Filler Fill) {
    for (uint32_t Size = FirstBufferSize;; Size *= 4) {
        // The whole buffer is zeroed anew for each try, so nothing remains of a partial answer.
        Buffer.assign(Size, 0);
        const NTSTATUS Status = Fill(Buffer.data(), Size);
        // At the largest size the overflow status goes back to the caller, whose Verify throws for
        // it.
        if ((Status != STATUS_BUFFER_OVERFLOW && Status != STATUS_BUFFER_TOO_SMALL) || Size == LargestBufferSize)
            return Status;
    }
}

// The first entry is visited unconditionally, so callers must rule out an empty answer beforehand.
// An offset of zero marks the last entry.
template <class Entry, class Visitor>
void ForEachEntry(const void* List, Visitor Visit) {
    for (const auto* Next = static_cast<const Entry*>(List);; Next = Add2Ptr<Entry>(Next, Next->NextEntryOffset)) {
        Visit(*Next);
        if (Next->NextEntryOffset == 0) return;
    }
}

// Lengths come in bytes: 10 bytes give 5 characters. The view points into the caller's buffer, so
// it must be copied before that is reused or freed.
std::u16string_view Text(const char16_t* Characters, uint32_t Bytes) { return {Characters, Bytes / sizeof(char16_t)}; }

}  // namespace

// The move constructor also comes through here, with members at their defaults, so Close finds no
// handle then. Taking the handle out of Other keeps its destructor from closing it.
File& File::operator=(File&& Other) noexcept {
    if (this == &Other) return *this;
    Close();
    Value = std::exchange(Other.Value, NO_HANDLE);
    Outcome = Other.Outcome;
    Path = std::move(Other.Path);
    // Reset along with the path: Verify cuts the path at this length, and substr throws if it
    // exceeds the path's size.
    DeviceLength = std::exchange(Other.DeviceLength, 0);
    return *this;
}

void File::Close() {
    // The member is cleared as the handle is handed over, so a second Close, or the destructor
    // after it, does nothing.
    if (Value != NO_HANDLE) SysClose(std::exchange(Value, NO_HANDLE));
}

size_t File::Read(int64_t Offset, std::span<char> To) const {
    size_t Done = 0;
    while (Done < To.size()) {
        IO_STATUS_BLOCK IoStatus{};
        // A read of 40 MiB goes out as 16, 16 and 8 MiB.
        const auto Length = static_cast<uint32_t>(Min(To.size() - Done, LargestTransfer));
        const NTSTATUS Status =
            SysReadFile(Value, &IoStatus, To.data() + Done, Length, Offset + static_cast<int64_t>(Done));
        if (Status == STATUS_END_OF_FILE) break;
        Verify(Status);
        Done += IoStatus.Information;
        // A short transfer is taken as the end of the file, which saves another call.
        if (IoStatus.Information < Length) break;
    }
    return Done;
}

std::string File::Read(int64_t Offset, uint32_t Length) const {
    std::string Data(Length, '\0');
    // Read fills the string first, then resize cuts off what was not read.
    Data.resize(Read(Offset, Data));
    return Data;
}

// Whole pages are asked for, so that a handle without buffering serves too.
std::string File::ReadAll() const {
    // With 4096-byte pages, a file of 5000 bytes is read into 8192, and the string is then cut to
    // 5000.
    std::string Data(AlignUp(Size(), PAGE_SIZE), '\0');
    Data.resize(Read(0, Data));
    return Data;
}

void File::Write(int64_t Offset, std::string_view Data) const {
    // The test stands at the end so that empty data still makes one call.
    do {
        const std::string_view Piece = Data.substr(0, LargestTransfer);
        Verify(SysWriteFile(Value, {}, Piece.data(), static_cast<uint32_t>(Piece.size()), Offset));
        Data.remove_prefix(Piece.size());
        // A negative offset is a marker, as Append passes it, and must reach each piece unchanged.
        if (Offset >= 0) Offset += std::ssize(Piece);
    } while (!Data.empty());
}

void File::Flush() const { Verify(SysFlushBuffersFile(Value)); }

std::u16string File::Name(FILE_INFORMATION_CLASS Class) const {
    std::vector<uint8_t> Buffer;
    Verify(FillGrowing(
        Buffer, [&](void* To, uint32_t Length) { return SysQueryInformationFile(Value, {}, To, Length, Class); }));
    const auto* Information = reinterpret_cast<const FILE_NAME_INFORMATION*>(Buffer.data());
    return std::u16string(Text(Information->FileName, Information->FileNameLength));
}

std::vector<StreamEntry> File::Streams() const {
    std::vector<uint8_t> Buffer;
    IO_STATUS_BLOCK IoStatus{};
    Verify(FillGrowing(Buffer, [&](void* To, uint32_t Length) {
        return SysQueryInformationFile(Value, &IoStatus, To, Length, FileStreamInformation);
    }));
    std::vector<StreamEntry> Entries;
    // With no streams there is no first entry for ForEachEntry to visit.
    if (IoStatus.Information == 0) return Entries;
    ForEachEntry<FILE_STREAM_INFORMATION>(Buffer.data(), [&](const FILE_STREAM_INFORMATION& Stream) {
        Entries.push_back({std::u16string(Text(Stream.StreamName, Stream.StreamNameLength)), Stream.StreamSize,
                           Stream.StreamAllocationSize});
    });
    return Entries;
}

void File::SetName(FILE_INFORMATION_CLASS Class, std::u16string_view NewName, bool Replace, const File* Root) const {
    // A path from the volume's root needs the device's name in front: if the file was opened as
    // "\Device\V1\a.txt" with DeviceLength 10, "\b.txt" becomes "\Device\V1\b.txt". Bare names,
    // and names below Root, stay as given.
    std::u16string Full = Root == nullptr && NewName.starts_with(u'\\') ? Path.substr(0, DeviceLength) : u"";
    Full += NewName;
    const FILE_RENAME_INFORMATION Header{Replace, Root != nullptr ? Root->Value : NO_HANDLE,
                                         static_cast<uint32_t>(Full.size() * sizeof(char16_t))};
    std::vector<uint8_t> Buffer(sizeof(Header) + Header.FileNameLength);
    RtlCopyMemory(Buffer.data(), &Header, sizeof(Header));
    // The name starts at the field's own offset, which may lie before sizeof(Header) because of
    // padding. The buffer is sized from sizeof(Header), so the name fits.
    RtlCopyMemory(&Buffer[offsetof(FILE_RENAME_INFORMATION, FileName)], Full.data(), Header.FileNameLength);
    // Check is used in place of Verify so that the error tells of the new name, not the path as
    // opened.
    Check(SysSetInformationFile(Value, Buffer.data(), static_cast<uint32_t>(Buffer.size()), Class), NewName);
}

void File::Rename(std::u16string_view NewName, bool Replace, const File* Root) const {
    SetName(FileRenameInformation, NewName, Replace, Root);
}
void File::Link(std::u16string_view NewName, bool Replace, const File* Root) const {
    SetName(FileLinkInformation, NewName, Replace, Root);
}

std::vector<DirectoryEntry> File::List(std::u16string_view Pattern) const {
    constexpr uint32_t BufferSize = 0x10000;
    const auto Buffer = std::make_unique_for_overwrite<uint8_t[]>(BufferSize);
    std::vector<DirectoryEntry> Entries;
    // The pattern and the restart go with the first query alone; the empty ones after it continue
    // the same scan.
    for (DIRECTORY_QUERY Query{.Pattern = Pattern, .Restart = true};; Query = {}) {
        const NTSTATUS Status = SysQueryDirectoryFile(Value, {}, Buffer.get(), BufferSize, Query);
        // Both statuses end the listing normally: either the scan is done or nothing matched at
        // all.
        if (Status == STATUS_NO_MORE_FILES || Status == STATUS_NO_SUCH_FILE) return Entries;
        Verify(Status);
        ForEachEntry<FILE_BOTH_DIR_INFORMATION>(Buffer.get(), [&](const FILE_BOTH_DIR_INFORMATION& Entry) {
            const std::u16string_view Name = Text(Entry.FileName, Entry.FileNameLength);
            // This leaves the visitor, not List, so the walk goes on with the next entry.
            if (Name == u"." || Name == u"..") return;
            Entries.push_back({std::u16string(Name), std::u16string(Text(Entry.ShortName, Entry.ShortNameLength)),
                               Entry.FileAttributes, Entry.EndOfFile, Entry.AllocationSize, Entry.CreationTime,
                               Entry.LastWriteTime});
        });
    }
}

std::vector<uint8_t> File::Eas() const {
    std::vector<uint8_t> Buffer;
    IO_STATUS_BLOCK IoStatus{};
    const NTSTATUS Status = FillGrowing(Buffer, [&](void* To, uint32_t Length) {
        // Each try with a larger buffer must start again from the first attribute, or those
        // already returned would be lost.
        return SysQueryEaFile(Value, &IoStatus, To, Length, {.Restart = true});
    });
    if (Status == STATUS_NO_EAS_ON_FILE) return {};
    Verify(Status);
    // Cuts the zeroed rest, so the caller gets just the bytes that the query reported.
    Buffer.resize(IoStatus.Information);
    return Buffer;
}

void File::SetEas(std::span<const uint8_t> List) const {
    Verify(SysSetEaFile(Value, {}, List.data(), static_cast<uint32_t>(List.size())));
}

std::vector<uint8_t> File::Descriptor(SECURITY_INFORMATION Parts) const {
    std::vector<uint8_t> Buffer;
    uint32_t Needed = 0;
    Verify(FillGrowing(
        Buffer, [&](void* To, uint32_t Length) { return SysQuerySecurityObject(Value, Parts, To, Length, &Needed); }));
    Buffer.resize(Needed);
    return Buffer;
}

void File::SetDescriptor(SECURITY_INFORMATION Parts, std::span<const uint8_t> Descriptor) const {
    Verify(SysSetSecurityObject(Value, Parts, Descriptor.data(), static_cast<uint32_t>(Descriptor.size())));
}

void File::SetCompressed(bool Compressed) const {
    const uint16_t Format = Compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    Verify(SysFsControlFile(Value, {}, FSCTL_SET_COMPRESSION, &Format, sizeof(Format)));
}

std::vector<RETRIEVAL_EXTENT> File::Extents() const {
    std::vector<uint8_t> Buffer;
    const int64_t StartingVcn = 0;
    const NTSTATUS Status = FillGrowing(Buffer, [&](void* To, uint32_t Length) {
        return SysFsControlFile(Value, {}, FSCTL_GET_RETRIEVAL_POINTERS, &StartingVcn, sizeof(StartingVcn), To, Length);
    });
    // A stream without runs answers this way, so it gives an empty list and not an error.
    if (Status == STATUS_END_OF_FILE) return {};
    Verify(Status);
    const auto* First = Add2Ptr<RETRIEVAL_EXTENT>(Buffer.data(), offsetof(RETRIEVAL_POINTERS_BUFFER, Extents));
    // The number of extents stands at the start of the buffer, ahead of the array that First
    // points to.
    return {First, First + ReadUnaligned<uint32_t>(Buffer.data())};
}

}  // namespace orvane
