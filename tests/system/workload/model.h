// What a volume should hold after a run of operations, and what each should answer. It knows names and bytes, and
// nothing of records, clusters or caches. A copy shares every file and stream with its original until one changes it.
#pragma once

#include <set>

#include "system/workload/snapshot.h"

namespace orvane {

class Model {
public:
    using FileId = uint32_t;
    static constexpr FileId RootId = 0;

    struct Name {
        std::u16string Text;
        FileId Other;  // the file that an entry names, or the directory in which a link lies
    };
    struct Node {
        FileState State;
        std::map<std::u16string, Name> Entries;  // by upper-case name, which is the order of a listing
        std::vector<Name> Links;
    };

    // Starts as an empty root. Compression and moves depend on the cluster size.
    explicit Model(uint32_t ClusterSize = 4096);

    // An operation that fails changes nothing. It must not disturb a held file.
    Outcome Apply(const Operation& Step);
    // The states in which Step may leave this one when it fails for lack of space, this one first.
    std::vector<Model> AfterRefusal(const Operation& Step) const;

    Snapshot Take() const;

    // Whether the outcome would depend on the held handles, by a deletion that waits or a refusal. That is not
    // modelled.
    bool DisturbsHeld(const Operation& Step) const;

    uint32_t ClusterSize() const { return BytesPerCluster; }
    const std::map<FileId, std::shared_ptr<Node>>& Files() const { return Nodes; }
    std::optional<FileId> IdOf(std::u16string_view Path) const { return Locate(Path).Id; }
    // Null if there is none.
    const Node* Find(std::u16string_view Path) const;
    const StreamState* FindStream(const Operation& Step) const;
    // The root's is a backslash.
    std::u16string PathOf(FileId Id, size_t Link = 0) const;

private:
    // Where a path leads. Status is not STATUS_SUCCESS when the directory does not exist.
    struct Place {
        NTSTATUS Status = STATUS_SUCCESS;
        FileId Directory = RootId;
        std::u16string Leaf;
        std::optional<FileId> Id;
    };
    // What an open asks for beyond the existence of its file or stream.
    enum Needs { Nothing = 0, Data = 1, Writing = 2 };

    Place Locate(std::u16string_view Path) const;
    NTSTATUS Open(const Operation& Step, const Place& At, uint32_t Needed) const;
    const Node& Get(FileId Id) const { return *Nodes.at(Id); }
    Node& Change(FileId Id);
    StreamState& ChangeStream(FileId Id, std::u16string_view Stream);
    std::string& ChangeData(FileId Id, std::u16string_view Stream);
    bool IsBelow(FileId Id, FileId Directory) const;
    void AddLink(const Place& At, FileId Id);
    void RemoveLink(const Place& At);

    Outcome Create(const Operation& Step, const Place& At);
    Outcome CreateNew(const Operation& Step, const Place& At);
    Outcome Overwrite(const Operation& Step, const Place& At);
    Outcome Read(const Operation& Step) const;
    Outcome List(const Operation& Step, FileId Id) const;
    void Write(const Operation& Step, FileId Id);
    NTSTATUS GiveName(const Operation& Step, const Place& From);
    NTSTATUS Delete(const Operation& Step, const Place& At);
    NTSTATUS SetEas(const Operation& Step, FileId Id);
    void SetCompression(const Operation& Step, FileId Id, Compression State);

    uint32_t BytesPerCluster;
    FileId NextId = RootId + 1;
    std::map<FileId, std::shared_ptr<Node>> Nodes;
    std::set<FileId> Held;
};

// Whether Step may be refused for want of room in a log of LogSize bytes, as a change to a file's extended attributes
// is when the old and new lists together are much of the log: such a change logs the old list and the new one and
// holds back log to undo it, some six bytes of log for each byte of a list, and one request may take half the log.
// Only the smallest log is as small as that.
bool MayOutgrowLog(const Model& State, const Operation& Step, int64_t LogSize);

// Upper case, for the letters that workloads use: those of Latin-1.
std::u16string Upcased(std::u16string_view Text);
// The directory may be the root.
std::u16string Join(std::u16string_view Directory, std::u16string_view Leaf);

}  // namespace orvane
