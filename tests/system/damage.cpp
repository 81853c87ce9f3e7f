// Damaged volumes. A few fields of a sound image are changed, and the volume is then put to every kind of use. Any
// status will do: what fails a run is a crash, a hang, a bug check or a sanitizer's report.
#include <algorithm>
#include <set>

#include "support/rig.h"
#include "system/runner/harness.h"
#include "system/workload/generator.h"
#include "system/workload/hostile.h"
#include "system/workload/performer.h"

namespace orvane {
namespace {

constexpr size_t Stride = 512;  // each ends in a copy of its block's update sequence number

struct Target {
    int64_t Offset;
    size_t Length;  // up to the last byte that is in use
    bool Protected;
};
// By kind of structure, so that the rare ones get their turn.
using Targets = std::map<std::string, std::vector<Target>>;

// Drops zeros from the end and looks past the two update sequence bytes that close each stride,
// which may be set even in an empty tail. A 1024-byte record whose last nonzero byte is its 424th
// gives 424, and a block of zeros gives 1.
size_t UsedLength(std::span<const uint8_t> Block) {
    size_t Length = Block.size();
    while (Length > 1 && (Block[Length - 1] == 0 || (Length - 1) % Stride >= Stride - 2)) --Length;
    return Length;
}

// Blocks are known by their signatures. Lists, bitmaps, long values and compressed units start where a cluster does.
Targets FindTargets(MemoryDisk& Disk, const Geometry& Shape) {
    constexpr size_t BootFields = 0x50, ValueHead = 256, SystemRecords = 16;
    std::vector<uint8_t> Image(static_cast<size_t>(Shape.DiskSize));
    Disk.Read(0, Image);
    Targets Found{{"boot sector", {{0, BootFields, false}}}};
    for (size_t Offset = Stride; Offset < Image.size();) {
        const auto Rest = std::span(Image).subspan(Offset);
        std::string Kind(Rest.begin(), Rest.begin() + 4);
        if (!std::set<std::string>{"FILE", "INDX", "RCRD", "RSTR"}.contains(Kind)) {
            // A length of 1 means nothing beyond the first byte, and such clusters are passed
            // over. An LZNT1 chunk opens with a two-byte header whose top four bits are 1011 when
            // it is compressed, so the upper half of the second byte tells compressed units from
            // other values.
            if (Offset % Shape.Format.ClusterSize == 0 && UsedLength(Rest.first(ValueHead)) > 1 && Rest[0] != 0xFF)
                Found[(Rest[1] & 0xF0) == 0xB0 ? "compressed unit" : "value"].push_back(
                    {int64_t(Offset), ValueHead, false});
            Offset += Stride;
            continue;
        }
        // The count at byte 6 is that of the update sequence array, one entry for the block and
        // one for each stride: 3 gives 1024 bytes. For a count of 0 or 1, Max keeps the step at
        // 512, so the loop still moves on.
        const size_t Size = Max(ReadUnaligned<uint16_t>(&Rest[6]) - 1, 1) * Stride;
        // The first sixteen by place on the disk get a kind of their own, or they would be lost
        // among the ordinary records.
        if (Kind == "FILE" && Found["system record"].size() < SystemRecords) Kind = "system record";
        Found[Kind].push_back({static_cast<int64_t>(Offset), UsedLength(Rest.first(Size)), true});
        Offset += Size;
    }
    return Found;
}

// Prepares two sound images once, then spoils a copy of one for each round. Source draws up the
// operations, Hands carries them out, and State models the sound volume so that they suit it. In a
// round, Visit reads the tree first and Change then writes to it.
class Run {
public:
    Run(uint64_t Seed, const Geometry& Shape) : Shape(Shape), Source(Seed, {.Files = 25, .LargestStream = 70'000}) {
        Machine.Insert(BlankDisk(Shape));
        Furnish();
        Machine.Dismount();
        Bases.push_back({Machine.Disk->Clone(), FindTargets(*Machine.Disk, Shape)});

        // The second image's log holds work that its files and directories have not seen.
        Wander(60);
        // The copy is taken with the volume still mounted, after a flush that puts the log on the
        // disk. A dismount would write the rest out too and leave nothing for the next mount to
        // redo.
        Machine.Volume.Create(u"\\forces the log").Flush();
        Bases.push_back({Machine.Disk->Clone(), FindTargets(*Machine.Disk, Shape)});
        Hands.Apply({Kind::Release});
        RequireNone(Machine.Judge(), "before any damage");
    }

    void Until(uint64_t Images) {
        uint64_t Mounted = 0, Noticed = 0;
        for (uint64_t Count = 0; Count < Images; ++Count) {
            if (IsTracing()) fmt::print("image {}\n", Count);
            // Even rounds start from the dismounted image, odd ones from the one whose log has
            // work left.
            Machine.Insert(Spoil(Bases[Count % Bases.size()]));
            Refusals = 0;
            Visits = 0;
            Visit(u"");
            Mounted += Machine.Volume.IsMounted();
            Noticed += Refusals != 0;
            if (Machine.Volume.IsMounted()) Change();
            // With both allowances set Judge returns no problems. It is called to put the damaged
            // volume through a dismount and to empty the sink for the next image.
            Machine.Allow = {.Damage = true, .Assertions = true};
            RequireNone(Machine.Judge(), fmt::format("image {}", Count));
        }
        fmt::print("{} images: {} mounted, {} reported as corrupt\n", Images, Mounted, Noticed);
    }

private:
    struct Base {
        std::shared_ptr<MemoryDisk> Disk;
        Targets Places;
    };

    void Wander(int Steps) {
        for (int Count = 0; Count < Steps; ++Count) {
            const Operation Step = Source.Next(State);
            if (Step.Kind == Kind::Remount || Step.Kind == Kind::FlushVolume || Step.Kind == Kind::EmptyCache) continue;
            Hands.Apply(Step);
            State.Apply(Step);
        }
    }

    // Beside what chance brings: an index of several buffers, an attribute list, and compressed units.
    void Furnish() {
        const Volume& Mounted = Machine.Volume;
        Wander(150);
        Hands.Apply({Kind::Release});
        State.Apply({Kind::Release});
        Mounted.CreateDirectory(u"\\wide");
        for (int Index = 0; Index < 16; ++Index) {
            const std::u16string Name = ToUtf16(fmt::format("{:0100}", Index));
            Mounted.WriteFile(u"\\wide\\" + Name, "short");
            Mounted.WriteFile(u"\\streams:" + Name, Noise(Index % 2 * 900 + 30));
        }
        const File Packed = Mounted.Create(u"\\packed");
        Packed.SetCompressed();
        Packed.Write(0, Compressible(150 * KB));
    }

    std::shared_ptr<MemoryDisk> Spoil(const Base& Sound) {
        constexpr uint32_t TearPercent = 3;
        const std::shared_ptr<MemoryDisk> Disk = Sound.Disk->Clone();
        for (uint64_t Count = 1 + Source.Below(3); Count != 0; --Count) {
            const auto& [Kind, Places] = *std::next(Sound.Places.begin(), int64_t(Source.Below(Sound.Places.size())));
            const Target& Place = Places[Source.Below(Places.size())];
            std::vector<uint8_t> Block(AlignUp(Place.Length, Stride));
            Disk->Read(Place.Offset, Block);
            const std::vector<uint8_t> Before = Block;
            for (uint64_t Fields = 1 + Source.Below(2); Fields != 0; --Fields) {
                const size_t Offset = SpoilField(Source, std::span(Block).first(Place.Length));
                if (IsTracing()) fmt::print("  {} at {:#x}, field {:#x}\n", Kind, Place.Offset, Offset);
            }
            // A block whose strides do not end in its sequence number is refused as torn before
            // its fields are looked at. In 97 of 100 cases the old endings are therefore put back
            // over whatever SpoilField did to them, and the damage gets through to the code behind
            // that check.
            if (Place.Protected && !Source.Chance(TearPercent)) {
                for (size_t End = Stride; End <= Block.size(); End += Stride)
                    std::copy_n(&Before[End - 2], 2, &Block[End - 2]);
            }
            Disk->Write(Place.Offset, Block);
        }
        return Disk;
    }

    template <class Action>
    void Attempt(Action Work) {
        const NTSTATUS Status = StatusOf(Work);
        Refusals += Status == STATUS_FILE_CORRUPT_ERROR || Status == STATUS_DISK_CORRUPT_ERROR ||
                    Status == STATUS_UNRECOGNIZED_VOLUME || Status == STATUS_EA_CORRUPT_ERROR;
    }

    // Damage can make a tree endless and a stream huge, so both are read only so far.
    void Visit(const std::u16string& Path) {
        constexpr int MostVisits = 200;
        constexpr uint32_t MostBytes = 160 * KB;
        // Visits counts over the whole image and not for one path, so it also bounds the depth of
        // a directory that damage has made contain itself.
        if (++Visits > MostVisits || Path.starts_with(u"\\$")) return;
        File Whole;
        Attempt([&] { Whole = Machine.Volume.Open(Path.empty() ? u"\\" : Path, {.Access = GENERIC_READ}); });
        if (!Whole) return;
        Attempt([&] { Whole.Eas(); });
        Attempt([&] { Whole.Descriptor(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION); });
        Attempt([&] { Whole.Name(FileAlternateNameInformation); });
        Attempt([&] { Machine.Volume.OpenById(Whole.Id(), {.Access = GENERIC_READ}).Name(); });
        Attempt([&] {
            // Each stream has an attempt of its own, so a damaged one does not keep the next from
            // being read.
            for (const StreamEntry& Entry : Whole.Streams())
                Attempt([&] { Machine.Volume.Open(Path + Entry.Name, {.Access = GENERIC_READ}).Read(0, MostBytes); });
        });
        Attempt([&] {
            if (!Whole.Standard().Directory) return;
            for (const DirectoryEntry& Entry : Whole.List()) Visit(Path + u'\\' + Entry.Name);
        });
    }

    // The operations suit the sound volume. They are not told how they fared, so they go on finding its files.
    void Change() {
        constexpr int Steps = 30;
        for (int Count = 0; Count < Steps; ++Count) {
            Operation Step = Source.Make(ChangingKinds[Source.Below(std::size(ChangingKinds))], State);
            // Furnish wrote these two without telling the model, so the generator would not choose
            // them by itself.
            if (Source.Chance(20)) Step.Path = Source.Chance(50) ? u"\\streams" : u"\\packed";
            if (Step.Way == Way::Mapped) Step.Way = Way::Cached;
            if (IsTracing()) fmt::print("  {}\n", Describe(Step));
            Hands.Apply(Step);
        }
        Attempt([&] {
            for (const DirectoryEntry& Entry : Machine.Volume.List(u"\\wide"))
                Machine.Volume.Remove(u"\\wide\\" + Entry.Name);
        });
        // The loop above stops at the first failure and may leave \wide filled; its removal is
        // then refused, and the others are still tried.
        for (const auto* Path : {u"\\wide", u"\\streams", u"\\packed"}) Attempt([&] { Machine.Volume.Remove(Path); });
    }

    const Geometry Shape;
    Rig Machine;
    Performer Hands{Machine.Volume};
    Generator Source;
    Model State{Shape.Format.ClusterSize};
    std::vector<Base> Bases;
    int Refusals = 0, Visits = 0;
};

void DamagedVolumes(uint64_t Seed, uint64_t Size) {
    // Odd seeds use 512-byte clusters and even ones 4096. With the small ones FindTargets tests
    // every sector without a signature for values, with the large ones just those where a cluster
    // starts, one in eight.
    Run(Seed, {8 * MB, 512, {.ClusterSize = Seed % 2 != 0 ? 512u : 4096u, .LogSize = 4 * SmallestLogSize}}).Until(Size);
}

const Registration Registered({"damage",
                               "Damaged volumes, as many as the size",
                               DamagedVolumes,
                               {{.Seeds = 40, .Size = 500, .Under = Sanitizer::Address}}});

}  // namespace
}  // namespace orvane
