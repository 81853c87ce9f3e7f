// The names of all files against the entries of all directories: they match one to one, and lead from the root to
// every file.
#pragma once

#include "findings.h"
#include "values.h"

namespace orvane::checker {

class NameLedger {
public:
    // Files are entered in the order of their numbers.
    void Enter(const StoredFile& File, std::vector<FileName> Names);
    // A record that has been reported already, so that entries for it are no news.
    void EnterDamaged(uint64_t Number);
    void Judge(const Store& Volume, Findings& Report);

private:
    struct Link {
        Reference Parent;
        std::u16string Name;
        uint8_t Flags;
        bool HasEntry = false;
    };
    struct Known {
        Reference Id;
        size_t FirstLink = 0;
        size_t LinkCount = 0;
        bool IsDirectory = false;
        bool IsDamaged = false;  // its records, or its index
        bool IsReached = false;
    };

    Known* Find(uint64_t Number);
    std::span<Link> LinksOf(const Known& File) { return std::span(Links).subspan(File.FirstLink, File.LinkCount); }
    void WalkFromRoot(const Store& Volume, Findings& Report);
    // Returns the file, if the entry is one of its names.
    Known* Match(const Known& Directory, Reference Id, const FileName& Key, Findings& Report);
    void ReportUnmatched(const Known& File, bool WalkedAll, Findings& Report);

    std::vector<Known> Files;
    std::vector<Link> Links;
};

}  // namespace orvane::checker
