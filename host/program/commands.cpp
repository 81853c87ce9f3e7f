/*
 * Carries out the program's commands on a volume in an image file: formatting, checking, listing
 * and removing. Commands that need a mounted volume run as the Work given to WithVolume, which
 * opens the image, mounts it, and afterwards dismounts and flushes. CheckImage opens its image
 * read-only and mounts only a layer above it. Failures leave as Error, mostly with the image's
 * path.
 */
#include "host/program/commands.h"

#include <fmt/chrono.h>

#include <algorithm>

#include "host/client/text.h"
#include "host/disk/fault.h"
#include "host/disk/image.h"
#include "host/disk/raw.h"
#include "host/program/console.h"

namespace orvane {
namespace {

void PrintEntry(bool IsDirectory, int64_t Size, int64_t LastWriteTime, std::u16string_view Name) {
    const std::time_t Seconds = LastWriteTime / TICKS_PER_SECOND - TICKS_BEFORE_1970 / TICKS_PER_SECOND;
    fmt::print("{:4} {:>12} {:%Y-%m-%d %H:%M:%S} {}\n", IsDirectory ? "dir" : "file", Size, fmt::localtime(Seconds),
               Printable(ToUtf8(Name)));
}

// A failure to mount is the image's, not that of the first path asked for.
Volume Mount(std::shared_ptr<Disk> Medium, const std::filesystem::path& Image) {
    Volume Mounted(std::move(Medium));
    if (const NTSTATUS Status = Mounted.TryOpen(u"", {.Access = FILE_READ_ATTRIBUTES}); !NT_SUCCESS(Status))
        throw Error(Status, Image.string());
    return Mounted;
}

}  // namespace

// Slashes of either kind become one backslash, runs collapse and a trailing one is dropped: a//b/
// gives \a\b. Empty input and a lone slash both give the root, \.
std::u16string ParseVolumePath(std::string_view Given) {
    std::u16string Path = u"\\";
    for (const char16_t Character : ToUtf16(Given)) {
        const bool IsSlash = Character == u'/' || Character == u'\\';
        if (!IsSlash || !Path.ends_with(u'\\')) Path += IsSlash ? u'\\' : Character;
    }
    if (Path.size() > 1 && Path.ends_with(u'\\')) Path.pop_back();
    return Path;
}

void FormatImage(const std::filesystem::path& Image, int64_t Size, const FormatOptions& Options, bool Force) {
    constexpr uint32_t SectorSize = 512;
    // Options are checked before the image is created, so that a bad option cannot cost the user
    // an existing file.
    CheckFormatOptions(Size, SectorSize, Options);
    // The status of the link itself is asked for, so a symbolic link whose target is gone still
    // counts as an existing file.
    if (!Force && std::filesystem::exists(std::filesystem::symlink_status(Image)))
        throw Error(STATUS_OBJECT_NAME_COLLISION, Image.string(), "the file exists; --force replaces it");
    Format(*ImageDisk::Create(Image, Size, Force, SectorSize), Options);
}

// The image is never written. A volume that was cut off is judged as it will be once its log has been replayed,
// which happens behind a layer that keeps all writes in memory.
void CheckImage(const std::filesystem::path& Image) {
    const auto Medium = ImageDisk::Open(Image, false);
    checker::Verdict Verdict = checker::Check(ImageOf(*Medium));
    if (Verdict.AwaitsRestart) {
        const auto Replayed = std::make_shared<FaultDisk>(Medium);
        // Set before mounting, because replaying the log already writes.
        Replayed->CutPowerAfter(0);
        Mount(Replayed, Image).Dismount();
        Verdict = checker::Check(ImageOf(*Replayed));
        fmt::print(stderr, "orvane: {}: not shut down cleanly; checked as the next mount will recover it\n",
                   Printable(Image.string()));
    }
    for (const std::string& Finding : Verdict.Findings) fmt::print("{}\n", Printable(Finding));
    if (Verdict.Dirty) fmt::print("the volume is marked dirty\n");
    // Puts the findings out before the error leaves this function.
    std::fflush(stdout);
    if (!Verdict.IsSound()) throw Error(STATUS_DISK_CORRUPT_ERROR, Image.string());
}

void WithVolume(const std::filesystem::path& Image, const std::function<void(const Volume&)>& Work) {
    const auto Medium = ImageDisk::Open(Image);
    const Volume Mounted = Mount(Medium, Image);
    try {
        Work(Mounted);
    } catch (const Error& Failure) {
        Complain(Failure.what());
    }
    // Each step runs only if the one before succeeded, and the first failure is the one thrown.
    // The image is flushed last so that it covers what the steps before have written.
    NTSTATUS Status = StatusOf([&] { Mounted.Dismount(); });
    if (NT_SUCCESS(Status)) Status = SysShutdownSystem();
    if (NT_SUCCESS(Status)) Status = Medium->Flush();
    if (!NT_SUCCESS(Status)) throw Error(Status, Image.string());
}

void PrintListing(const Volume& Mounted, const std::u16string& Path) {
    const File Opened = Mounted.Open(Path, {.Access = GENERIC_READ});
    // A file is listed as a single line under the last part of its path: \a\b.txt shows as b.txt.
    if (Opened.Standard().Directory == 0)
        return PrintEntry(false, Opened.Size(), Opened.Basic().LastWriteTime, Path.substr(Path.rfind(u'\\') + 1));
    for (const DirectoryEntry& Entry : Opened.List())
        PrintEntry(Entry.IsDirectory(), Entry.Size, Entry.LastWriteTime, Entry.Name);
}

// The name goes when its handle is closed, which has no way to report a failure.
void RemoveEntry(const Volume& Mounted, const std::u16string& Path) {
    Mounted.Remove(Path);
    if (Mounted.Exists(Path)) throw Error(STATUS_CANNOT_DELETE, ToUtf8(Path));
}

}  // namespace orvane
