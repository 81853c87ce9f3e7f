// An open file, directory or volume: a thin typed layer over a handle's system calls. Failures throw Error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/client/error.h"
#include "platform/syscalls.h"

namespace orvane {

class File;

// As they stand, the options open anything for reading, writing, renaming and deleting, and share it with all.
struct OpenOptions {
    ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE | DELETE;
    uint32_t Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    uint32_t Disposition = FILE_OPEN;
    uint32_t Options = 0;
    uint32_t Attributes = 0;
    int64_t AllocationSize = 0;
    std::span<const uint8_t> Eas;
    std::span<const uint8_t> Descriptor;
    bool Asynchronous = false;
    bool CaseSensitive = false;
    bool PagingFile = false;
    const File* Root = nullptr;  // the path is relative to this
};

struct DirectoryEntry {
    std::u16string Name;
    std::u16string ShortName;
    uint32_t Attributes;
    int64_t Size;
    int64_t AllocationSize;
    int64_t CreationTime;
    int64_t LastWriteTime;

    bool IsDirectory() const { return FlagOn(Attributes, FILE_ATTRIBUTE_DIRECTORY); }
};

struct StreamEntry {
    std::u16string Name;  // as ":name:$DATA"
    int64_t Size;
    int64_t AllocationSize;
};

// The record that an information class fills.
template <FILE_INFORMATION_CLASS Class>
struct RecordOf;
template <>
struct RecordOf<FileBasicInformation> : std::type_identity<FILE_BASIC_INFORMATION> {};
template <>
struct RecordOf<FileStandardInformation> : std::type_identity<FILE_STANDARD_INFORMATION> {};
template <>
struct RecordOf<FileInternalInformation> : std::type_identity<FILE_INTERNAL_INFORMATION> {};
template <>
struct RecordOf<FileEaInformation> : std::type_identity<FILE_EA_INFORMATION> {};
template <>
struct RecordOf<FileAccessInformation> : std::type_identity<FILE_ACCESS_INFORMATION> {};
template <>
struct RecordOf<FilePositionInformation> : std::type_identity<FILE_POSITION_INFORMATION> {};
template <>
struct RecordOf<FileCompressionInformation> : std::type_identity<FILE_COMPRESSION_INFORMATION> {};
template <>
struct RecordOf<FileNetworkOpenInformation> : std::type_identity<FILE_NETWORK_OPEN_INFORMATION> {};

// Data is carried in strings, which hold any bytes.
class File {
public:
    File() = default;
    File(File&& Other) noexcept { *this = std::move(Other); }
    File& operator=(File&& Other) noexcept;
    ~File() { Close(); }

    HANDLE Handle() const { return Value; }
    explicit operator bool() const { return Value != NO_HANDLE; }
    // What the open did: FILE_OPENED, FILE_CREATED and so on.
    uint32_t Action() const { return static_cast<uint32_t>(Outcome.Information); }
    void Close();

    // Reads end early, or give nothing, at the end of the file.
    size_t Read(int64_t Offset, std::span<char> To) const;
    std::string Read(int64_t Offset, uint32_t Length) const;
    std::string ReadAll() const;
    void Write(int64_t Offset, std::string_view Data) const;
    void Append(std::string_view Data) const { Write(FILE_WRITE_TO_END_OF_FILE, Data); }
    void Flush() const;

    template <FILE_INFORMATION_CLASS Class>
    auto Query() const {
        typename RecordOf<Class>::type Record{};
        Verify(SysQueryInformationFile(Value, {}, &Record, sizeof(Record), Class));
        return Record;
    }
    FILE_BASIC_INFORMATION Basic() const { return Query<FileBasicInformation>(); }
    FILE_STANDARD_INFORMATION Standard() const { return Query<FileStandardInformation>(); }
    int64_t Size() const { return Standard().EndOfFile; }
    int64_t Id() const { return Query<FileInternalInformation>().IndexNumber; }
    // The path on the volume, or with FileAlternateNameInformation the short name.
    std::u16string Name(FILE_INFORMATION_CLASS Class = FileNameInformation) const;
    std::vector<StreamEntry> Streams() const;

    // Fields left zero are not changed.
    void SetBasic(const FILE_BASIC_INFORMATION& Basic) const { Set(FileBasicInformation, Basic); }
    void SetSize(int64_t Size) const { Set(FileEndOfFileInformation, Size); }
    void SetAllocation(int64_t Size) const { Set(FileAllocationInformation, Size); }
    void SetDeletePending(bool Delete = true) const {
        Set(FileDispositionInformation, FILE_DISPOSITION_INFORMATION{Delete});
    }
    // The new name is a path on the volume, a path below Root, or a bare name in the same directory.
    void Rename(std::u16string_view NewName, bool Replace = false, const File* Root = nullptr) const;
    void Link(std::u16string_view NewName, bool Replace = false, const File* Root = nullptr) const;

    // All that match, from the start, without "." and "..".
    std::vector<DirectoryEntry> List(std::u16string_view Pattern = u"*") const;

    // Lists of FILE_FULL_EA_INFORMATION; a file without any gives an empty one.
    std::vector<uint8_t> Eas() const;
    void SetEas(std::span<const uint8_t> List) const;

    std::vector<uint8_t> Descriptor(SECURITY_INFORMATION Parts) const;
    void SetDescriptor(SECURITY_INFORMATION Parts, std::span<const uint8_t> Descriptor) const;

    bool IsCompressed() const { return Control<uint16_t>(FSCTL_GET_COMPRESSION) != COMPRESSION_FORMAT_NONE; }
    void SetCompressed(bool Compressed = true) const;
    // The stream's runs from VCN 0; none for a resident or empty stream.
    std::vector<RETRIEVAL_EXTENT> Extents() const;

    // A file system control without input, and its output if it has one.
    template <class Output = void>
    Output Control(uint32_t Code) const {
        if constexpr (std::is_void_v<Output>) {
            Verify(SysFsControlFile(Value, {}, Code));
        } else {
            Output Answer{};
            Verify(SysFsControlFile(Value, {}, Code, nullptr, 0, &Answer, sizeof(Answer)));
            return Answer;
        }
    }

private:
    friend class Volume;

    template <class Record>
    void Set(FILE_INFORMATION_CLASS Class, const Record& Information) const {
        Verify(SysSetInformationFile(Value, &Information, sizeof(Information), Class));
    }
    void SetName(FILE_INFORMATION_CLASS Class, std::u16string_view NewName, bool Replace, const File* Root) const;
    void Verify(NTSTATUS Status) const { Check(Status, std::u16string_view(Path).substr(DeviceLength)); }

    HANDLE Value = NO_HANDLE;
    IO_STATUS_BLOCK Outcome{};
    std::u16string Path;  // as it was opened, behind the device's name
    size_t DeviceLength = 0;
};

}  // namespace orvane
