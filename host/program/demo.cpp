// A tour of the system on a memory disk, with a power cut in the middle.
#include <fmt/core.h>

#include "host/client/text.h"
#include "host/disk/fault.h"
#include "host/disk/memory.h"
#include "host/disk/raw.h"
#include "host/program/commands.h"

namespace orvane {
namespace {

constexpr int64_t DiskSize = 64 << 20;
constexpr int FilesBeforeTheCut = 40;
constexpr int64_t SectorsBeforeTheCut = 13;

struct Content {
    std::u16string Path;
    std::string Data;
};

// Each line takes 26 bytes while the number fits in six digits, so 40,000 lines make 1,040,000
// bytes.
std::string NumberedLines(int Count) {
    std::string Text;
    for (int Line = 0; Line < Count; ++Line) Text += fmt::format("entry {:06}: all is well\n", Line);
    return Text;
}

// A mismatch throws, which ends the demo and, by way of Run, makes the exit status a failure.
void Require(bool Condition, std::u16string_view Path, std::string_view Otherwise) {
    if (!Condition) throw Error(STATUS_DATA_ERROR, ToUtf8(Path), Otherwise);
}

// Gives back what each path must hold after recovery. The letter must stay first, since RunDemo
// counts the links of the first entry. The link is expected to hold the letter's data, because
// both names lead to one file.
std::vector<Content> WriteTree(const Volume& Mounted) {
    const Content Letter{u"\\Documents\\A letter.txt", "Dear reader, this is your only copy.\n"};
    const Content Note{Letter.Path + u":author", "a named stream rides along with its file\n"};
    const Content Journal{u"\\Documents\\Journal.log", NumberedLines(40'000)};
    const Content Link{u"\\Same letter.txt", Letter.Data};

    Mounted.CreateDirectory(u"\\Documents");
    Mounted.WriteFile(Letter.Path, Letter.Data);
    fmt::print("  {:32}{} bytes, kept inside its file record\n", ToUtf8(Letter.Path), Letter.Data.size());
    Mounted.WriteFile(Note.Path, Note.Data);
    fmt::print("  {:32}a named stream\n", ToUtf8(Note.Path));
    Mounted.Open(Letter.Path).Link(Link.Path);
    fmt::print("  {:32}a hard link: the file has {} names\n", ToUtf8(Link.Path),
               Mounted.Open(Link.Path).Standard().NumberOfLinks);

    const File Compressed = Mounted.Create(Journal.Path);
    // Set while the file is still empty, so that the data is compressed as it is written.
    Compressed.SetCompressed();
    Compressed.Write(0, Journal.Data);
    // Comes before the query below, so that the size printed is that of data already written out.
    Compressed.Flush();
    fmt::print("  {:32}compressed: {} bytes take {}\n", ToUtf8(Journal.Path), Journal.Data.size(),
               Compressed.Query<FileCompressionInformation>().CompressedFileSize);
    return {Letter, Note, Journal, Link};
}

// Each file is flushed, so those finished before the cut must survive it. Gives how many were begun.
int WorkUntilThePowerFails(const Volume& Mounted, FaultDisk& Supply, std::vector<Content>& Flushed) {
    Mounted.CreateDirectory(u"\\Busy");
    for (int Number = 0;; ++Number) {
        // Armed just once, as file 40 begins; files 0 to 39 are written with the power on. The cut
        // comes when the sectors allowed run out, whichever file is then at work.
        if (Number == FilesBeforeTheCut) Supply.CutPowerAfter(SectorsBeforeTheCut);
        const Content Next{ToUtf16(fmt::format("\\Busy\\report number {}.txt", Number)), NumberedLines(100 + Number)};
        const File Report = Mounted.Create(Next.Path);
        Report.Write(0, Next.Data);
        Report.Flush();
        // Tested after the flush and before the file is recorded, so the file at work during the
        // cut is not required to survive. If that is number 40, the result is 41 and 40 reports
        // were recorded.
        if (Supply.IsPowerCut()) return Number + 1;
        Flushed.push_back(Next);
    }
}

}  // namespace

void RunDemo() {
    // Held here as well as by the FaultDisk, so the contents outlast the first mount and can be
    // mounted again.
    const auto Medium = std::make_shared<MemoryDisk>(DiskSize);
    Format(*Medium, {.Label = u"Demo"});
    fmt::print("Formatted a disk of {} MB in memory.\n", DiskSize >> 20);

    std::vector<Content> Flushed;
    {
        // Stands between the volume and the medium for this mount only. The later mount uses the
        // medium directly, without the power cut.
        const auto Supply = std::make_shared<FaultDisk>(Medium);
        const Volume Mounted(Supply);
        fmt::print("Mounted it, with {} clusters free, and wrote a tree:\n", Mounted.Space().AvailableAllocationUnits);
        Flushed = WriteTree(Mounted);
        // WriteTree flushes only the journal itself, so this is what makes the rest of the tree
        // fit to be required after the cut.
        Mounted.Flush();
        fmt::print("Flushed the volume.\n\n");
        const int Begun = WorkUntilThePowerFails(Mounted, *Supply, Flushed);
        fmt::print("Went on writing and flushing files, and cut the power in the middle of file {}.\n", Begun);
    }
    // Taken after the first volume is gone and before the next mount, whose recovery would change
    // the disk.
    const checker::Verdict AsCut = checker::Check(ImageOf(*Medium));
    fmt::print("As the disk stands, the checker has {} findings, and the log {}.\n\n", AsCut.Findings.size(),
               AsCut.AwaitsRestart ? "awaits restart" : "is closed");

    const Volume Recovered(Medium);
    // Printed but not required to match: the file at work during the cut may or may not be among
    // them.
    const size_t Survivors = Recovered.List(u"\\Busy").size();
    fmt::print("Mounted again: restart replayed the log, and {} of those files are there.\n", Survivors);
    for (const Content& Expected : Flushed)
        Require(Recovered.ReadFile(Expected.Path) == Expected.Data, Expected.Path, "the data differs");
    // The first entry is the letter, which has its own name and the one that WriteTree linked.
    Require(Recovered.Open(Flushed[0].Path).Standard().NumberOfLinks == 2, Flushed[0].Path, "a link is missing");
    fmt::print("Read back all {} streams that had been flushed: every byte is the same.\n", Flushed.size());

    // Dismounted first, so that the checker sees the volume as it was closed and not one still in
    // use.
    Recovered.Dismount();
    const checker::Verdict Verdict = checker::Check(ImageOf(*Medium));
    // Printed before the requirement below, which would throw and leave them unseen.
    for (const std::string& Finding : Verdict.Findings) fmt::print("  {}\n", Finding);
    Require(Verdict.IsSound(), u"the volume", "the checker finds it unsound");
    fmt::print("Dismounted. The checker finds nothing, and the volume is not marked dirty.\n");
}

}  // namespace orvane
