/*
 * Draws the next random operation to suit the model's present state. Next picks a kind by weight
 * and adjusts it to keep the numbers of files and directories in bounds, then Make fills in the
 * fields through helpers that choose paths, streams, offsets and lengths. The model is only read
 * here, so the caller has to bring it up to date between calls. Recent and Vacated carry over from
 * one operation to the next, so that related operations meet on the same file or name. An added or
 * removed draw shifts the ones after it and so changes what a seed produces.
 */
#include "system/workload/generator.h"

#include <algorithm>
#include <bit>

#include "host/client/text.h"

namespace orvane {
namespace {

constexpr size_t LongestName = 255;
constexpr size_t LongestDirectoryPath = 1000;
constexpr uint32_t MostGrants = 400;

// No ending is the start of another, so a pattern that matches a generated short name matches its long name too.
constexpr std::u16string_view Endings[] = {u"", u".txt", u".c", u".data"};

std::u16string Number(uint64_t Value) { return ToUtf16(std::to_string(Value)); }

// A stream that does not exist counts as empty, so stray targets still get offsets and lengths.
int64_t SizeOf(const StreamState* Stream) { return Stream != nullptr ? std::ssize(*Stream->Data) : 0; }

}  // namespace

std::map<Kind, uint32_t> UsualWeights() {
    // The weights are relative shares, not percentages. They add up to 997, so a write comes up
    // about 22 times in 100 and a remount about once in 500.
    return {{Kind::Create, 140},       {Kind::MakeDirectory, 14}, {Kind::Write, 220},        {Kind::SetSize, 50},
            {Kind::SetAllocation, 25}, {Kind::Rename, 50},        {Kind::Link, 30},          {Kind::Delete, 50},
            {Kind::SetEas, 30},        {Kind::SetDescriptor, 20}, {Kind::SetAttributes, 15}, {Kind::SetCompression, 40},
            {Kind::Move, 25},          {Kind::Read, 150},         {Kind::List, 20},          {Kind::Inspect, 30},
            {Kind::Flush, 15},         {Kind::Hold, 25},          {Kind::Release, 5},        {Kind::FlushVolume, 3},
            {Kind::LazyWrite, 20},     {Kind::EmptyCache, 8},     {Kind::Tick, 10},          {Kind::Remount, 2}};
}

// ---- Values

// From 1 to Largest, with each order of magnitude as likely as the next.
int64_t Generator::Scaled(int64_t Largest) {
    // For a Largest of 1000 the bit width is 10, so the ceiling is one of 2, 4, 8 and so on to
    // 1024, the last cut to 1000. Largest must be at least 1, or Below would get an empty range.
    const int64_t Ceiling = int64_t{2} << Below(std::bit_width(static_cast<uint64_t>(Largest)));
    return 1 + static_cast<int64_t>(Below(Min(Ceiling, Largest)));
}

// A place in a stream or beyond its end, often at or beside a boundary.
int64_t Generator::Position(const Model& State, int64_t Size) {
    const int64_t Cluster = State.ClusterSize();
    const int64_t Boundaries[] = {Character.SectorSize, Cluster, 4096, Cluster * ClustersPerUnit, CacheViewSize};
    const int64_t Places[] = {0, Size, static_cast<int64_t>(Below(Size + 1)), static_cast<int64_t>(Below(Size + 1)),
                              Size + Scaled(Character.LargestStream)};
    int64_t Place = OneOf(Places);
    // Rounding up and then shifting by -1, 0 or 1 lands on both sides of a boundary. With 4096, a
    // place of 5000 becomes 8192, and then perhaps 8191 or 8193.
    if (Chance(30)) Place = AlignUp(Place, OneOf(Boundaries));
    if (Chance(10)) Place += static_cast<int64_t>(Below(3)) - 1;
    // A place out of range, such as -1, is drawn afresh. The result is always below LargestStream,
    // which leaves FillTransfer at least one byte of length.
    return Place >= 0 && Place < Character.LargestStream ? Place : static_cast<int64_t>(Below(Character.LargestStream));
}

std::u16string Generator::NewName() {
    static constexpr std::u16string_view Stems[] = {u"f", u"G", u"Mixed", u"a longer name ", u"Été.à.", u"日本"};
    std::u16string Name(OneOf(Stems));
    // The small range makes names recur. With 100 files the numbers run from 0 to 399, so new
    // names sometimes meet existing ones.
    Name += Number(Below(Character.Files * 4));
    const std::u16string_view Ending = OneOf(Endings);
    // The padding leaves room for the ending. For f12 and .txt it is 0 to 248 characters, which
    // makes at most 255 in all.
    if (Chance(Character.LongNamePercent)) Name.append(Below(LongestName - Name.size() - Ending.size() + 1), u'x');
    return Name.append(Ending);
}

std::u16string Generator::Recased(std::u16string Name) { return Chance(15) ? Upcased(Name) : Name; }

// Gives a path that leads nowhere if there is nothing of the kind.
std::u16string Generator::ExistingPath(const Model& State, Wanted What) {
    const auto& Files = State.Files();
    const auto Suits = [&](const auto& Entry) {
        // The root suits just a request for a directory, so a deletion or a rename aimed at
        // anything does not pick it here.
        if (Entry.first == Model::RootId) return What == Wanted::Directory;
        return What == Wanted::Anything || Entry.second->State.IsDirectory == (What == Wanted::Directory);
    };
    auto Chosen = Files.find(Recent);
    // Stays with the recent file about 60 times in 100 if it suits, which builds up a history on
    // one file. Otherwise the search starts at a random entry.
    if (Chosen == Files.end() || !Suits(*Chosen) || Chance(40)) Chosen = std::next(Files.begin(), Below(Files.size()));
    // Walks on from the starting entry and wraps around at the end. Left runs out after a full
    // circle, so the search ends even if nothing suits.
    for (size_t Left = Files.size(); !Suits(*Chosen); --Left) {
        if (Left == 0) return Join(u"\\", NewName());
        if (++Chosen == Files.end()) Chosen = Files.begin();
    }
    // A directory is mostly wanted as the parent of a new name, and choosing one should not draw
    // later operations away from the recent file.
    if (What != Wanted::Directory) Recent = Chosen->first;
    // A file with several links is reached through a random one of them. Max keeps the range from
    // being empty for an entry without links.
    return Recased(State.PathOf(Chosen->first, Below(Max(Chosen->second->Links.size(), size_t{1}))));
}

std::u16string Generator::NewPath(const Model& State) {
    // Uses a name again soon after a deletion or a rename was aimed at it.
    if (!Vacated.empty() && Chance(10)) return Recased(Vacated);
    // A stray choice may put a file where the parent directory belongs, which gives a path that
    // cannot be created.
    std::u16string Directory =
        ExistingPath(State, Chance(Character.StrayPercent) ? Wanted::Anything : Wanted::Directory);
    // Falls back to the root, so that nested directories do not make paths grow without limit.
    if (Directory.size() > LongestDirectoryPath) Directory = u"\\";
    return Join(Directory, NewName());
}

EaSet Generator::SomeEas(uint32_t Largest) {
    EaSet Eas;
    // Up to three values go to six possible names. A name drawn twice keeps its later value, so
    // the set can be smaller than the number of draws.
    for (uint64_t Left = 1 + Below(3); Left != 0; --Left) {
        // This operation is never carried out. It is there because Data makes bytes from a length
        // and a seed.
        Operation Value{.Length = Chance(25) ? 0 : Scaled(Largest), .Seed = Random()};
        Eas["EA" + std::to_string(Below(6))] = Value.Data();
    }
    return Eas;
}

Accounts Generator::SomeGrants() {
    Accounts Grants(Scaled(MostGrants));
    for (uint32_t& Account : Grants) Account = FirstGrantedAccount + static_cast<uint32_t>(Below(1000));
    return Grants;
}

uint32_t Generator::SomeAttributes() {
    // A stray takes a random mix of bits, masked to those that the model keeps track of.
    if (Chance(Character.StrayPercent)) return static_cast<uint32_t>(Random()) & ModelledAttributes;
    return Chance(10) ? FILE_ATTRIBUTE_HIDDEN : 0;
}

// ---- Operations

void Generator::Aim(Operation& Step, const Model& State, Wanted What) {
    if (!Chance(Character.StrayPercent))
        Step.Path = ExistingPath(State, What);
    else
        Step.Path = Chance(50) ? NewPath(State) : ExistingPath(State, Wanted::Anything);
}

void Generator::AimAtStream(Operation& Step, const Model& State, Wanted What) {
    // Asks for the wrong kind now and then, but never when StrayPercent is 0, so such a character
    // keeps to fitting targets.
    Aim(Step, State, Chance(10) && Character.StrayPercent != 0 ? Wanted::Anything : What);
    const Model::Node* const File = State.Find(Step.Path);
    if (File != nullptr && !File->State.Streams.empty() && Chance(60))
        Step.Stream = Recased(OneOf(File->State.Streams).first);
    if (Chance(Character.StrayPercent) && Chance(25)) Step.Stream = NewName();
}

void Generator::FillCreate(Operation& Step, const Model& State) {
    static constexpr uint32_t Making[] = {FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE_IF, FILE_SUPERSEDE};
    static constexpr uint32_t Reopening[] = {FILE_OPEN, FILE_OPEN_IF, FILE_OVERWRITE, FILE_OVERWRITE_IF,
                                             FILE_SUPERSEDE};
    const bool Stray = Chance(Character.StrayPercent);
    if (Step.Kind == Kind::MakeDirectory) {
        Step.Path = Stray ? ExistingPath(State, Wanted::Anything) : NewPath(State);
        Step.Disposition = Chance(50) ? FILE_CREATE : FILE_OPEN_IF;
    } else {
        // Below 20 the target is an existing stream, from 20 to 39 an existing path, and from 40
        // on a new path. From 20 to 44 a new stream name is added, so 40 to 44 create a file and a
        // named stream together.
        const uint64_t Choice = Below(100);
        if (Choice < 20) {
            AimAtStream(Step, State);
        } else {
            Step.Path = Choice < 40 ? ExistingPath(State, Wanted::Anything) : NewPath(State);
            if (Choice < 45) Step.Stream = NewName();
        }
        // Depends on whether the target exists, so the path and the stream must be settled by now.
        // FILE_CREATE is left out for an existing stream, and FILE_OPEN and FILE_OVERWRITE for a
        // missing one, because those would fail.
        Step.Disposition = State.FindStream(Step) != nullptr ? OneOf(Reopening) : OneOf(Making);
        if (Stray) Step.Disposition = static_cast<uint32_t>(Below(FILE_OVERWRITE_IF + 1));
        if (Chance(20)) Step.Length = Scaled(Character.LargestStream);
    }
    Step.Attributes = SomeAttributes();
    // Extended attributes belong to the file as a whole, so they are left out when a named stream
    // is created.
    if (Step.Stream.empty() && Chance(15)) Step.Eas = SomeEas(Character.LargestEa / 2);
    if (Chance(10)) Step.Grants = SomeGrants();
}

void Generator::FillTransfer(Operation& Step, const Model& State) {
    // Repeated entries act as weights: 3 of 8 transfers are cached, 2 non-cached, 2 mapped and 1
    // write-through.
    static constexpr Way Ways[] = {Way::Cached,    Way::Cached, Way::Cached, Way::NonCached,
                                   Way::NonCached, Way::Mapped, Way::Mapped, Way::WriteThrough};
    static constexpr Texture Textures[] = {Texture::Noise, Texture::Noise, Texture::Text, Texture::Text,
                                           Texture::Zeros};
    AimAtStream(Step, State);
    const int64_t Size = SizeOf(State.FindStream(Step));
    Step.Way = OneOf(Ways);
    Step.Offset = Position(State, Size);
    // Measured from the offset just chosen, so that the transfer ends within LargestStream.
    Step.Length = Scaled(Character.LargestStream - Step.Offset);
    if (Step.Kind == Kind::Write) {
        Step.Texture = OneOf(Textures);
        Step.Flag = Step.Way == Way::Mapped && Chance(50);
        // This special offset is for cached writes alone, so the sector rounding below never
        // alters it.
        if (Step.Way == Way::Cached && Step.Offset == Size && Chance(50)) Step.Offset = FILE_WRITE_TO_END_OF_FILE;
    } else if (Chance(40)) {
        Step.Offset = 0;
        // One byte more than the stream holds, so that the read also meets the end of the file.
        Step.Length = Size + 1;
    }
    // Non-cached transfers must cover whole sectors. This comes last, to round the full-length
    // read as well: with 512-byte sectors, offset 700 and length 100 both become 512.
    if (Step.Way == Way::NonCached) {
        Step.Offset = AlignDown(Step.Offset, Character.SectorSize);
        Step.Length = AlignUp(Step.Length, Character.SectorSize);
    }
}

void Generator::FillExtent(Operation& Step, const Model& State) {
    AimAtStream(Step, State);
    const StreamState* const Stream = State.FindStream(Step);
    const int64_t Cluster = State.ClusterSize();
    const int64_t Place = Position(State, SizeOf(Stream));
    if (Step.Kind == Kind::SetSize) {
        Step.Length = Place;
    } else if (Step.Kind == Kind::SetAllocation) {
        // An unset Compressed counts as perhaps compressed, so the larger unit is used. For a
        // stream known to be uncompressed, with 4 KB clusters, a place of 5000 becomes 8192.
        const bool MayBeCompressed = Stream != nullptr && Stream->Compressed.value_or(true);
        Step.Length = AlignUp(Place, MayBeCompressed ? Cluster * ClustersPerUnit : Cluster);
    } else {
        // A move counts in clusters, not bytes. A stream of 10000 bytes with 4 KB clusters gives a
        // length from 1 to 3, and the added 1 keeps the range valid for an empty stream.
        Step.Offset = Chance(50) ? 0 : Place / Cluster;
        Step.Length = Scaled(SizeOf(Stream) / Cluster + 1);
    }
}

void Generator::FillNaming(Operation& Step, const Model& State) {
    // Directories cannot have hard links, so a link normally starts from a file.
    Aim(Step, State, Step.Kind == Kind::Link ? Wanted::File : Wanted::Anything);
    const uint64_t Choice = Below(100);
    if (Choice < 25) {
        Step.Target = ExistingPath(State, Chance(Character.StrayPercent) ? Wanted::Anything : Wanted::File);
    } else if (Choice < 50) {
        // Keeps the parent and changes the last part: a new name for \d\f is made in \d.
        Step.Target = Join(Step.Path.substr(0, Step.Path.rfind(u'\\')), NewName());
    } else {
        Step.Target = NewPath(State);
    }
    // The odds depend on whether the target exists, so this must follow the choice above.
    Step.Flag = State.Find(Step.Target) != nullptr ? !Chance(Character.StrayPercent * 2) : Chance(50);
}

Operation Generator::Make(Kind Which, const Model& State) {
    Operation Step{.Kind = Which, .Seed = Random()};
    switch (Which) {
        case Kind::Create:
        case Kind::MakeDirectory:
            FillCreate(Step, State);
            break;
        case Kind::Read:
        case Kind::Write:
            FillTransfer(Step, State);
            break;
        case Kind::SetSize:
        case Kind::SetAllocation:
        case Kind::Move:
            FillExtent(Step, State);
            break;
        case Kind::Rename:
        case Kind::Link:
            FillNaming(Step, State);
            break;
        case Kind::Delete:
        case Kind::SetCompression:
        case Kind::Hold:
            AimAtStream(Step, State, Wanted::Anything);
            Step.Flag = Chance(Which == Kind::SetCompression ? 60 : 35);
            break;
        case Kind::SetEas:
            Aim(Step, State, Wanted::Anything);
            Step.Eas = SomeEas(Character.LargestEa);
            break;
        case Kind::SetDescriptor:
            Aim(Step, State, Wanted::Anything);
            Step.Grants = SomeGrants();
            break;
        case Kind::SetAttributes:
            Aim(Step, State, Wanted::Anything);
            Step.Attributes = SomeAttributes();
            break;
        case Kind::List:
            Aim(Step, State, Wanted::Directory);
            if (Chance(30)) Step.Target = OneOf(Endings);
            break;
        case Kind::Inspect:
            Aim(Step, State, Wanted::Anything);
            break;
        case Kind::Flush:
            AimAtStream(Step, State);
            break;
        case Kind::FlushVolume:
            Step.Flag = Chance(50);  // by the root directory's handle, which flushes the volume as well
            break;
        default:
            break;
    }
    // Recorded before it is known whether the operation takes place or succeeds. If the name is in
    // fact still in use, NewPath just returns an existing path.
    if (Which == Kind::Delete || Which == Kind::Rename) Vacated = Step.Path;
    // An operation that would disturb a held file gives way to a release, which clears the way for
    // later ones.
    return State.DisturbsHeld(Step) ? Operation{Kind::Release} : Step;
}

Operation Generator::Next(const Model& State) {
    uint64_t Total = 0;
    for (const auto& Entry : Character.Weights) Total += Entry.second;
    uint64_t Draw = Below(Total);
    auto Chosen = Character.Weights.begin();
    // Takes each weight off the draw until it falls within one. With weights of 140, 14 and 220 in
    // map order, a draw of 150 passes the first, leaves 10 and picks the second. The weights must
    // not add up to 0, while a single zero just rules out its kind.
    for (; Draw >= Chosen->second; ++Chosen) Draw -= Chosen->second;

    // A directory is hard to delete at random, so without a bound they would crowd the files out.
    const auto IsDirectory = [](const auto& Entry) { return Entry.second->State.IsDirectory; };
    Kind Which = Chosen->first;
    // With 20 entries the bound is 20 / 5 + 1 = 5, so a sixth directory can still be made, but not
    // a seventh.
    if (Which == Kind::MakeDirectory &&
        std::ranges::count_if(State.Files(), IsDirectory) > std::ssize(State.Files()) / 5 + 1)
        Which = Kind::Create;
    const bool Adds = Which == Kind::Create || Which == Kind::MakeDirectory || Which == Kind::Link;
    // Above the limit, kinds that can add a name turn into deletions. This comes after the change
    // from directory to file, so that one is covered too.
    return Make(Adds && State.Files().size() > Character.Files ? Kind::Delete : Which, State);
}

}  // namespace orvane
