/*
 * Builds a table of files and their names, then checks it against the directory indexes in two
 * passes. Enter and EnterDamaged come first, in rising order of number, because Find uses a binary
 * search. Judge then walks the indexes from the root and marks what it meets, and the second pass
 * reads those marks to report names left without an entry. The walk holds pointers into Files, so
 * no file may be entered meanwhile.
 */
#include "tree.h"

#include <algorithm>
#include <utility>

#include "index.h"

namespace orvane::checker {

void NameLedger::Enter(const StoredFile& File, std::vector<FileName> Names) {
    // FirstLink must be taken before the names are appended: with 3 links present and 2 names, the
    // file owns links 3 and 4.
    Files.push_back(
        {.Id = File.Id, .FirstLink = Links.size(), .LinkCount = Names.size(), .IsDirectory = File.IsDirectory});
    for (FileName& Each : Names) Links.push_back({Each.Header.Parent, std::move(Each.Name), Each.Header.Flags});
}

void NameLedger::EnterDamaged(uint64_t Number) { Files.push_back({.Id = Number, .IsDamaged = true}); }

NameLedger::Known* NameLedger::Find(uint64_t Number) {
    const auto Found = std::ranges::lower_bound(Files, Number, {}, [](const Known& Each) { return NumberOf(Each.Id); });
    return Found != Files.end() && NumberOf(Found->Id) == Number ? &*Found : nullptr;
}

void NameLedger::Judge(const Store& Volume, Findings& Report) {
    WalkFromRoot(Volume, Report);
    // Taken after the walk, which also marks directories whose index failed.
    const bool WalkedAll = std::ranges::none_of(Files, &Known::IsDamaged);
    for (const Known& File : Files) ReportUnmatched(File, WalkedAll, Report);
}

void NameLedger::WalkFromRoot(const Store& Volume, Findings& Report) {
    Known* const Root = Find(RootFile);
    if (Root == nullptr || Root->IsDamaged) return;
    Root->IsReached = true;
    for (std::vector<Known*> Waiting{Root}; !Waiting.empty();) {
        Known& Directory = *Waiting.back();
        Waiting.pop_back();
        const uint64_t Number = NumberOf(Directory.Id);
        Directory.IsDamaged = !Report.Try(Number, [&] {
            WalkIndex(Volume, Volume.ReadFile(Number), [&](IndexEntry&& Entry) {
                Known* const File = Match(Directory, Entry.File, Entry.Key, Report);
                // The mark is set at the first visit, so a directory is queued once and a cycle of
                // directories ends.
                if (File != nullptr && !std::exchange(File->IsReached, true) && File->IsDirectory)
                    Waiting.push_back(File);
            });
        });
    }
}

NameLedger::Known* NameLedger::Match(const Known& Directory, Reference Id, const FileName& Key, Findings& Report) {
    const auto Complain = [&](const char* Fault) {
        Report.Add("record {}: the entry \"{}\" for record {} {}", NumberOf(Directory.Id), Printable(Key.Name),
                   NumberOf(Id), Fault);
    };
    Known* const File = Find(NumberOf(Id));
    // This comes before the references are compared, since EnterDamaged makes the Id from a bare
    // number.
    if (File != nullptr && File->IsDamaged) return nullptr;
    if (File == nullptr || File->Id != Id) {
        Complain(File == nullptr ? "leads to no file" : "has a stale sequence number");
        return nullptr;
    }
    const std::span<Link> Names = LinksOf(*File);
    const auto Name = std::ranges::find_if(
        Names, [&](const Link& Each) { return Each.Parent == Directory.Id && Each.Name == Key.Name; });
    if (Name == Names.end()) {
        Complain("is not among that file's names");
        return nullptr;
    }
    // Set before the checks below, so that a flawed entry is not reported again as a missing one.
    Name->HasEntry = true;
    if (Key.Header.Parent != Directory.Id) Complain("names another parent");
    if (Key.Header.Flags != Name->Flags) Complain("has other flags than the name");
    if (((Key.Header.FileAttributes & NameHeader::DirectoryAttribute) != 0) != File->IsDirectory) {
        Complain("mistakes whether that is a directory");
    }
    return File;
}

void NameLedger::ReportUnmatched(const Known& File, bool WalkedAll, Findings& Report) {
    for (const Link& Name : LinksOf(File)) {
        if (Name.HasEntry) continue;
        const Known* const Parent = Find(NumberOf(Name.Parent));
        const auto Complain = [&](const char* Fault) {
            Report.Add("record {}: the name \"{}\" in record {} {}", NumberOf(File.Id), Printable(Name.Name),
                       NumberOf(Name.Parent), Fault);
        };
        // A damaged parent cannot show whether its entry is really missing.
        if (Parent != nullptr && Parent->IsDamaged) continue;
        if (Parent == nullptr || Parent->Id != Name.Parent || !Parent->IsDirectory) {
            Complain("has no such directory for its parent");
        } else if (Parent->IsReached) {
            Complain("has no index entry");
        } else if (WalkedAll) {
            // Directories 40 and 41 that name each other as parent end here. If some file is
            // damaged, the path may be broken there, so nothing is reported.
            Complain("cannot be reached from the root");
        }
    }
}

}  // namespace orvane::checker
