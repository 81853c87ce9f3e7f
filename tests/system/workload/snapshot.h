// All that a tree of files holds, in one form, whether it was taken from the model, a mounted volume or a raw disk.
// Names in the top directory that start with '$' are left out: the system's files, and what a harness keeps aside.
#pragma once

#include <memory>
#include <optional>

#include "host/checker/checker.h"
#include "host/client/volume.h"
#include "system/workload/operation.h"

namespace orvane {

// Empty where the model cannot know it, and then equal to either state.
using Compression = std::optional<bool>;

struct StreamState {
    std::shared_ptr<std::string> Data = std::make_shared<std::string>();  // shared between copies: not to be changed
    Compression Compressed = false;
};

struct FileState {
    bool IsDirectory = false;
    Compression IndexCompressed = false;            // a directory's state, which new files in it take
    uint32_t Attributes = 0;                        // ModelledAttributes only
    std::map<std::u16string, StreamState> Streams;  // a file's unnamed one has the empty name
    EaSet Eas;
    Accounts Grants;
};

struct SnapshotEntry {
    FileState State;
    uint64_t Id;  // shared by the links of one file; means nothing outside its snapshot
};
// By path, without the top directory itself.
using Snapshot = std::map<std::u16string, SnapshotEntry>;

// These throw Error for what cannot be read. Top is a directory's path, or empty for the root.
FileState ReadState(const Volume& Mounted, const std::u16string& Path);
Snapshot SnapshotOf(const Volume& Mounted, const std::u16string& Top = {});
// The checker's reading of a dismounted disk.
Snapshot SnapshotOf(const checker::Image& Raw, const std::u16string& Top = {});

// One line for each difference. Without Contents, streams are compared by size alone.
std::vector<std::string> Differences(const Snapshot& Expected, const Snapshot& Actual, bool Contents = true);
// The answers of an inspection, and of a listing for one name.
std::string Summary(const FileState& State, size_t Links);
std::string ListingLine(std::u16string_view Name, bool IsDirectory);

}  // namespace orvane
