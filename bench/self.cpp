// The workloads that compare the driver with itself, or with the disk below it.
#include <fmt/core.h>

#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "host/disk/image.h"
#include "host/disk/memory.h"
#include "platform/rtl.h"
#include "platform/system.h"
#include "sides.h"

namespace orvane {
namespace {

// Measures how the driver scales and what it costs: with more files, with more threads, against
// pread of the same bytes in the image, against a plain memory copy, and in peak memory. The table
// divides Ours by Peer, so these workloads choose which of their own figures plays which part;
// growth, for one, records 1,000,000 files as Ours and 10,000 as Peer. RunMemory starts this
// program a second time, and RunMemoryChild does the work there and hands its peak back on
// standard output.
constexpr int64_t MemoryLimit = 128 * MB;

// Fills a volume and times further creates and opens. Then remounts, so that the log is empty whatever the size,
// does the same again, cuts the power, and times the mount that follows.
template <int Files, Side Whose>
void RunGrowth(Run& State) {
    constexpr int Further = 5'000;
    const auto Medium = std::make_shared<MemoryDisk>(16 * GB);
    FormatForBench(*Medium);
    std::shared_ptr<MemoryDisk> AsCut;
    {
        // The scope ends our use of the first disk before the copy is mounted.
        const OurSide On{Volume(Medium)};
        for (int Number = 0; Number < Files; ++Number) On.Create(Number);
        std::mt19937 Random;
        const auto CreateAndOpen = [&](int Number) {
            On.Create(Number);
            // The opens pick among the first Files names, so they range over the full volume and
            // not just over what was added last. The files are empty, hence the size of 0.
            Verify(On.OpenAndQuery(static_cast<int>(Random() % Files)) == 0, "open");
        };
        // The numbers go on from Files, so no name is used twice: with 10,000 files this adds
        // 10,000 to 14,999, and the loop below 15,000 to 19,999.
        Record(State, "growth", Whose, MicrosecondsEach(Further, [&](int Number) { CreateAndOpen(Files + Number); }));

        On.Mounted.Dismount();
        for (int Number = Further; Number < 2 * Further; ++Number) CreateAndOpen(Files + Number);
        // The flush puts this last create, and the log up to it, on the disk before the copy is
        // taken. Its name is what the check after the restart looks for.
        On.Create(Files + 2 * Further).Flush();
        // The copy is taken while the volume is still mounted, so it holds the disk as a power cut
        // would leave it, with no dismount recorded.
        AsCut = Medium->Clone();
    }
    const Volume Recovered(AsCut);
    // Opening the volume is what sets off the mount, so the recovery falls inside the timing.
    Record(State, "restart", Whose, 1e3 * SecondsFor([&] { Recovered.OpenVolume(); }));
    Verify(Recovered.Exists(NumberedName<char16_t>("\\work\\document-", Files + 2 * Further)), "restart");
}

void RunThreads(Run& State) {
    constexpr int Threads = 4, Reads = 1'000'000;
    const OurSide On;
    const std::string Data = RandomBytes(MB);
    std::vector<File> Streams;
    for (int Number = 0; Number < Threads; ++Number) Streams.emplace_back(On.Create(Number)).Write(0, Data);

    const auto ReadMany = [&](const File& Stream) {
        alignas(PAGE_SIZE) char Buffer[PAGE_SIZE];
        for (int64_t Read = 0; Read < Reads; ++Read) {
            // The offset wraps at the end of the 1 MB file: with 4 KB pages, read 256 starts again
            // at 0.
            const int64_t Offset = Read * PAGE_SIZE % MB;
            Verify(Stream.Read(Offset, Buffer) == PAGE_SIZE && RtlEqualMemory(Buffer, &Data[Offset], sizeof(int64_t)),
                   "read");
        }
    };
    // The baseline does the same four million reads one stream after another. Perfect scaling on
    // four threads would give a ratio of 0.25.
    Record(State, "threads", Peer, 1e3 * SecondsFor([&] { std::ranges::for_each(Streams, ReadMany); }));
    Record(State, "threads", Ours, 1e3 * SecondsFor([&] {
                                       // The vector is destroyed at the end of the lambda, and
                                       // each jthread joins then, so the time includes the slowest
                                       // reader.
                                       std::vector<std::jthread> Readers;
                                       for (const File& Stream : Streams)
                                           Readers.emplace_back([&] { ReadMany(Stream); });
                                   }));

    // The timed reads check a word of each page; this checks every byte.
    std::string Whole(MB, '\0');
    for (const File& Stream : Streams) Verify(Stream.Read(0, Whole) == MB && Whole == Data, "the data read back");
}

void RunDirect(Run& State) {
    constexpr int Pieces = 256, Passes = 4;
    const ScratchDirectory Scratch;
    const auto Image = ImageDisk::Create(Scratch.Path / "image", GB);
    FormatForBench(*Image);
    const Volume Mounted(Image);
    // Unbuffered access keeps the driver's cache out of the figure. Allocating all 256 MB at
    // creation lets the file lie in one extent, which the peer's reads depend on.
    const File Stream =
        Mounted.Create(u"\\direct", {.Options = FILE_NO_INTERMEDIATE_BUFFERING, .AllocationSize = Pieces * MB});
    const std::string Data = RandomBytes(MB);
    for (int Piece = 0; Piece < Pieces; ++Piece) Stream.Write(Piece * MB, Data);
    Stream.Flush();
    // With a second extent, the offsets computed from the first would lead pread to other data.
    Verify(Stream.Extents().size() == 1, "allocating in one piece");
    // An extent starts at a cluster number; times the 4 KB that FormatForBench sets, it is a byte
    // offset in the image. Cluster 1,000 lies at 4,096,000.
    const int64_t Start = Stream.Extents()[0].Lcn * 4 * KB;

    const PeerSide::Stream Raw(open((Scratch.Path / "image").c_str(), O_RDONLY));
    std::string Buffer(MB, '\0');
    const auto Time = [&](Side Whose, const auto& From, int64_t Base) {
        // Each of the 256 pieces holds the same megabyte, so whichever piece is read last can be
        // compared with Data.
        Record(State, "direct", Whose, MicrosecondsEach(Pieces * Passes, [&](int Piece) {
                   Verify(From.Read(Base + Piece % Pieces * MB, Buffer) == MB, "read");
               }));
        // Takes the bytes out and leaves zeros, so that the second side cannot pass on what the
        // first one read.
        Verify(std::exchange(Buffer, std::string(MB, '\0')) == Data, "the data read back");
    };
    Time(Peer, Raw, Start);
    Time(Ours, Stream, 0);
}

void RunMemory(Run& State) {
    // popen runs the command through a shell, where /proc/self would mean another process, so the
    // path carries our own process number.
    const std::string Command = fmt::format("/proc/{}/exe {}", getpid(), MemoryChildOption);
    FILE* Child = popen(Command.c_str(), "r");
    double Peak = 0;
    // The child prints a single number, its peak in bytes. A child that fails to start, prints no
    // number or ends with an error stops the benchmark.
    Verify(Child != nullptr && std::fscanf(Child, "%lf", &Peak) == 1 && pclose(Child) == 0, "measuring memory");
    Record(State, "memory", Ours, Peak / MB);
    // The limit is the one that the child gives its cache, so a peak of 160 MB against 128 MB
    // gives a ratio of 1.25.
    Record(State, "memory", Peer, MemoryLimit / MB);
}

// The text is the compiler's own headers, in the order of their paths, so that every run packs the same bytes.
std::string CompilerHeaders(size_t Length) {
    std::vector<std::filesystem::path> Headers;
    for (const auto& Entry :
         std::filesystem::recursive_directory_iterator(fmt::format("/usr/include/c++/{}", __GNUC__)))
        if (Entry.is_regular_file()) Headers.push_back(Entry.path());
    std::ranges::sort(Headers);
    std::string Text;
    for (const auto& Path : Headers) {
        // Headers are added whole, so the text may run past Length, but it falls short only when
        // the headers run out.
        if (Text.size() >= Length) break;
        std::ifstream Header(Path);
        Text.append(std::istreambuf_iterator<char>(Header), {});
    }
    return Text;
}

void RunCodec(Run& State) {
    constexpr int Units = 64;
    constexpr uint32_t UnitSize = 64 * KB;
    const std::string Text = CompilerHeaders(Units * UnitSize);
    // The loops below index 4 MB of text without a further check.
    Verify(Text.size() >= Units * UnitSize, "finding text");

    std::string Packed(Units * UnitSize, '\0'), Unpacked = Packed;
    // The compressor's scratch memory, kept as 64-bit words for their alignment and reused for
    // each unit.
    std::vector<uint64_t> Workspace(UnitSize / sizeof(uint64_t));
    uint32_t Sizes[Units], Size = 0;
    Record(State, "compress", Ours, MicrosecondsEach(Units, [&](int Unit) {
               // Each unit is packed into its own 64 KB slot, and its packed length is kept for
               // the decompressor and for the size row.
               RtlCompressBuffer(COMPRESSION_FORMAT_LZNT1, &Text[Unit * UnitSize], UnitSize, &Packed[Unit * UnitSize],
                                 UnitSize, 4 * KB, &Sizes[Unit], Workspace.data());
           }));
    Record(State, "decompress", Ours, MicrosecondsEach(Units, [&](int Unit) {
               RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, &Unpacked[Unit * UnitSize], UnitSize,
                                   &Packed[Unit * UnitSize], Sizes[Unit], &Size);
           }));
    // Text may be longer than the units, so it is the beginning that has to match.
    Verify(Text.starts_with(Unpacked), "the codec");

    // The copy overwrites Packed, so it has to follow the decompression.
    const double Copy = MicrosecondsEach(
        Units, [&](int Unit) { RtlCopyMemory(&Packed[Unit * UnitSize], &Text[Unit * UnitSize], UnitSize); });
    // Keeps the compiler from dropping copies whose result is not read again.
    benchmark::DoNotOptimize(Packed);
    Record(State, "compress", Peer, Copy);
    Record(State, "decompress", Peer, Copy);
    // The mean packed length in KB: units that average 32,768 bytes give 32, against 64 unpacked.
    Record(State, "compressed-size", Ours, std::accumulate(Sizes, Sizes + Units, 0.0) / Units / KB);
    Record(State, "compressed-size", Peer, UnitSize / KB);
}

const Workload Workloads[] = {
    {"threads", RunThreads},
    {"direct", RunDirect},
    {"codec", RunCodec},
    {"memory", RunMemory},
    {"growth/10000", RunGrowth<10'000, Peer>},
    {"growth/1000000", RunGrowth<1'000'000, Ours>},
};

}  // namespace

void RunMemoryChild() {
    constexpr int Files = 200'000;
    // Set before the volume exists, so that the whole workload runs under the small limit.
    SystemSettings().CacheBytes = MemoryLimit;
    {
        const ScratchDirectory Scratch;
        const auto Image = ImageDisk::Create(Scratch.Path / "image", 8 * GB);
        FormatForBench(*Image);
        const OurSide On{Volume(Image)};
        const std::string Data = RandomBytes(64 * KB);
        // The small files take numbers 0 to Files - 1, so this one gets the next. Its 2 GB are
        // many times the cache's limit.
        const File Large = On.Create(Files);
        for (int64_t Offset = 0; Offset < 2 * GB; Offset += std::ssize(Data)) Large.Write(Offset, Data);
        for (int Number = 0; Number < Files; ++Number) On.Create(Number).Write(0, std::string_view(Data).substr(0, KB));
        // Counts the small files and the large one.
        Verify(On.List().Entries == Files + 1, "list");
    }
    // VmHWM is the highest resident size so far, so the peak still shows after the volume is gone.
    // It is given in kB, hence the factor below.
    std::ifstream Status("/proc/self/status");
    std::string Word;
    while (Status >> Word && Word != "VmHWM:") continue;
    int64_t Kilobytes = 0;
    Status >> Kilobytes;
    fmt::print("{}\n", Kilobytes * KB);
}

}  // namespace orvane
