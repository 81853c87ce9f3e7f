// The program's commands. Each throws Error for a failure that ends it, and complains of any other.
#pragma once

#include <filesystem>
#include <functional>

#include "host/checker/checker.h"
#include "host/client/volume.h"
#include "host/format/format.h"

namespace orvane {

// A path as the user gives it: in UTF-8, with either kind of slash, from the root whether or not it starts with one.
std::u16string ParseVolumePath(std::string_view Given);

void FormatImage(const std::filesystem::path& Image, int64_t Size, const FormatOptions& Options, bool Force);
void CheckImage(const std::filesystem::path& Image);

// Mounts the image, which recovers it if need be, runs Work, and shuts down cleanly whatever Work did.
void WithVolume(const std::filesystem::path& Image, const std::function<void(const Volume&)>& Work);
void PrintListing(const Volume& Mounted, const std::u16string& Path);
void RemoveEntry(const Volume& Mounted, const std::u16string& Path);

void RunDemo();

}  // namespace orvane
