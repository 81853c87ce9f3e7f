// A name from either side becomes one component of a path on the other, and only after it has been checked to be no
// more than that. Host files are reached relative to their open directory, never through a symbolic link.
#include "host/program/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host/client/text.h"
#include "host/program/console.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr size_t PieceSize = 1 << 20;
constexpr int64_t NanosecondsPerTick = 100;
constexpr mode_t NewFileMode = 0666;
constexpr mode_t NewDirectoryMode = 0777;

// Seconds are clamped before they are multiplied, so no host time can overflow. The spare second
// at each end leaves room for the fraction and keeps the result above zero. A time of 0 s and 250
// ns gives TICKS_BEFORE_1970 + 2.
int64_t TicksOf(const timespec& Time) {
    constexpr int64_t FirstSecond = -TICKS_BEFORE_1970 / TICKS_PER_SECOND + 1;
    constexpr int64_t LastSecond = (MAXLONGLONG - TICKS_BEFORE_1970) / TICKS_PER_SECOND - 1;
    return TICKS_BEFORE_1970 + std::clamp<int64_t>(Time.tv_sec, FirstSecond, LastSecond) * TICKS_PER_SECOND +
           Time.tv_nsec / NanosecondsPerTick;
}

timespec TimespecOf(int64_t Ticks) {
    // A negative count would leave a negative remainder, which is no valid tv_nsec. Times before
    // 1970 still work: the seconds go below zero and the nanoseconds do not.
    Ticks = Max(Ticks, 0);
    return {Ticks / TICKS_PER_SECOND - TICKS_BEFORE_1970 / TICKS_PER_SECOND,
            Ticks % TICKS_PER_SECOND * NanosecondsPerTick};
}

// A host file by its name in an open directory. Path is for messages and for listing.
struct HostName {
    // Borrowed, not owned: the directory must stay open for as long as this name is used. AT_FDCWD
    // stands for the working directory.
    int Directory;
    std::string Name;
    fs::path Path;

    template <class Result>
    Result Checked(Result Value) const {
        // The error is built from errno, so the system call must be the argument itself, with
        // nothing run in between.
        if (Value < 0) throw Error::FromErrno(Path);
        return Value;
    }
};

class HostFile : NOT_COPYABLE {
public:
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, even one put there after Put
    // looked at it. The mode matters only with O_CREAT.
    HostFile(const HostName& Where, int Flags)
        : Where(Where),
          Descriptor(
              Where.Checked(openat(Where.Directory, Where.Name.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC, NewFileMode))) {
    }
    ~HostFile() {
        if (Descriptor >= 0) close(Descriptor);
    }

    HostName Child(const std::string& Name) const { return {Descriptor, Name, Where.Path / Name}; }

    size_t Read(std::span<char> To) const { return Where.Checked(read(Descriptor, To.data(), To.size())); }
    void Write(std::string_view Data) const {
        while (!Data.empty()) Data.remove_prefix(Where.Checked(write(Descriptor, Data.data(), Data.size())));
    }
    // Sets the modification time and closes, which is when some file systems report a failed write.
    void Finish(int64_t LastWriteTime) {
        // Comes after the last write, or after the last child of a directory, since either would
        // set the modification time anew. The access time is left alone.
        const timespec Times[] = {{0, UTIME_OMIT}, TimespecOf(LastWriteTime)};
        Where.Checked(futimens(Descriptor, Times));
        // The descriptor is given up before close is called, so that the destructor does not close
        // it a second time when this close fails.
        Where.Checked(close(std::exchange(Descriptor, -1)));
    }

private:
    const HostName Where;
    int Descriptor;
};

// The root already ends in a backslash, so "\" and "a" give "\a", while "\b" and "a" give "\b\a".
std::u16string ChildPath(const std::u16string& Directory, std::u16string_view Name) {
    return std::u16string(Directory).append(Directory.ends_with(u'\\') ? u"" : u"\\").append(Name);
}

bool IsOneComponent(std::u16string_view Name) {
    // The length is given because the set includes a null character, at which a plain literal
    // would end. A null would cut a host name short, and a colon would name a stream on the
    // volume.
    constexpr std::u16string_view Separators(u"/\\:\0", 4);
    return !Name.empty() && Name != u"." && Name != u".." &&
           Name.find_first_of(Separators) == std::u16string_view::npos;
}

// Turns one entry's failure into a complaint, so that its siblings are still copied. Exceptions
// other than Error pass through and end the command.
template <class Action>
void OrComplain(Action Copy) {
    try {
        Copy();
    } catch (const Error& Failure) {
        Complain(Failure.what());
    }
}

class Copier {
public:
    explicit Copier(const Volume& Mounted) : Mounted(Mounted) {}

    void Put(const HostName& From, const std::u16string& To) {
        struct stat Status;
        // Looks at a link itself and not at its target, so that links get to the refusal below.
        From.Checked(fstatat(From.Directory, From.Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW));
        if (S_ISDIR(Status.st_mode)) return PutDirectory(From, To, Status);
        if (S_ISREG(Status.st_mode)) return PutFile(From, To, Status);
        throw Error(STATUS_NOT_SUPPORTED, From.Path.string(),
                    S_ISLNK(Status.st_mode) ? "skipped a symbolic link" : "skipped a special file");
    }

    void Get(const std::u16string& From, const HostName& To, bool ExactCase) {
        // Names that came from a listing are opened exactly as spelled, which tells apart two that
        // differ only in case. A path from the user is not held to its case.
        const File Source = Mounted.Open(From, {.Access = GENERIC_READ, .CaseSensitive = ExactCase});
        Source.Standard().Directory != 0 ? GetDirectory(Source, To) : GetFile(Source, To);
        // A path with a colon already names one stream, so the others of its file are no concern
        // of this copy.
        if (From.find(u':') != std::u16string::npos) return;
        // The unnamed stream, "::$DATA", was copied above. For ":author:$DATA" the type is cut off
        // at the last colon, so the message ends in ":author", the form in which the user can ask
        // for it.
        for (const StreamEntry& Stream : Source.Streams())
            if (!Stream.Name.starts_with(u"::"))
                Complain(Error(STATUS_NOT_SUPPORTED, ToUtf8(From + Stream.Name.substr(0, Stream.Name.rfind(u':'))),
                               "skipped a named stream; get it by its own name")
                             .what());
    }

private:
    // A large file claims its room first, which keeps it in one piece and finds a full volume early.
    void PutFile(const HostName& From, const std::u16string& To, const struct stat& Status) {
        const HostFile Source(From, O_RDONLY);
        const File Target = Mounted.Create(To, {.Options = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY});
        // Set up only once Create has succeeded, so a file that already had this name is not
        // deleted. It is declared after Target and so runs while that is still open. StatusOf
        // keeps a failed deletion from replacing the error under way.
        ScopeExit Discard([&] { StatusOf([&] { Target.SetDeletePending(); }); });
        if (Status.st_size > std::ssize(Piece)) Target.SetAllocation(Status.st_size);
        // Ends at a read of nothing and not at st_size, since the host file may grow or shrink
        // during the copy.
        for (int64_t Offset = 0, Length; (Length = static_cast<int64_t>(Source.Read(Piece))) != 0; Offset += Length) {
            Target.Write(Offset, {Piece.data(), static_cast<size_t>(Length)});
            Shown.Add(0, Length);
        }
        Target.SetBasic({.LastWriteTime = TicksOf(Status.st_mtim)});
        Discard.Dismiss();
        Shown.Add(1, 0);
    }

    void PutDirectory(const HostName& From, const std::u16string& To, const struct stat& Status) {
        const HostFile Source(From, O_RDONLY | O_DIRECTORY);
        std::vector<std::string> Names;
        std::error_code Failure;
        for (fs::directory_iterator Entry(From.Path, Failure), End; Entry != End; Entry.increment(Failure))
            Names.push_back(Entry->path().filename());
        // A failed step makes the iterator equal to End, so the loop just stops. Only this test
        // tells a broken listing from a finished one, and it comes before the target directory is
        // made.
        if (Failure) throw Error(STATUS_UNEXPECTED_IO_ERROR, From.Path.string(), Failure.message());
        std::ranges::sort(Names);

        const File Target = Mounted.CreateDirectory(To);
        for (const std::string& Name : Names) OrComplain([&] { PutChild(Source.Child(Name), To); });
        Target.SetBasic({.LastWriteTime = TicksOf(Status.st_mtim)});
    }

    void PutChild(const HostName& From, const std::u16string& Directory) {
        std::u16string Name;
        // A host name may hold a backslash or a colon. Taken as it is, "a:b" would become stream b
        // of file a.
        if (!NT_SUCCESS(StatusOf([&] { Name = ToUtf16(From.Name); })) || !IsOneComponent(Name))
            throw Error(STATUS_OBJECT_NAME_INVALID, From.Path.string());
        Put(From, ChildPath(Directory, Name));
    }

    void GetFile(const File& Source, const HostName& To) {
        // O_EXCL fails if the name exists, and Discard is not yet set up then, so it can only
        // remove a file made here.
        HostFile Target(To, O_WRONLY | O_CREAT | O_EXCL);
        ScopeExit Discard([&] { unlinkat(To.Directory, To.Name.c_str(), 0); });
        for (int64_t Offset = 0, Length; (Length = static_cast<int64_t>(Source.Read(Offset, Piece))) != 0;
             Offset += Length) {
            Target.Write({Piece.data(), static_cast<size_t>(Length)});
            Shown.Add(0, Length);
        }
        // Comes before Dismiss, so that a failure reported on closing also removes the copy.
        Target.Finish(Source.Basic().LastWriteTime);
        Discard.Dismiss();
        Shown.Add(1, 0);
    }

    void GetDirectory(const File& Source, const HostName& To) {
        const std::u16string Path = Source.Name();
        // Ancestors holds the directories from the top of the copy down to this one. A damaged
        // volume could list one of them beneath itself, and the descent would not end. Each leaves
        // the list when its copy ends, so siblings are not compared.
        if (std::ranges::count(Ancestors, Source.Id()) != 0)
            throw Error(STATUS_FILE_CORRUPT_ERROR, ToUtf8(Path), "the directory contains itself");
        Ancestors.push_back(Source.Id());
        const ScopeExit Leave([&] { Ancestors.pop_back(); });

        // Listed before the host directory is made, so that an unreadable directory leaves no
        // empty one behind.
        const std::vector<DirectoryEntry> Entries = Source.List();
        To.Checked(mkdirat(To.Directory, To.Name.c_str(), NewDirectoryMode));
        HostFile Target(To, O_RDONLY | O_DIRECTORY);
        for (const DirectoryEntry& Entry : Entries) OrComplain([&] { GetChild(Path, Entry.Name, Target); });
        Target.Finish(Source.Basic().LastWriteTime);
    }

    void GetChild(const std::u16string& Directory, const std::u16string& Name, const HostFile& Target) {
        const std::u16string Path = ChildPath(Directory, Name);
        // A name with an unpaired surrogate has no true UTF-8 form. It fails the round trip and is
        // refused, not written under a changed name.
        if (!IsOneComponent(Name) || ToUtf16(ToUtf8(Name)) != Name)
            throw Error(STATUS_OBJECT_NAME_INVALID, ToUtf8(Path));
        Get(Path, Target.Child(ToUtf8(Name)), true);
    }

    const Volume& Mounted;
    // One buffer serves the whole tree, because no file's copy runs inside another's.
    std::vector<char> Piece = std::vector<char>(PieceSize);
    std::vector<int64_t> Ancestors;
    Progress Shown;
};

}  // namespace

void Put(const Volume& Target, const fs::path& HostPath, const std::u16string& VolumePath) {
    OrComplain([&] { Copier(Target).Put({AT_FDCWD, HostPath, HostPath}, VolumePath); });
}

void Get(const Volume& Source, const std::u16string& VolumePath, const fs::path& HostPath) {
    OrComplain([&] { Copier(Source).Get(VolumePath, {AT_FDCWD, HostPath, HostPath}, false); });
}

}  // namespace orvane
