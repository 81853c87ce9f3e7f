// The same few operations on a volume of ours and on the machine's own file system, each in one directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "measure.h"

namespace orvane {

// Stem + Number + ".txt", built the same way for both sides.
template <class Character>
std::basic_string<Character> NumberedName(std::string_view Stem, int Number) {
    // The last four characters are kept back from the number for the ending. Stems have to be
    // short and plain ASCII, since the copy is not checked against the buffer and each char is
    // widened by itself.
    char Text[64];
    char* End = std::to_chars(std::copy(Stem.begin(), Stem.end(), Text), std::end(Text) - 4, Number).ptr;
    // The range constructor converts character by character, so number 7 gives
    // "\work\document-7.txt" in either width.
    return {Text, std::copy_n(".txt", 4, End)};
}

struct Totals {
    int64_t Entries = 0;
    int64_t Bytes = 0;
};

// Drives a volume through the same calls as PeerSide, so that one workload template fits both. The
// constructor takes over the volume, by default a blank one in memory, and makes the directory
// that the other methods work in.
class OurSide {
public:
    static constexpr Side Whose = Ours;
    using Stream = File;

    explicit OurSide(Volume Given = MemoryVolume()) : Mounted(std::move(Given)) { Mounted.CreateDirectory(u"\\work"); }

    File Create(int Number) const { return Mounted.Create(PathOf("\\work\\document-", Number)); }
    int64_t OpenAndQuery(int Number) const {
        return Mounted.Open(PathOf("\\work\\document-", Number), {.Access = GENERIC_READ})
            .Query<FileNetworkOpenInformation>()
            .EndOfFile;
    }
    void Rename(int Number) const {
        // The new name has no directory, so the file stays in \work, where Delete looks for it.
        Mounted.Open(PathOf("\\work\\document-", Number), {.Access = DELETE}).Rename(PathOf("renamed-", Number));
    }
    void Delete(int Number) const {
        // The open file is a temporary: its handle closes at the end of the statement, and closing
        // is what deletes the file.
        Mounted.Open(PathOf("\\work\\renamed-", Number), {.Access = DELETE, .Options = FILE_DELETE_ON_CLOSE});
    }

    Totals List() const {
        const File Directory = Mounted.Open(u"\\work", {.Access = FILE_LIST_DIRECTORY});
        alignas(FILE_DIRECTORY_INFORMATION) uint8_t Buffer[32 * KB];
        Totals Sum;
        // Each call goes on from where the handle's last one stopped and fills the buffer with as
        // many entries as fit. A status that is no success, as at the end of the directory, ends
        // the loop.
        while (NT_SUCCESS(SysQueryDirectoryFile(Directory.Handle(), {}, Buffer, sizeof(Buffer),
                                                {.Class = FileDirectoryInformation}))) {
            for (auto* Entry = Add2Ptr<FILE_DIRECTORY_INFORMATION>(Buffer, 0);;
                 Entry = Add2Ptr<FILE_DIRECTORY_INFORMATION>(Entry, Entry->NextEntryOffset)) {
                // Leaves out "." and "..", as the peer's listing does, so that the counts agree.
                if (Entry->FileName[0] != u'.' && Entry->LastWriteTime != 0)
                    Sum = {Sum.Entries + 1, Sum.Bytes + Entry->EndOfFile};
                // Offsets run from one entry to the next, and 0 marks the last in the buffer.
                if (Entry->NextEntryOffset == 0) break;
            }
        }
        return Sum;
    }

    // Public because the growth workload dismounts it halfway.
    const Volume Mounted;

private:
    static std::u16string PathOf(std::string_view Stem, int Number) { return NumberedName<char16_t>(Stem, Number); }
};

class PeerSide {
public:
    static constexpr Side Whose = Peer;

    // Owns a descriptor and closes it when destroyed. It cannot be copied, so there is one owner;
    // Create returns it by constructing it in place.
    class Stream : NOT_COPYABLE {
    public:
        explicit Stream(int Descriptor) : Descriptor(Descriptor) { Verify(Descriptor >= 0, "open"); }
        ~Stream() { close(Descriptor); }
        size_t Read(int64_t Offset, std::span<char> To) const {
            // A failure gives -1, which as a size_t is huge, so it can never equal the length that
            // a caller expects.
            return pread(Descriptor, To.data(), To.size(), Offset);
        }
        void Write(int64_t Offset, std::string_view Data) const {
            Verify(pwrite(Descriptor, Data.data(), Data.size(), Offset) == std::ssize(Data), "write");
        }
        void Flush() const { Verify(fsync(Descriptor) == 0, "fsync"); }
        const int Descriptor;
    };

    PeerSide() { std::filesystem::create_directory(Scratch.Path / "work"); }

    Stream Create(int Number) const {
        // O_EXCL makes a name that is already there an error, so the figure is for files really
        // created.
        return Stream(
            openat(Root.Descriptor, PathOf("work/document-", Number).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
    }
    int64_t OpenAndQuery(int Number) const {
        const Stream Opened(openat(Root.Descriptor, PathOf("work/document-", Number).c_str(), O_RDONLY));
        struct stat Status;
        // No file has a size of -1, so a failed query fails the caller's check.
        return fstat(Opened.Descriptor, &Status) == 0 ? Status.st_size : -1;
    }
    void Rename(int Number) const {
        Verify(renameat(Root.Descriptor, PathOf("work/document-", Number).c_str(), Root.Descriptor,
                        PathOf("work/renamed-", Number).c_str()) == 0,
               "rename");
    }
    void Delete(int Number) const {
        Verify(unlinkat(Root.Descriptor, PathOf("work/renamed-", Number).c_str(), 0) == 0, "unlink");
    }

    Totals List() const {
        DIR* Directory = opendir((Scratch.Path / "work").c_str());
        Totals Sum;
        struct stat Status;
        // Names come without sizes here, so each entry takes a further fstatat, while our side
        // gets both from one query.
        while (const dirent* Entry = readdir(Directory))
            if (Entry->d_name[0] != '.' && fstatat(dirfd(Directory), Entry->d_name, &Status, 0) == 0)
                Sum = {Sum.Entries + 1, Sum.Bytes + Status.st_size};
        closedir(Directory);
        return Sum;
    }

private:
    static std::string PathOf(std::string_view Stem, int Number) { return NumberedName<char>(Stem, Number); }

    // Scratch has to come before Root: the directory must exist when Root opens it, and Root is
    // closed before the directory is removed.
    const ScratchDirectory Scratch;
    const Stream Root{open(Scratch.Path.c_str(), O_RDONLY | O_DIRECTORY)};
};

// The mean time of Work(0) to Work(Count - 1).
template <class Action>
double MicrosecondsEach(int Count, Action&& Work) {
    // Work is called inside one timed span, so the clock is read twice whatever the count. 100,000
    // calls in 0.2 s make 2 us each. Count must not be 0.
    const double Seconds = SecondsFor([&] {
        for (int Number = 0; Number < Count; ++Number) Work(Number);
    });
    return Seconds * 1e6 / Count;
}

}  // namespace orvane
