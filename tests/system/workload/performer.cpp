/*
 * Carries out workload steps on a volume and turns each into an Outcome. Apply wraps Perform,
 * whose switch sends a step to a helper or straight to a request on a file opened for it; steps
 * that yield something to compare return text, the rest an empty string. Files last for one step,
 * except those that a Hold step puts in Held, which stay open until a Release or Remount step. So
 * the order of steps matters: a held file bears on what later steps meet.
 */
#include "system/workload/performer.h"

#include "support/rig.h"
#include "system/workload/encoding.h"
#include "system/workload/snapshot.h"

namespace orvane {
namespace {

constexpr int64_t CheckpointInterval = 5 * TICKS_PER_SECOND;

// Read passes a Size of 0 and then asks the mapping how large it is. Write passes the end of its
// range, so that the mapping covers all it is about to store.
std::unique_ptr<USER_MAPPING> Map(const File& Stream, bool Writable, int64_t Size) {
    std::unique_ptr<USER_MAPPING> Mapping;
    Check(USER_MAPPING::Create(Stream.Handle(), Writable, Size, &Mapping), u"a mapping");
    return Mapping;
}

// The first run of so many free clusters from a place that the seed picks; without one, a run that is partly taken.
// Neither lies in the zone that is kept for the MFT.
int64_t FindFreeRun(const File& Whole, int64_t Clusters, uint64_t Seed) {
    const auto Layout = Whole.Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA);
    const int64_t Total = Layout.TotalClusters;
    // One bit for each cluster, and one byte more for a remainder: 20 clusters need 3 bytes, and
    // 20 / 8 + 1 is 3.
    std::vector<uint8_t> Answer(sizeof(VOLUME_BITMAP_BUFFER) + Total / 8 + 1);
    const int64_t FromLcn = 0;
    Check(SysFsControlFile(Whole.Handle(), {}, FSCTL_GET_VOLUME_BITMAP, &FromLcn, sizeof(FromLcn), Answer.data(),
                           static_cast<uint32_t>(Answer.size())),
          u"the bitmap");
    const uint8_t* const Bits = &Answer[offsetof(VOLUME_BITMAP_BUFFER, Buffer)];
    // The volume must have more clusters than the run, since the seed is reduced by the
    // difference. Start is then at most Total - Clusters - 1, and a whole run still fits behind
    // it.
    const auto Start = static_cast<int64_t>(Seed % (Total - Clusters));
    for (int64_t Lcn = Start, Free = 0; Lcn < Total; ++Lcn) {
        const bool InZone = Lcn >= Layout.MftZoneStart && Lcn < Layout.MftZoneEnd;
        // Free counts the free clusters that end at Lcn; a taken one, or one in the zone, sets it
        // back to 0. The lowest bit of a byte is its first cluster, so cluster 13 is bit 5 of byte
        // 1.
        Free = InZone || (Bits[Lcn / 8] >> (Lcn % 8) & 1) != 0 ? 0 : Free + 1;
        // With Clusters at 4 and clusters 10 to 13 free, Free reaches 4 at 13, and 10 is returned.
        if (Free == Clusters) return Lcn + 1 - Clusters;
    }
    // The search does not wrap round to the clusters before Start. This place is chosen without a
    // look at the bitmap: right behind the zone if the run fits there, else right before it, but
    // not below cluster 0.
    return Layout.MftZoneEnd + Clusters <= Total ? Layout.MftZoneEnd : Max(Layout.MftZoneStart - Clusters, 0);
}

}  // namespace

Outcome Performer::Apply(const Operation& Step) {
    Outcome Result;
    // The answer is assigned only when Perform has returned, so a step that fails halfway leaves
    // Answer as a new Outcome has it.
    Result.Status = StatusOf([&] { Result.Answer = Perform(Step); });
    return Result;
}

std::string Performer::Perform(const Operation& Step) {
    switch (Step.Kind) {
        case Kind::Create:
        case Kind::MakeDirectory:
            return Create(Step);
        case Kind::Read:
            return Read(Step);
        case Kind::List:
            return List(Step);
        case Kind::Inspect:
            return Summary(ReadState(Target, Place(Step.Path)),
                           Open(Step, FILE_READ_ATTRIBUTES).Standard().NumberOfLinks);
        case Kind::Write:
            Write(Step);
            break;
        case Kind::SetSize:
            OpenData(Step, GENERIC_WRITE).SetSize(Step.Length);
            break;
        case Kind::SetAllocation:
            OpenData(Step, GENERIC_WRITE).SetAllocation(Step.Length);
            break;
        case Kind::Rename:
            Open(Step, DELETE).Rename(Place(Step.Target), Step.Flag);
            break;
        case Kind::Link:
            Open(Step, FILE_WRITE_ATTRIBUTES).Link(Place(Step.Target), Step.Flag);
            break;
        case Kind::Delete:
            // Two ways to delete: an option given with the open, or a request on the open file.
            // Either way the name cannot go before the temporary File closes at the end of the
            // statement.
            if (Step.Flag)
                Open(Step, DELETE, FILE_DELETE_ON_CLOSE);
            else
                Open(Step, DELETE).SetDeletePending();
            break;
        case Kind::SetEas:
            Open(Step, FILE_WRITE_EA).SetEas(EncodeEas(Step.Eas));
            break;
        case Kind::SetDescriptor:
            Open(Step, WRITE_DAC).SetDescriptor(DACL_SECURITY_INFORMATION, EncodeGrants(Step.Grants));
            break;
        case Kind::SetAttributes:
            // Windows takes attributes of 0 to mean no change. The added NORMAL bit keeps the
            // value from being 0, so a step with no attributes does clear them.
            Open(Step, FILE_WRITE_ATTRIBUTES).SetBasic({.FileAttributes = Step.Attributes | FILE_ATTRIBUTE_NORMAL});
            break;
        case Kind::SetCompression:
            Open(Step, GENERIC_READ | GENERIC_WRITE).SetCompressed(Step.Flag);
            break;
        case Kind::Move:
            Move(Step);
            break;
        case Kind::Flush:
            OpenData(Step, GENERIC_WRITE).Flush();
            break;
        case Kind::Hold:
            Held.push_back(Open(Step, GENERIC_READ, Step.Flag ? FILE_NO_INTERMEDIATE_BUFFERING : 0));
            break;
        case Kind::Release:
            Held.clear();
            break;
        case Kind::FlushVolume:
            if (Step.Flag)
                Target.Open(u"\\", {.Access = GENERIC_WRITE}).Flush();
            else
                Target.Flush();
            break;
        case Kind::LazyWrite:
            CcRunLazyWriter();
            break;
        case Kind::EmptyCache:
            CcEmptyCache();
            break;
        case Kind::Tick:
            Rig::Advance(CheckpointInterval);
            break;
        case Kind::Remount:
            // Held files are closed first, so that none is open across the dismount. The cache is
            // emptied and the workers are waited for before the volume is used again, so that
            // later reads depend on what reached the disk. The last open makes the volume mount
            // now, and a failure to mount becomes the status of this step, not of the next.
            Held.clear();
            Target.Dismount();
            CcEmptyCache();
            SystemWaitForWorkers();
            Target.Open(u"\\", {.Access = FILE_READ_ATTRIBUTES});
            break;
    }
    return {};
}

File Performer::Open(const Operation& Step, ACCESS_MASK Access, uint32_t Options) const {
    return Target.Open(Place(Step.FullName()), {.Access = Access, .Options = Options});
}

File Performer::OpenData(const Operation& Step, ACCESS_MASK Access) const {
    // A directory is refused here by the open itself. Mapped steps get neither of the two caching
    // options, as their way shows only after the open, in Read and Write.
    return Open(Step, Access,
                FILE_NON_DIRECTORY_FILE | (Step.Way == Way::NonCached ? FILE_NO_INTERMEDIATE_BUFFERING : 0) |
                    (Step.Way == Way::WriteThrough ? FILE_WRITE_THROUGH : 0));
}

std::string Performer::Create(const Operation& Step) const {
    const bool Directory = Step.Kind == Kind::MakeDirectory;
    const std::vector<uint8_t> Eas = EncodeEas(Step.Eas);
    // No grants means that no descriptor is passed. An access list without entries would be
    // another thing: on Windows it lets nobody in.
    const std::vector<uint8_t> Descriptor = Step.Grants.empty() ? std::vector<uint8_t>() : EncodeGrants(Step.Grants);
    const OpenOptions Options{.Access = Directory ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              .Disposition = Step.Disposition,
                              .Options = Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE,
                              .Attributes = Step.Attributes,
                              .AllocationSize = Step.Length,
                              .Eas = Eas,
                              .Descriptor = Descriptor};
    // The answer says what the open did to the file, so that two runs can differ in it even where
    // both succeed.
    return std::to_string(Target.Open(Place(Step.FullName()), Options).Action());
}

std::string Performer::Read(const Operation& Step) const {
    const File Stream = OpenData(Step, GENERIC_READ);
    if (Step.Way != Way::Mapped) return Stream.Read(Step.Offset, static_cast<uint32_t>(Step.Length));
    const auto Mapping = Map(Stream, false, 0);
    // A mapping cannot be read past its end, so the range is cut here: of 1000 bytes, offset 900
    // and length 400 give 100 bytes, and offset 1000 gives an empty answer, not an error.
    if (Step.Offset >= Mapping->Size()) return {};
    std::string Data(Min(Step.Length, Mapping->Size() - Step.Offset), '\0');
    Check(Mapping->Read(Step.Offset, Data.data(), static_cast<uint32_t>(Data.size())), Step.Path);
    return Data;
}

void Performer::Write(const Operation& Step) const {
    const std::string Data = Step.Data();
    File Stream = OpenData(Step, GENERIC_READ | GENERIC_WRITE);
    if (Step.Way != Way::Mapped) return Stream.Write(Step.Offset, Data);
    // A writable mapping larger than the file makes the file grow: offset 3000 and length 2000 ask
    // for 5000 bytes.
    const auto Mapping = Map(Stream, true, Step.Offset + Step.Length);
    // With the flag, the handle is gone before the data is stored, and the mapping alone must keep
    // the file usable. This is why Stream is not const here.
    if (Step.Flag) Stream.Close();
    Check(Mapping->Write(Step.Offset, Data.data(), static_cast<uint32_t>(Data.size())), Step.Path);
}

void Performer::Move(const Operation& Step) const {
    const File Stream = OpenData(Step, GENERIC_READ);
    const File Whole = Target.OpenVolume();
    // Room is sought for whole units, counted from the start of the unit that Offset lies in. If a
    // unit were 16 clusters, offset 30 and length 5 would give 14 + 5 = 19, rounded up to 32. The
    // request itself still names only the clusters of the step.
    const int64_t Moved = AlignUp(Step.Offset % ClustersPerUnit + Step.Length, ClustersPerUnit);
    const MOVE_FILE_DATA Request{Stream.Handle(), Step.Offset, FindFreeRun(Whole, Moved, Step.Seed),
                                 static_cast<uint32_t>(Step.Length)};
    Check(SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &Request, sizeof(Request)), Step.Path);
}

std::string Performer::List(const Operation& Step) const {
    std::string Lines;
    // The pattern matches names that end in Target. Names with a leading '$' are dropped in
    // whichever directory is listed, not just in the top one.
    for (const DirectoryEntry& Entry : Target.List(Place(Step.Path), u'*' + Step.Target))
        if (!Entry.Name.starts_with(u'$')) Lines += ListingLine(Entry.Name, Entry.IsDirectory());
    return Lines;
}

}  // namespace orvane
