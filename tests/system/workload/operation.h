// One step of a workload, as a value. It opens what it needs, makes one request and closes again, so any operation
// may follow any other. Performer does it to a volume and Model to itself, and the two outcomes must agree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/fileinfo.h"
#include "platform/status.h"

namespace orvane {

// Each kind with the fields that it reads. Those up to Hold concern Path; with a star, also Stream.
enum class Kind {
    Create,         // * Disposition, Attributes, Length (allocation), Eas, Grants
    MakeDirectory,  //   Disposition, Attributes, Eas, Grants
    Write,    // * Way, Offset (or FILE_WRITE_TO_END_OF_FILE), Length, Texture; Flag: a mapping outlives its handle
    SetSize,  // * Length
    SetAllocation,   // * Length: whole clusters, and whole compression units if the stream may be compressed
    Rename,          //   Target; Flag: replace
    Link,            //   Target; Flag: replace
    Delete,          // * Flag: by delete-on-close
    SetEas,          //   Eas
    SetDescriptor,   //   Grants
    SetAttributes,   //   Attributes
    SetCompression,  // * Flag: on
    Move,            // * Offset and Length in clusters; Seed picks the place
    Read,            // * Way, Offset, Length
    List,            //   Target: the ending that names must have
    Inspect,         //   reads all that there is to know about the file
    Flush,           // *
    Hold,            // * keeps a handle open; Flag: without buffering
    Release,         //   closes the held handles
    FlushVolume,
    LazyWrite,   // one pass of the lazy writer
    EmptyCache,  // writes and drops all that is cached
    Tick,        // lets the time of a checkpoint pass
    Remount,     // also closes the held handles
};
constexpr size_t KindCount = static_cast<size_t>(Kind::Remount) + 1;

// Those that change what is on the volume.
constexpr Kind ChangingKinds[] = {Kind::Create,        Kind::MakeDirectory, Kind::Write,         Kind::SetSize,
                                  Kind::SetAllocation, Kind::Rename,        Kind::Link,          Kind::Delete,
                                  Kind::SetEas,        Kind::SetDescriptor, Kind::SetAttributes, Kind::SetCompression,
                                  Kind::Move};

enum class Way { Cached, NonCached, Mapped, WriteThrough };
enum class Texture { Noise, Text, Zeros };

constexpr int64_t ClustersPerUnit = 16;  // of compression, and of a move
constexpr int64_t CacheViewSize = 256 << 10;

// The attributes that workloads set and compare.
constexpr uint32_t ModelledAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Values by their upper-case names. In a request, an empty value removes the name.
using EaSet = std::map<std::string, std::string>;

// A workload's descriptor lets everyone in, and has one more entry, not inherited, for each of these accounts.
using Accounts = std::vector<uint32_t>;
constexpr uint32_t FirstGrantedAccount = 2000;

struct Operation {
    orvane::Kind Kind;
    std::u16string Path;
    std::u16string Stream;  // empty for the unnamed one, or the file as a whole
    std::u16string Target;
    uint32_t Disposition = FILE_CREATE;
    uint32_t Attributes = 0;
    orvane::Way Way = Way::Cached;
    orvane::Texture Texture = Texture::Noise;
    int64_t Offset = 0;
    int64_t Length = 0;
    bool Flag = false;
    uint64_t Seed = 0;
    EaSet Eas;
    Accounts Grants;

    // The bytes of a write.
    std::string Data() const;
    // The path with the stream's name.
    std::u16string FullName() const { return Stream.empty() ? Path : Path + u':' + Stream; }
};

struct Outcome {
    NTSTATUS Status = STATUS_SUCCESS;
    std::string Answer;  // the bytes read, the names listed, what a create did or what an inspection saw
};

std::string_view NameOf(Kind Which);
// One line.
std::string Describe(const Operation& Step);
// How the volume's outcome departs from the model's; empty if it does not.
std::string Disagreement(const Operation& Step, const Outcome& Expected, const Outcome& Actual);

}  // namespace orvane
