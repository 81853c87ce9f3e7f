// The workloads that run side by side with the machine's own file system.
#include <random>

#include "host/disk/image.h"
#include "sides.h"

namespace orvane {
namespace {

// Times the same file operations on a volume of ours and on the machine's file system. Each
// workload is a template over OurSide or PeerSide, whose matching methods let one body serve both,
// and it records its figures under that side's name. RunFiles covers small files and their names,
// RunData one large stream, and RunDurable writes that are flushed. The volumes of the first two
// live in memory, while the durable one lies in an image file, so that its flushes have a real
// file beneath them.
constexpr int Files = 100'000;
constexpr int64_t StreamSize = 256 * MB;
constexpr int64_t PieceSize = 64 * KB;
// 256 MB in pieces of 64 KB makes 4,096.
constexpr int Pieces = StreamSize / PieceSize;

template <class FileSystem>
void RunFiles(Run& State) {
    const FileSystem On;
    const std::string Data = RandomBytes(KB);
    // The default seed makes both sides open the same files in the same order.
    std::mt19937 Random;
    const auto Time = [&](const char* Row, auto Work) { Record(State, Row, On.Whose, MicrosecondsEach(Files, Work)); };

    Time("create", [&](int Number) { On.Create(Number).Write(0, Data); });
    Time("open", [&](int) { Verify(On.OpenAndQuery(static_cast<int>(Random() % Files)) == KB, "open"); });
    Totals Listed;
    // One listing covers the whole directory, so its time is divided by the files: 25,000 us for
    // 100,000 entries is 0.25 us each.
    Record(State, "list", On.Whose, MicrosecondsEach(1, [&](int) { Listed = On.List(); }) / Files);
    Verify(Listed.Entries == Files && Listed.Bytes == Files * KB, "list");
    // The order matters: renaming needs the names that create made, and deleting needs the names
    // that rename made.
    Time("rename", [&](int Number) { On.Rename(Number); });
    Time("delete", [&](int Number) { On.Delete(Number); });
    Verify(On.List().Entries == 0, "delete");
}

// Every page opens with its own offset, which timed reads check; an untimed pass compares all the bytes.
class Pattern {
public:
    std::string_view At(int64_t Offset) {
        // The offset goes over the first eight bytes of each page. The view returned is of the one
        // shared buffer, so the next call changes what it shows.
        for (int64_t Page = 0; Page < PieceSize; Page += PAGE_SIZE) WriteUnaligned(&Piece[Page], Offset + Page);
        return Piece;
    }

private:
    std::string Piece = RandomBytes(PieceSize);
};

template <class FileSystem>
void RunData(Run& State) {
    constexpr int ReadPasses = 4, RandomReads = 1'000'000;
    const FileSystem On;
    const typename FileSystem::Stream Stream = On.Create(0);
    Pattern Data;
    alignas(PAGE_SIZE) char Buffer[PieceSize];
    const auto Read = [&](int64_t Offset, size_t Length) {
        // A short read or a page from the wrong place fails here, at the cost of comparing a
        // single word.
        Verify(Stream.Read(Offset, {Buffer, Length}) == Length && ReadUnaligned<int64_t>(Buffer) == Offset, "read");
    };
    const auto Time = [&](const char* Row, int Count, auto Work) {
        Record(State, Row, On.Whose, MicrosecondsEach(Count, Work));
    };

    std::mt19937 Random;
    Time("append", Pieces, [&](int Piece) { Stream.Write(Piece * PieceSize, Data.At(Piece * PieceSize)); });
    // The piece number wraps, so piece 4,096 reads offset 0 again and the stream is read four
    // times over.
    Time("read", Pieces * ReadPasses, [&](int Piece) { Read(Piece % Pieces * PieceSize, PieceSize); });
    // The offset is rounded down to a page, where a stamp lies: with 4 KB pages 10,000 becomes
    // 8,192.
    Time("random-read", RandomReads,
         [&](int) { Read(AlignDown(static_cast<int64_t>(Random() % StreamSize), PAGE_SIZE), PAGE_SIZE); });
    for (int64_t Offset = 0; Offset < StreamSize; Offset += PieceSize) {
        Read(Offset, PieceSize);
        Verify(std::string_view(Buffer, PieceSize) == Data.At(Offset), "the data read back");
    }
}

template <class FileSystem>
void RunDurable(Run& State, const FileSystem& On) {
    constexpr int FlushedFiles = 500;
    Pattern Data;
    Record(State, "durable-create", On.Whose, MicrosecondsEach(FlushedFiles, [&](int Number) {
               const auto Stream = On.Create(Number);
               Stream.Write(0, Data.At(0).substr(0, KB));
               Stream.Flush();
           }));
    // The files above took numbers 0 to 499, so 500 is still free.
    const auto Stream = On.Create(FlushedFiles);
    Record(State, "durable-append", On.Whose, MicrosecondsEach(Pieces, [&](int Piece) {
               Stream.Write(Piece * PieceSize, Data.At(Piece * PieceSize));
               // The one flush falls inside the timing, so its cost is spread over all the pieces.
               if (Piece == Pieces - 1) Stream.Flush();
           }));
}

void RunDurableOnImage(Run& State) {
    // Declared first and so destroyed last, after the volume and the image that lie in it.
    const ScratchDirectory Scratch;
    const auto Image = ImageDisk::Create(Scratch.Path / "image", 2 * GB);
    FormatForBench(*Image);
    RunDurable(State, OurSide(Volume(Image)));
}

const Workload Workloads[] = {
    {"files/orvane", RunFiles<OurSide>},   {"files/peer", RunFiles<PeerSide>},
    {"data/orvane", RunData<OurSide>},     {"data/peer", RunData<PeerSide>},
    {"durable/orvane", RunDurableOnImage}, {"durable/peer", [](Run& State) { RunDurable(State, PeerSide()); }},
};

}  // namespace
}  // namespace orvane
