// Careless callers. Every request is made with awkward lengths, offsets and contents, on every kind of handle. Each
// buffer is exactly as long as its call says, so the address sanitizer sees any step beyond it. Any status will do,
// but the volume must be sound afterwards.
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "support/rig.h"
#include "system/runner/harness.h"
#include "system/workload/encoding.h"
#include "system/workload/hostile.h"

namespace orvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Those that neither wait for somebody else nor take the volume away.
constexpr uint32_t Controls[] = {FSCTL_IS_PATHNAME_VALID,
                                 FSCTL_GET_COMPRESSION,
                                 FSCTL_SET_COMPRESSION,
                                 FSCTL_READ_COMPRESSION,
                                 FSCTL_WRITE_COMPRESSION,
                                 FSCTL_FILESYSTEM_GET_STATISTICS,
                                 FSCTL_GET_NTFS_VOLUME_DATA,
                                 FSCTL_GET_NTFS_FILE_RECORD,
                                 FSCTL_GET_VOLUME_BITMAP,
                                 FSCTL_GET_RETRIEVAL_POINTERS,
                                 FSCTL_MOVE_FILE,
                                 FSCTL_IS_VOLUME_DIRTY,
                                 FSCTL_QUERY_RETRIEVAL_POINTERS,
                                 FSCTL_OPLOCK_BREAK_ACKNOWLEDGE};

// Length may exceed the record when more of the same lies behind it: WithName passes the first
// character of a string and the length of the whole. The caller answers for those bytes being
// there.
template <class Record>
Bytes BytesOf(const Record& Value, size_t Length = sizeof(Record)) {
    return {reinterpret_cast<const uint8_t*>(&Value), reinterpret_cast<const uint8_t*>(&Value) + Length};
}

// Makes one long series of random calls from a seed. Furnish opens a set of handles on a fresh
// volume, Call picks one and sends a request whose arguments are partly sound and partly spoiled,
// and Until judges the volume after each batch. Statuses are merely counted, so a run fails
// through the judge, the leak check or a sanitizer.
class Run {
public:
    explicit Run(uint64_t Seed) : Source(Seed, {}) {}

    void Until(uint64_t Calls) {
        constexpr uint64_t CallsPerVolume = 300;
        uint64_t Served = 0;
        for (uint64_t Count = 0; Count < Calls;) {
            Furnish();
            // Calls is looked at between volumes, so each volume gets its full 300 calls; a size
            // of 60,000 makes 200 volumes.
            do {
                if (IsTracing()) fmt::print("call {}: ", Count);
                Served += NT_SUCCESS(Call());
            } while (++Count % CallsPerVolume != 0);
            // The files are closed before Judge dismounts the volume, and Furnish counts on an
            // empty list when it addresses handles by number.
            Handles.clear();
            RequireNone(Machine.Judge(), fmt::format("after call {}", Count));
        }
        RequireNone(Machine.Leaks(), "at the end");
        fmt::print("{} calls, of which {} succeeded\n", Calls, Served);
    }

private:
    static constexpr uint64_t InformationClasses = 40, VolumeClasses = 9;

    // The volume's own handle comes first.
    void Furnish() {
        Machine.Insert(BlankDisk({8 * MB, 512, {.LogSize = 4 * SmallestLogSize}}));
        const Volume& Mounted = Machine.Volume;
        const OpenOptions All{.Access = GENERIC_ALL, .Eas = SomeEas};
        Handles.push_back(Mounted.OpenVolume());
        Handles.push_back(Mounted.CreateDirectory(u"\\d", All));
        for (const auto* Path : {u"\\d\\small", u"\\d\\a large file", u"\\d\\packed"})
            Handles.push_back(Mounted.Create(Path, All));
        // The order is fixed: 0 is the volume, 1 the directory, 2 to 4 the files, and 5 to 7 a
        // stream, an uncached handle and one opened by ID. The other methods rely on places 0 and
        // 1.
        Handles[2].Write(0, "small");
        Handles[3].Write(0, Noise(70 * KB));
        Handles[4].SetCompressed();
        Handles[4].Write(0, Compressible(70 * KB));
        Handles.push_back(Mounted.Create(u"\\d\\small:stream"));
        Handles.push_back(Mounted.Open(u"\\d\\a large file", {.Options = FILE_NO_INTERMEDIATE_BUFFERING}));
        Handles.push_back(Mounted.OpenById(Handles[4].Id()));
    }

    int64_t Number() { return static_cast<int64_t>(AwkwardNumber(Source)); }
    // Zero in 70 of 100 draws, which leaves most requests to be decided by their other arguments.
    uint32_t Flags() { return Source.Chance(70) ? 0 : static_cast<uint32_t>(Number()); }
    HANDLE AnyHandle(size_t First = 0) { return Handles[First + Source.Below(Handles.size() - First)].Handle(); }

    // Either 0 to 159 bytes, where records get cut short, or a multiple of 512 up to 9728. The
    // handle without intermediate buffering takes transfers in whole sectors, which the short
    // lengths would hardly ever give it.
    Bytes Room() { return Bytes(Source.Chance(70) ? Source.Below(160) : 512 * Source.Below(20)); }

    Bytes Spoiled(Bytes Sound) {
        // The new length runs from 0 to seven bytes more than before, so a 40-byte input becomes 0
        // to 47 bytes, any added ones being zero.
        if (Source.Chance(30)) Sound.resize(Source.Below(Sound.size() + 8));
        while (!Sound.empty() && Source.Chance(55)) SpoilField(Source, Sound);
        // A shortened vector keeps its old heap block, and a read past its end would land in
        // memory that is still allocated. Shrinking brings the end of the block to the end of the
        // data.
        Sound.shrink_to_fit();
        return Sound;
    }

    Bytes Numbers() { return Spoiled(BytesOf(std::array{Number(), Number(), Number(), Number(), Number()})); }

    std::u16string Name() {
        constexpr std::u16string_view Pieces[] = {
            u"\\",  u"\\d", u"small", u"packed", u":", u"stream", u"$DATA",  u"$I30",  u"$INDEX_ALLOCATION",
            u"$EA", u".",   u"*",     u"?",      u"<", u" ",      u"\xD800", {u"", 1}, u"~1"};
        std::u16string Made = Source.Chance(60) ? u"\\d\\" : u"";
        // Goes on with 70 chances in 100, so a name gets a little over two pieces on average and
        // may get none. The long piece has 250 to 258 characters, on both sides of the 255 that
        // NTFS allows in a name.
        while (Source.Chance(70))
            Made += Source.Chance(5) ? std::u16string(250 + Source.Below(9), u'n')
                                     : Pieces[Source.Below(std::size(Pieces))];
        return Made;
    }

    // The name's length comes last in the record.
    template <class Record>
    Bytes WithName(size_t NameOffset, const std::u16string& Text) {
        Bytes Made = BytesOf(Record{}, NameOffset);
        // The field ends where the name begins and counts bytes: eight characters give 16. It is
        // right at first, so it disagrees with the name only through what Spoiled does.
        WriteUnaligned(&Made[NameOffset - sizeof(uint32_t)], static_cast<uint32_t>(2 * Text.size()));
        std::ranges::copy(BytesOf(Text[0], 2 * Text.size()), std::back_inserter(Made));
        return Spoiled(Made);
    }

    NTSTATUS Create() {
        const Bytes Eas = Source.Chance(30) ? Spoiled(SomeEas) : Bytes();
        const Bytes Descriptor = Source.Chance(30) ? Spoiled(EncodeGrants({FirstGrantedAccount})) : Bytes();
        const uint32_t Options = Flags();
        const Bytes Id = Numbers();
        const std::u16string Path =
            FlagOn(Options, FILE_OPEN_BY_FILE_ID) ? std::u16string(Id.size() / 2, Id.empty() ? 0 : Id[0]) : Name();
        // Dispositions run from 0 to 6, one beyond FILE_OVERWRITE_IF, the last that NT defines.
        // Half the names are taken relative to an open handle other than the volume's, which may
        // well be a file.
        return Machine.Volume.TryOpen(
            Path, {.Disposition = static_cast<uint32_t>(Source.Below(7)),
                   .Options = Options,
                   .Attributes = Flags(),
                   .AllocationSize = Source.Chance(70) ? 0 : Number(),
                   .Eas = Eas,
                   .Descriptor = Descriptor,
                   .Root = Source.Chance(50) ? nullptr : &Handles[1 + Source.Below(Handles.size() - 1)]});
    }

    NTSTATUS SetInformation(HANDLE Target) {
        const auto Class = static_cast<FILE_INFORMATION_CLASS>(Source.Below(InformationClasses));
        const bool Names = Class == FileRenameInformation || Class == FileLinkInformation;
        const Bytes Input =
            Names ? WithName<FILE_RENAME_INFORMATION>(offsetof(FILE_RENAME_INFORMATION, FileName), Name()) : Numbers();
        if (IsTracing()) fmt::print("  class {}: {::02x}\n", static_cast<int>(Class), Input);
        return SysSetInformationFile(Target, Input.data(), Length(Input), Class);
    }

    NTSTATUS Control(HANDLE Target, Bytes& Output) {
        const uint32_t Code = Controls[Source.Below(std::size(Controls))];

        // A change of compression visits every unit, holes too, which takes hours in a file of terabytes.
        FILE_STANDARD_INFORMATION Sizes{};
        SysQueryInformationFile(Target, {}, &Sizes, sizeof(Sizes), FileStandardInformation);
        if (Code == FSCTL_SET_COMPRESSION && Sizes.EndOfFile > 64 * MB) return STATUS_CANCELLED;

        // A move needs a real handle to get anywhere, so it has its own record. Flags gives mostly
        // zero, which makes the cluster count mostly 1.
        const Bytes Input = Code != FSCTL_MOVE_FILE
                                ? Numbers()
                                : Spoiled(BytesOf(MOVE_FILE_DATA{AnyHandle(), Number(), Number(), Flags() + 1}));
        if (IsTracing()) fmt::print("  code {:#x}: {::02x}\n", Code, Input);
        // Several of these codes, such as the volume bitmap and the move, are meant for a volume
        // handle, so half of the calls go to it.
        return SysFsControlFile(Source.Chance(50) ? Handles[0].Handle() : Target, {}, Code, Input.data(), Length(Input),
                                Output.data(), Length(Output));
    }

    static uint32_t Length(const Bytes& Buffer) { return static_cast<uint32_t>(Buffer.size()); }

    // Whoever may write to the volume's handle may ruin the volume, so writes go to the others.
    NTSTATUS Call() {
        const HANDLE Target = AnyHandle();
        Bytes Buffer = Room();
        void* const Data = Buffer.data();
        const uint32_t Size = Length(Buffer);
        const auto Class = static_cast<FILE_INFORMATION_CLASS>(Source.Below(InformationClasses));
        const auto VolumeClass = static_cast<FS_INFORMATION_CLASS>(Source.Below(VolumeClasses));
        const auto Index = Source.Chance(70) ? std::nullopt : std::optional(static_cast<uint32_t>(Number()));
        const int64_t Offset = Number();
        // Of the 18 numbers, opens, changes of information and controls get two each, and the
        // other twelve requests one.
        const uint64_t Which = Source.Below(18);
        if (IsTracing())
            fmt::print("request {}, handle {}, {} bytes at {:#x}\n", Which, static_cast<uintptr_t>(Target), Size,
                       Offset);
        uint32_t Needed;
        switch (Which) {
            case 0:
                return SysReadFile(Target, {}, Data, Size, Offset);
            case 1:
                return SysWriteFile(Target == Handles[0].Handle() ? AnyHandle(1) : Target, {}, Data, Size, Offset);
            case 2:
                return SysLockFile(Target, {}, Offset, Number(), Flags(), true, Source.Chance(50));
            case 3:
                return Source.Chance(50) ? SysUnlockFile(Target, Offset, Number(), Flags()) : SysUnlockAll(Target);
            case 4:
                return SysQueryInformationFile(Target, {}, Data, Size, Class);
            case 5:
                return SysQueryVolumeInformationFile(Target, {}, Data, Size, VolumeClass);
            case 6:
                // Data and Size still describe the old buffer, so a case that replaces Buffer has
                // to ask the new one for both.
                Buffer = WithName<FILE_FS_LABEL_INFORMATION>(sizeof(uint32_t), Name());
                return SysSetVolumeInformationFile(Target, Buffer.data(), Length(Buffer), VolumeClass);
            case 7:
                // Sent to the directory whatever Target is, since the other handles have no
                // entries to list.
                return SysQueryDirectoryFile(
                    Handles[1].Handle(), {}, Data, Size,
                    {Source.Chance(50) ? Class : FileBothDirectoryInformation, Source.Chance(50) ? u"" : Name(),
                     Source.Chance(30), Source.Chance(70), Index});
            case 8: {
                const Bytes Names =
                    Source.Chance(50) ? Bytes() : Spoiled({8, 0, 0, 0, 1, 'A', 0, 0, 0, 0, 0, 0, 2, 'B', 'B', 0});
                return SysQueryEaFile(Target, {}, Data, Size,
                                      {Names.data(), Length(Names), Source.Chance(30), Source.Chance(50), Index});
            }
            case 9:
                Buffer = Spoiled(SomeEas);
                return SysSetEaFile(Target, {}, Buffer.data(), Length(Buffer));
            case 10:
                return SysQuerySecurityObject(Target, static_cast<uint32_t>(Source.Below(16)), Data, Size, &Needed);
            case 11:
                Buffer = Spoiled(EncodeGrants({FirstGrantedAccount}));
                return SysSetSecurityObject(AnyHandle(1), static_cast<uint32_t>(Source.Below(8)), Buffer.data(),
                                            Length(Buffer));
            case 12:
            case 13:
                return Create();
            case 14:
            case 15:
                return SetInformation(Target);
            default:
                return Control(Target, Buffer);
        }
    }

    const Bytes SomeEas = EncodeEas({{"A", "one"}, {"BB", "another"}});
    Rig Machine;
    Generator Source;
    // Members are destroyed from the last to the first, so the handles close before the rig
    // removes its volume, even when an exception cuts a run short.
    std::vector<File> Handles;
};

// Registers the workload when the program starts; the table asks for eight seeds of 60,000 calls
// under the address sanitizer.
const Registration Registered({"buffers",
                               "Requests with awkward arguments, as many as the size",
                               [](uint64_t Seed, uint64_t Size) { Run(Seed).Until(Size); },
                               {{.Seeds = 8, .Size = 60'000, .Under = Sanitizer::Address}}});

}  // namespace
}  // namespace orvane
