/*
 * Takes snapshots of a tree, either through the requests of a mounted volume or from the checker's
 * reading of a raw disk, and compares two of them. ReadState and StateOf fill the same FileState,
 * so Differences need not know where a side came from. The two must stay in step: a value that one
 * masks or names differently would show up as a difference in every such file. What cannot be read
 * is thrown as Error, while differences come back as lines of text.
 */
#include "system/workload/snapshot.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/checker/reader.h"
#include "host/client/text.h"
#include "system/workload/encoding.h"

namespace orvane {
namespace {

// Path is relative to the top directory and begins with a backslash, so \$x and all below it are
// left out, but \a\$x is kept.
bool IsLeftOut(std::u16string_view Path) { return Path.starts_with(u"\\$"); }

void Walk(const Volume& Mounted, const std::u16string& Top, const std::u16string& Directory, Snapshot& Into) {
    // At the root both parts are empty, and an empty path would not name the root directory.
    for (const DirectoryEntry& Entry : Mounted.List(Top.empty() && Directory.empty() ? u"\\" : Top + Directory)) {
        const std::u16string Path = Directory + u'\\' + Entry.Name;
        if (IsLeftOut(Path)) continue;
        const auto Id = static_cast<uint64_t>(Mounted.Open(Top + Path, {.Access = FILE_READ_ATTRIBUTES}).Id());
        // The map would silently keep the first of two equal paths, so a name that a directory
        // lists twice is made an error.
        if (!Into.emplace(Path, SnapshotEntry{ReadState(Mounted, Top + Path), Id}).second)
            throw Error(STATUS_OBJECT_NAME_COLLISION, ToUtf8(Path), "listed twice");
        if (Entry.IsDirectory()) Walk(Mounted, Top, Path, Into);
    }
}

FileState StateOf(const checker::Reader& Raw, const checker::StoredFile& Stored) {
    FileState State{.IsDirectory = Stored.IsDirectory,
                    .Attributes = Raw.Standard(Stored).FileAttributes & ModelledAttributes};
    State.IndexCompressed =
        Stored.IsDirectory && Stored.Get(checker::Type::IndexRoot, checker::IndexName).IsCompressed();
    // A file without a descriptor of its own keeps an empty set of grants.
    if (const checker::Bytes Descriptor = Raw.Descriptor(Stored); !Descriptor.empty())
        State.Grants = DecodeGrants(Descriptor);
    for (const checker::Ea& Each : Raw.Eas(Stored)) State.Eas[Each.Name] = Each.Value;
    for (const checker::Attribute& Each : Stored.Attributes) {
        if (Each.TypeCode == checker::Type::Data)
            State.Streams[Each.Name] = {std::make_shared<std::string>(Raw.Contents(Each)), Each.IsCompressed()};
    }
    return State;
}

// The first two tests ask whether a state is known, not whether it is compressed. Unknown against
// true is no contradiction; false against true is one.
bool Contradict(Compression First, Compression Second) { return First && Second && *First != *Second; }

// Calls Both for each key of the two maps, and Problem for those that only one has.
template <class Map, class Reporter, class Visitor>
void Match(const Map& Expected, const Map& Actual, Reporter Problem, Visitor Both) {
    for (const auto& [Name, Value] : Expected) {
        if (const auto Found = Actual.find(Name); Found != Actual.end())
            Both(Name, Value, Found->second);
        else
            Problem(Name, "is missing");
    }
    for (const auto& Entry : Actual)
        if (!Expected.contains(Entry.first)) Problem(Entry.first, "should not be there");
}

std::string StreamDifference(const StreamState& Expected, const StreamState& Actual, bool Contents) {
    const std::string &Wanted = *Expected.Data, &Found = *Actual.Data;
    // Sizes come first, so below this line both have the same length and a mismatch always lies
    // inside them.
    if (Found.size() != Wanted.size()) return fmt::format("has {} bytes, not {}", Found.size(), Wanted.size());
    // The position counts from 0: "abXd" found for "abcd" differs from byte 2 on.
    if (Contents && Found != Wanted)
        return fmt::format("differs from byte {} of {} on", std::ranges::mismatch(Found, Wanted).in1 - Found.begin(),
                           Found.size());
    return Contradict(Expected.Compressed, Actual.Compressed) ? "is in the wrong state of compression" : "";
}

std::string FileDifference(const FileState& Expected, const FileState& Actual) {
    // Only the first difference is told. Streams are not looked at here; Differences matches them
    // by name and reports each on its own.
    if (Actual.IsDirectory != Expected.IsDirectory) return Actual.IsDirectory ? "is a directory" : "is no directory";
    if (Actual.Attributes != Expected.Attributes)
        return fmt::format("has attributes {:#x}, not {:#x}", Actual.Attributes, Expected.Attributes);
    if (Actual.Eas != Expected.Eas) return "has other extended attributes";
    if (Actual.Grants != Expected.Grants) return "has another descriptor";
    return Contradict(Expected.IndexCompressed, Actual.IndexCompressed) ? "is in the wrong state of compression" : "";
}

}  // namespace

FileState ReadState(const Volume& Mounted, const std::u16string& Path) {
    const File Whole = Mounted.Open(Path, {.Access = GENERIC_READ});
    const uint32_t Attributes = Whole.Basic().FileAttributes;
    FileState State{.IsDirectory = FlagOn(Attributes, FILE_ATTRIBUTE_DIRECTORY),
                    .Attributes = Attributes & ModelledAttributes,
                    .Eas = DecodeEas(Whole.Eas()),
                    .Grants = DecodeGrants(Whole.Descriptor(DACL_SECURITY_INFORMATION))};
    // For a file this stays false, as its compression is kept with each stream.
    State.IndexCompressed = State.IsDirectory && Whole.IsCompressed();
    for (const StreamEntry& Entry : Whole.Streams()) {
        const File Stream = Mounted.Open(Path + Entry.Name, {.Access = GENERIC_READ});
        // Entry names have the form :name:$DATA, and the part between the first and the last colon
        // becomes the key. In ":abc:$DATA" the last colon is at 4, which gives 3 characters,
        // "abc"; "::$DATA" gives the empty name.
        State.Streams[Entry.Name.substr(1, Entry.Name.rfind(u':') - 1)] = {
            std::make_shared<std::string>(Stream.ReadAll()), Stream.IsCompressed()};
    }
    return State;
}

Snapshot SnapshotOf(const Volume& Mounted, const std::u16string& Top) {
    Snapshot All;
    Walk(Mounted, Top, u"", All);
    return All;
}

Snapshot SnapshotOf(const checker::Image& Raw, const std::u16string& Top) {
    Snapshot All;
    try {
        const checker::Reader Stored(Raw);
        for (const checker::TreeEntry& Entry : Stored.Tree(Top)) {
            // Cutting off Top makes the keys agree with those of Walk: with \work as Top, \work\a
            // becomes \a.
            const std::u16string Path = Entry.Path.substr(Top.size());
            if (!IsLeftOut(Path)) All.emplace(Path, SnapshotEntry{StateOf(Stored, Entry.File), Entry.File.Id});
        }
    } catch (const checker::Damage& Fault) {
        // Callers thus meet Error for a damaged disk too, as they do for a mounted volume.
        throw Error(STATUS_DISK_CORRUPT_ERROR, "the raw disk", Fault.what());
    }
    return All;
}

std::vector<std::string> Differences(const Snapshot& Expected, const Snapshot& Actual, bool Contents) {
    std::vector<std::string> Lines;
    const auto Problem = [&](const std::u16string& Path, const std::string& What) {
        // An empty text means no difference, so results of the comparing functions can be passed
        // in unchecked.
        if (!What.empty()) Lines.push_back(fmt::format("\"{}\" {}", ToUtf8(Path), What));
    };
    std::map<uint64_t, uint64_t> ActualIds, ExpectedIds;
    Match(Expected, Actual, Problem, [&](const auto& Path, const SnapshotEntry& Wanted, const SnapshotEntry& Found) {
        Problem(Path, FileDifference(Wanted.State, Found.State));
        // Ids differ between snapshots, so they are compared by pairing, and emplace keeps the
        // first partner of an id. If \a and \b should share file 5 but have ids 40 and 41, then 5
        // is paired with 40, and \b is reported. The second map finds the reverse, two files that
        // were wrongly made one.
        if (ActualIds.emplace(Wanted.Id, Found.Id).first->second != Found.Id ||
            ExpectedIds.emplace(Found.Id, Wanted.Id).first->second != Wanted.Id)
            Problem(Path, "is a link of the wrong file");
        const auto InStream = [&](const auto& Name, const std::string& What) { Problem(Path + u':' + Name, What); };
        Match(Wanted.State.Streams, Found.State.Streams, InStream, [&](const auto& Name, auto& First, auto& Second) {
            InStream(Name, StreamDifference(First, Second, Contents));
        });
    });
    return Lines;
}

std::string Summary(const FileState& State, size_t Links) {
    // Contents go into the text as a size and a hash. The standard promises equal hashes only
    // within one run of a program, so summaries are not to be stored and compared with those of a
    // later run.
    const std::hash<std::string> Hash;
    std::string Text =
        fmt::format("{}, {} links, attributes {:#x}, grants [{}]", State.IsDirectory ? "directory" : "file", Links,
                    State.Attributes, fmt::join(State.Grants, " "));
    for (const auto& [Name, Stream] : State.Streams)
        Text += fmt::format(", stream \"{}\" {} {:x}", ToUtf8(Name), Stream.Data->size(), Hash(*Stream.Data));
    for (const auto& [Name, Value] : State.Eas) Text += fmt::format(", {} {} {:x}", Name, Value.size(), Hash(Value));
    return Text;
}

std::string ListingLine(std::u16string_view Name, bool IsDirectory) {
    // The backslash marks a directory, so a file and a directory of the same name give different
    // lines.
    return ToUtf8(Name) + (IsDirectory ? "\\\n" : "\n");
}

}  // namespace orvane
