/*
 * Plays operations on an in-memory tree of files and predicts the status and answer of each. Apply
 * resolves the path with Locate, lets Open or Create settle the refusals, then makes the change
 * itself or hands it to a method such as GiveName. The tree is held together from both ends: a
 * directory's Entries lead to its children, and a child's Links lead back. AddLink and RemoveLink
 * keep the two in step. Copies of a Model share nodes and bytes, so changes to an existing node go
 * through Change, ChangeStream or ChangeData.
 */
#include "system/workload/model.h"

#include <algorithm>

#include "host/format/format.h"
#include "system/workload/encoding.h"

namespace orvane {
namespace {

constexpr uint32_t LargestCompressibleCluster = 4096;
constexpr size_t LargestEaSet = 0xFFFB;
constexpr size_t EaOverhead = 5;
constexpr size_t MostLinks = 1024;

Outcome Did(uint32_t Action) { return {STATUS_SUCCESS, std::to_string(Action)}; }

bool Overwrites(uint32_t Disposition) {
    return Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE || Disposition == FILE_OVERWRITE_IF;
}
bool MustExist(uint32_t Disposition) { return Disposition == FILE_OPEN || Disposition == FILE_OVERWRITE; }

template <class State>
auto StreamNamed(State& File, std::u16string_view Name) {
    // Streams are keyed by the name as it was spelt at creation, so a lookup that ignores case has
    // to upcase and compare the keys in turn.
    return std::ranges::find(File.Streams, Upcased(Name), [](const auto& Stream) { return Upcased(Stream.first); });
}

EaSet Merged(EaSet Eas, const EaSet& Changes) {
    for (const auto& [Name, Value] : Changes) Eas[Name] = Value;
    // Empty values go after the merge, so one in Changes removes an older value, and one in a new
    // file's list is not stored.
    std::erase_if(Eas, [](const auto& Ea) { return Ea.second.empty(); });
    return Eas;
}

}  // namespace

std::u16string Upcased(std::u16string_view Text) {
    std::u16string Upper(Text);
    // In Latin-1 both ranges lie 0x20 above their capitals, so one subtraction serves: à (0xE0)
    // becomes À (0xC0). ÷ (0xF7) is left out because it would turn into ×, and ÿ because its
    // capital lies outside Latin-1.
    for (char16_t& Letter : Upper)
        if ((Letter >= u'a' && Letter <= u'z') || (Letter >= u'à' && Letter <= u'þ' && Letter != u'÷'))
            Letter -= u'a' - u'A';
    return Upper;
}

std::u16string Join(std::u16string_view Directory, std::u16string_view Leaf) {
    return std::u16string(Directory == u"\\" ? u"" : Directory).append(u"\\").append(Leaf);
}

Model::Model(uint32_t ClusterSize) : BytesPerCluster(ClusterSize) {
    Nodes[RootId] = std::make_shared<Node>(Node{.State = {.IsDirectory = true}});
}

// ---- Looking

Model::Place Model::Locate(std::u16string_view Path) const {
    Place At{.Id = RootId};
    // Each round takes one backslash and one component. For \a\b the first finds a in the root;
    // the second needs a to be a directory and looks for b in it. A missing last component leaves
    // Id empty but Status successful, so that Create can put a file there, while a missing earlier
    // one is a path error. A lone backslash skips the loop and gives the root.
    while (Path.size() > 1) {
        if (!At.Id || !Get(*At.Id).State.IsDirectory) return {STATUS_OBJECT_PATH_NOT_FOUND};
        Path.remove_prefix(1);
        At = {.Directory = *At.Id, .Leaf = std::u16string(Path.substr(0, Path.find(u'\\')))};
        Path.remove_prefix(At.Leaf.size());
        const auto& Entries = Get(At.Directory).Entries;
        if (const auto Found = Entries.find(Upcased(At.Leaf)); Found != Entries.end()) At.Id = Found->second.Other;
    }
    return At;
}

const Model::Node* Model::Find(std::u16string_view Path) const {
    const Place At = Locate(Path);
    return At.Id ? &Get(*At.Id) : nullptr;
}

const StreamState* Model::FindStream(const Operation& Step) const {
    const Node* const File = Find(Step.Path);
    if (File == nullptr) return nullptr;
    const auto Found = StreamNamed(File->State, Step.Stream);
    return Found != File->State.Streams.end() ? &Found->second : nullptr;
}

std::u16string Model::PathOf(FileId Id, size_t Link) const {
    if (Id == RootId) return u"\\";
    const Name& Last = Get(Id).Links[Link];
    // Parents are followed by their first link, which is enough because GiveName refuses a second
    // link to a directory.
    return Join(PathOf(Last.Other), Last.Text);
}

bool Model::IsBelow(FileId Id, FileId Directory) const {
    // Climbs all links towards the root, whose empty list ends the recursion. A directory does not
    // count as below itself.
    return std::ranges::any_of(
        Get(Id).Links, [&](const Name& Link) { return Link.Other == Directory || IsBelow(Link.Other, Directory); });
}

bool Model::DisturbsHeld(const Operation& Step) const {
    const auto IsHeld = [&](std::optional<FileId> Id) { return Id && Held.contains(*Id); };
    const std::optional<FileId> Id = Locate(Step.Path).Id;
    switch (Step.Kind) {
        case Kind::Create:
            // Overwriting the unnamed stream removes the named ones, so it matters only if there
            // are some.
            return Overwrites(Step.Disposition) && Step.Stream.empty() && IsHeld(Id) &&
                   Get(*Id).State.Streams.size() > 1;
        case Kind::Delete:
            return IsHeld(Id);
        case Kind::Link:
            return IsHeld(Locate(Step.Target).Id);
        case Kind::Rename:
            return IsHeld(Locate(Step.Target).Id) ||
                   (Id && std::ranges::any_of(Held, [&](FileId Each) { return IsBelow(Each, *Id); }));
        default:
            return false;
    }
}

Snapshot Model::Take() const {
    Snapshot All;
    // A file with three links yields three entries with the same id, and the root, which has no
    // link, yields none.
    for (const auto& [Id, File] : Nodes)
        for (size_t Link = 0; Link < File->Links.size(); ++Link) All[PathOf(Id, Link)] = {File->State, Id};
    return All;
}

NTSTATUS Model::Open(const Operation& Step, const Place& At, uint32_t Needed) const {
    if (At.Status != STATUS_SUCCESS) return At.Status;
    if (!At.Id) return STATUS_OBJECT_NAME_NOT_FOUND;
    const FileState& File = Get(*At.Id).State;
    // CreateNew gives a file an unnamed stream and a directory none, so its absence marks a
    // directory. That is refused only when data is wanted, which lets SetCompression, needing
    // Writing alone, reach the index.
    if (StreamNamed(File, Step.Stream) == File.Streams.end()) {
        if (!Step.Stream.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (FlagOn(Needed, Data)) return STATUS_FILE_IS_A_DIRECTORY;
    }
    const bool Refused = FlagOn(Needed, Writing) && FlagOn(File.Attributes, FILE_ATTRIBUTE_READONLY);
    return Refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

Outcome Model::Read(const Operation& Step) const {
    const std::string& Bytes = *FindStream(Step)->Data;
    if (Step.Way == Way::Mapped && Bytes.empty()) return {STATUS_MAPPED_FILE_SIZE_ZERO};
    // substr throws when it starts beyond the end, hence the clamp: 10 bytes read at offset 25
    // give success and an empty answer. A length that runs past the end is cut.
    return {STATUS_SUCCESS, Bytes.substr(Min(Step.Offset, std::ssize(Bytes)), Step.Length)};
}

Outcome Model::List(const Operation& Step, FileId Id) const {
    if (!Get(Id).State.IsDirectory) return {STATUS_NOT_A_DIRECTORY};
    const std::u16string Ending = Upcased(Step.Target);
    Outcome Result;
    for (const auto& [Key, Entry] : Get(Id).Entries)
        if (Key.ends_with(Ending)) Result.Answer += ListingLine(Entry.Text, Get(Entry.Other).State.IsDirectory);
    return Result;
}

// ---- Changing

Model::Node& Model::Change(FileId Id) {
    std::shared_ptr<Node>& Shared = Nodes.at(Id);
    // A count above one means that something else, such as a copy of the model, holds this node,
    // so this model takes its own before the caller writes.
    if (Shared.use_count() > 1) Shared = std::make_shared<Node>(*Shared);
    return *Shared;
}

StreamState& Model::ChangeStream(FileId Id, std::u16string_view Stream) {
    return StreamNamed(Change(Id).State, Stream)->second;
}

std::string& Model::ChangeData(FileId Id, std::u16string_view Stream) {
    // The node must be cloned first. That copies the pointer to the bytes and raises its count,
    // which tells the next line that they are still shared. Tested earlier, the count could be one
    // on a shared node, and the write would show in the other model.
    std::shared_ptr<std::string>& Shared = ChangeStream(Id, Stream).Data;
    if (Shared.use_count() > 1) Shared = std::make_shared<std::string>(*Shared);
    return *Shared;
}

void Model::AddLink(const Place& At, FileId Id) {
    Change(At.Directory).Entries[Upcased(At.Leaf)] = {At.Leaf, Id};
    Change(Id).Links.push_back({At.Leaf, At.Directory});
}

void Model::RemoveLink(const Place& At) {
    // The entry must exist, since mapped() needs a node that was really extracted. Its stored
    // spelling is compared below, because At.Leaf may differ from it in case.
    const Name Entry = Change(At.Directory).Entries.extract(Upcased(At.Leaf)).mapped();
    std::erase_if(Change(*At.Id).Links,
                  [&](const Name& Link) { return Link.Other == At.Directory && Link.Text == Entry.Text; });
}

Outcome Model::Apply(const Operation& Step) {
    if (Step.Kind == Kind::Release || Step.Kind == Kind::Remount) Held.clear();
    // Relies on the order of Kind: those after Hold name no file and leave names and bytes as they
    // are.
    if (Step.Kind > Kind::Hold) return {};
    const Place At = Locate(Step.Path);
    if (Step.Kind == Kind::Create || Step.Kind == Kind::MakeDirectory) return Create(Step, At);

    // Kinds that are absent here need only that the file and stream exist, so a read-only file can
    // still be renamed or have its attributes changed.
    static const std::map<Kind, uint32_t> Needed{{Kind::Write, Data | Writing},
                                                 {Kind::SetSize, Data | Writing},
                                                 {Kind::SetAllocation, Data | Writing},
                                                 {Kind::Flush, Data | Writing},
                                                 {Kind::SetCompression, Writing},
                                                 {Kind::Move, Data},
                                                 {Kind::Read, Data}};
    const NTSTATUS Opened = Open(Step, At, Needed.contains(Step.Kind) ? Needed.at(Step.Kind) : uint32_t{Nothing});
    if (Opened != STATUS_SUCCESS) return {Opened};

    const FileId Id = *At.Id;
    const bool CanCompress = BytesPerCluster <= LargestCompressibleCluster;
    switch (Step.Kind) {
        case Kind::Read:
            return Read(Step);
        case Kind::List:
            return List(Step, Id);
        case Kind::Inspect:
            return {STATUS_SUCCESS, Summary(Get(Id).State, Get(Id).Links.size())};
        case Kind::Rename:
        case Kind::Link:
            return {GiveName(Step, At)};
        case Kind::Delete:
            return {Delete(Step, At)};
        case Kind::SetEas:
            return {SetEas(Step, Id)};
        case Kind::Move:
            return {CanCompress ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST};
        case Kind::Write:
            Write(Step, Id);
            break;
        case Kind::SetSize:
            ChangeData(Id, Step.Stream).resize(Step.Length);
            break;
        case Kind::SetAllocation:
            // Only an allocation below the size shows: for 10,000 bytes, 8,192 truncates the
            // stream and 65,536 leaves it alone.
            if (Step.Length < std::ssize(*FindStream(Step)->Data)) ChangeData(Id, Step.Stream).resize(Step.Length);
            break;
        case Kind::SetDescriptor:
            Change(Id).State.Grants = Step.Grants;
            break;
        case Kind::SetAttributes:
            Change(Id).State.Attributes = Step.Attributes;
            break;
        case Kind::SetCompression:
            if (Step.Flag && !CanCompress) return {STATUS_INVALID_DEVICE_REQUEST};
            SetCompression(Step, Id, Step.Flag);
            break;
        case Kind::Hold:
            Held.insert(Id);
            break;
        default:
            break;
    }
    return {};
}

// Two requests commit midway: an overwrite empties its stream before it allocates, and a change of compression that
// cannot be finished leaves the stream marked as compressed. A mapped write is several requests: the file is extended,
// and then any of its views may be refused.
std::vector<Model> Model::AfterRefusal(const Operation& Step) const {
    std::vector<Model> States{*this};
    if (FindStream(Step) == nullptr) return States;
    if (Step.Kind == Kind::Create && Overwrites(Step.Disposition)) {
        States.emplace_back(*this).Apply(Step);
        // The new attributes are stored last.
        Model Emptied = States.back();
        // Find looks in this model, which still has the attributes from before the overwrite.
        Emptied.Change(*IdOf(Step.Path)).State.Attributes = Find(Step.Path)->State.Attributes;
        States.push_back(Emptied);
    }
    if (Step.Kind == Kind::SetCompression) States.emplace_back(*this).SetCompression(Step, *Locate(Step.Path).Id, true);
    // A gap before the write that has been zeroed already stays part of the file.
    if (Step.Kind == Kind::Write && Step.Offset > std::ssize(*FindStream(Step)->Data))
        States.emplace_back(*this).ChangeData(*IdOf(Step.Path), Step.Stream).resize(Step.Offset);
    if (Step.Kind == Kind::Write && Step.Way == Way::Mapped) {
        const int64_t End = Step.Offset + Step.Length;
        // Each state has the new size and the new bytes up to one view boundary. For offset
        // 200,000 and length 400,000, Done is 200,000, 262,144 and 524,288, so 0, 62,144 and
        // 324,288 bytes have arrived. The + 1 moves an aligned Done on to the next boundary;
        // without it the loop would not end.
        for (int64_t Done = Step.Offset; Done < End; Done = AlignUp(Done + 1, CacheViewSize)) {
            std::string& Bytes = States.emplace_back(*this).ChangeData(*IdOf(Step.Path), Step.Stream);
            Bytes.resize(Max(std::ssize(Bytes), End));
            Bytes.replace(Step.Offset, Done - Step.Offset, Step.Data(), 0, Done - Step.Offset);
        }
    }
    return States;
}

Outcome Model::Create(const Operation& Step, const Place& At) {
    if (At.Status != STATUS_SUCCESS) return {At.Status};
    if (!At.Id) return MustExist(Step.Disposition) ? Outcome{STATUS_OBJECT_NAME_NOT_FOUND} : CreateNew(Step, At);

    const FileState& File = Get(*At.Id).State;
    if (Step.Kind == Kind::MakeDirectory) {
        if (Step.Disposition == FILE_CREATE) return {STATUS_OBJECT_NAME_COLLISION};
        return File.IsDirectory ? Did(FILE_OPENED) : Outcome{STATUS_NOT_A_DIRECTORY};
    }
    if (File.IsDirectory && Step.Stream.empty()) return {STATUS_FILE_IS_A_DIRECTORY};
    const bool Exists = FindStream(Step) != nullptr;
    if (!Exists && MustExist(Step.Disposition)) return {STATUS_OBJECT_NAME_NOT_FOUND};
    if (Exists && Step.Disposition == FILE_CREATE) return {STATUS_OBJECT_NAME_COLLISION};
    // Applies to every disposition that gets this far, so on a read-only file even FILE_OPEN is
    // refused, and so is adding a stream.
    if (FlagOn(File.Attributes, FILE_ATTRIBUTE_READONLY)) return {STATUS_ACCESS_DENIED};
    if (Exists) return Overwrites(Step.Disposition) ? Overwrite(Step, At) : Did(FILE_OPENED);
    // The search above ignored case, so this cannot add a second stream whose name differs in case
    // alone.
    Change(*At.Id).State.Streams[Step.Stream].Compressed = Get(At.Directory).State.IndexCompressed;
    return Did(FILE_CREATED);
}

Outcome Model::CreateNew(const Operation& Step, const Place& At) {
    const Compression Inherited = Get(At.Directory).State.IndexCompressed;
    FileState File{.IsDirectory = Step.Kind == Kind::MakeDirectory,
                   .Attributes = Step.Attributes,
                   .Eas = Merged({}, Step.Eas),
                   .Grants = Step.Grants};
    // A file gets its unnamed stream even when the step names another, because Open takes its
    // absence for a directory.
    if (File.IsDirectory)
        File.IndexCompressed = Inherited;
    else
        File.Streams[u""].Compressed = File.Streams[Step.Stream].Compressed = Inherited;
    // The node must be in place before AddLink looks it up. NextId only grows, so the id of a
    // deleted file does not pass to a new one.
    Nodes[NextId] = std::make_shared<Node>(Node{File});
    AddLink(At, NextId++);
    return Did(FILE_CREATED);
}

Outcome Model::Overwrite(const Operation& Step, const Place& At) {
    const bool Supersede = Step.Disposition == FILE_SUPERSEDE;
    FileState& File = Change(*At.Id).State;
    if (Step.Stream.empty()) {
        // The request must include the attributes that the file has: hidden and system (6) against
        // hidden alone (2) leaves 4 and is refused. Nothing has been altered by then.
        if ((File.Attributes & ~Step.Attributes) != 0) return {STATUS_ACCESS_DENIED};
        File.Attributes = Step.Attributes;
        File.Eas = Merged({}, Step.Eas);
        std::erase_if(File.Streams, [](const auto& Stream) { return !Stream.first.empty(); });
    }
    // A resident stream takes its directory's compression and any other keeps its own; residence is not modelled.
    StreamState& Stream = ChangeStream(*At.Id, Step.Stream);
    // Assigning a fresh StreamState drops the pointer to the old bytes instead of clearing them,
    // so a model that shares them keeps its content.
    Stream = {.Compressed =
                  Stream.Compressed == Get(At.Directory).State.IndexCompressed ? Stream.Compressed : Compression()};
    return Did(Supersede ? FILE_SUPERSEDED : FILE_OVERWRITTEN);
}

void Model::Write(const Operation& Step, FileId Id) {
    std::string& Bytes = ChangeData(Id, Step.Stream);
    const int64_t Offset = Step.Offset == FILE_WRITE_TO_END_OF_FILE ? std::ssize(Bytes) : Step.Offset;
    // Growing first fills any gap with zeros, and replace needs Offset to be within the string: 10
    // bytes written at 25 with length 5 become 30, with zeros from 10 to 24. Max keeps a write
    // inside the stream from cutting its tail.
    Bytes.resize(Max(std::ssize(Bytes), Offset + Step.Length));
    Bytes.replace(Offset, Step.Length, Step.Data());
}

NTSTATUS Model::GiveName(const Operation& Step, const Place& From) {
    const FileId Id = *From.Id;
    const bool IsRename = Step.Kind == Kind::Rename;
    const Place To = Locate(Step.Target);
    if (To.Status != STATUS_SUCCESS) return To.Status;
    if (Get(Id).State.IsDirectory) {
        if (!IsRename) return STATUS_FILE_IS_A_DIRECTORY;
        // The target directory is opened without sharing deletion, a right that a rename's own handle has.
        if (To.Directory == Id) return STATUS_SHARING_VIOLATION;
        // IsBelow is false for a directory and itself, hence the separate test above. As every
        // directory is the root or lies below it, the two tests also keep the root from being
        // renamed.
        if (IsBelow(To.Directory, Id)) return STATUS_ACCESS_DENIED;
    }
    if (!IsRename && Get(Id).Links.size() >= MostLinks) return STATUS_TOO_MANY_LINKS;

    // The target may already name this same file, by another link or by the same name in another
    // case. A rename accepts that without Flag, but a link does so only if the case is the same.
    if (To.Id == Id) {
        const bool SameCase = Get(To.Directory).Entries.at(Upcased(To.Leaf)).Text == To.Leaf;
        if (!IsRename && !SameCase && !Step.Flag) return STATUS_OBJECT_NAME_COLLISION;
    } else if (To.Id) {
        if (!Step.Flag) return STATUS_OBJECT_NAME_COLLISION;
        const FileState& Replaced = Get(*To.Id).State;
        if (Replaced.IsDirectory || FlagOn(Replaced.Attributes, FILE_ATTRIBUTE_READONLY)) return STATUS_ACCESS_DENIED;
    }

    const bool SameEntry = From.Directory == To.Directory && Upcased(From.Leaf) == Upcased(To.Leaf);
    // When only the case changes, From and To are one entry, which RemoveLink(To) takes out.
    // Removing it here as well would leave the second call nothing to extract.
    if (IsRename && !SameEntry) RemoveLink(From);
    if (To.Id) RemoveLink(To);
    AddLink(To, Id);
    // Tested after AddLink, because To may be another link of the same file. Renaming a to b when
    // both name it removes both and adds b; a test in between would erase the file.
    if (To.Id && Get(*To.Id).Links.empty()) Nodes.erase(*To.Id);
    return STATUS_SUCCESS;
}

NTSTATUS Model::Delete(const Operation& Step, const Place& At) {
    const FileId Id = *At.Id;
    if (FlagOn(Get(Id).State.Attributes, FILE_ATTRIBUTE_READONLY)) return STATUS_CANNOT_DELETE;
    if (!Step.Stream.empty()) {
        FileState& File = Change(Id).State;
        File.Streams.erase(StreamNamed(File, Step.Stream));
        return STATUS_SUCCESS;
    }
    // With Flag the deletion is left to the close, so the step reports success although the
    // directory stays.
    if (!Get(Id).Entries.empty()) return Step.Flag ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
    RemoveLink(At);
    if (Get(Id).Links.empty()) Nodes.erase(Id);
    return STATUS_SUCCESS;
}

NTSTATUS Model::SetEas(const Operation& Step, FileId Id) {
    // Built and measured apart, so a refusal leaves the stored list as it was. A name of 4
    // characters with a value of 100 counts as 109, and a total equal to LargestEaSet still fits.
    EaSet Eas = Merged(Get(Id).State.Eas, Step.Eas);
    size_t Packed = 0;
    for (const auto& [Name, Value] : Eas) Packed += EaOverhead + Name.size() + Value.size();
    if (Packed > LargestEaSet) return STATUS_EA_TOO_LARGE;
    Change(Id).State.Eas = std::move(Eas);
    return STATUS_SUCCESS;
}

bool MayOutgrowLog(const Model& State, const Operation& Step, int64_t LogSize) {
    const Model::Node* const File = State.Find(Step.Path);
    if (LogSize != SmallestLogSize || File == nullptr || Step.Eas.empty()) return false;
    return EncodeEas(File->State.Eas).size() + EncodeEas(Step.Eas).size() > SmallestLogSize / 2 / 6;
}

void Model::SetCompression(const Operation& Step, FileId Id, Compression State) {
    // A directory's own mark is inherited by what is created in it later; files already there keep
    // theirs.
    const bool OfIndex = Get(Id).State.IsDirectory && Step.Stream.empty();
    (OfIndex ? Change(Id).State.IndexCompressed : ChangeStream(Id, Step.Stream).Compressed) = State;
}

}  // namespace orvane
