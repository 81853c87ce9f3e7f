// Load: eight threads work in the same directories and files, while a ninth lets time pass, writes behind, flushes and
// dismounts. No request may hang or fail without cause, and no update that was acknowledged may be lost. The seed picks
// the volume and each thread's steps, but not how they interleave: a failure may take several runs to come again.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "support/eas.h"
#include "support/fixture.h"
#include "system/runner/harness.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A worker's Index runs from 0 to 7, and number * Threads + Index keeps seeds, board offsets and
// ledger entries of different threads apart.
constexpr uint32_t Threads = 8;
// Short mounts make for many races with a dismount, and long ones wrap the log.
constexpr uint64_t StepsBetweenDismounts[] = {60, 700, 4000};
constexpr uint64_t StepsBetweenChores = 10;
constexpr auto LongestStandstill = 60s;

struct Setting {
    std::string_view Name;
    Geometry Shape;
    // UnderLoad stores this for the setting it picks, the default included, so a run with the
    // small cache does not hand its size on to the next run.
    uint64_t CacheBytes = SYSTEM_SETTINGS().CacheBytes;
};

// The seed modulo 4 picks one of these, and modulo 3 it picks the time between dismounts, so
// twelve consecutive seeds meet every pairing once. A fifth setting would make that fifteen.
const Setting Settings[] = {
    {"4 KB clusters", {128 * MB}},
    {"512-byte clusters", {128 * MB, 512, {.ClusterSize = 512}}},
    {"a small log", {128 * MB, 512, {.LogSize = 4 * SmallestLogSize}}},
    {"a small cache", {128 * MB}, 2 * MB},
};

// A board is a stream cut into slots that are dealt to the threads in turn, so that neighbours share pages.
// Mappings and non-cached transfers are not coherent with each other, so no board sees both.
struct Board {
    std::u16string_view Path;
    bool Mapped = false;
};
constexpr Board Boards[] = {
    {u"\\shared\\plain"}, {u"\\shared\\plain:stream"}, {u"\\shared\\packed"}, {u"\\shared\\mapped", true}};
// Boards are found by position here and in Rearrange, which takes Boards[0] for its extended
// attributes, so a change of their order changes which streams are compressed and given
// attributes.
constexpr std::u16string_view PackedBoard = Boards[2].Path;
// 2560 bytes are whole 512-byte sectors, as a non-cached transfer needs on such a disk, but not a
// whole part of a 4 KB page: the second slot of a board covers 2560 to 5119 and so crosses a page
// boundary.
constexpr uint32_t SlotSize = 5 * 512;
constexpr uint32_t SlotsEach = 16;
constexpr int64_t BoardSize = int64_t{SlotSize} * SlotsEach * Threads;

constexpr std::u16string_view Counter = u"\\shared\\counter";  // one number, which is raised under a range lock
constexpr std::u16string_view Ledger = u"\\shared\\ledger";    // numbers that all threads append
constexpr uint32_t FilesEach = 24;

// An open that was on its way to the old mount is denied, and a rename through a handle of the old mount finds its
// target on the new one.
const std::set<NTSTATUS> LostVolume{STATUS_VOLUME_DISMOUNTED, STATUS_FILE_INVALID, STATUS_ACCESS_DENIED,
                                    STATUS_NOT_SAME_DEVICE};
// Contest alone forgives these, since there any thread may take, rename or delete a name between
// two requests of another. Elsewhere such a status is a complaint unless a dismount explains it.
const std::set<NTSTATUS> LostRace{STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_DELETE_PENDING,
                                  STATUS_OBJECT_NAME_COLLISION, STATUS_DIRECTORY_NOT_EMPTY,   STATUS_CANNOT_DELETE,
                                  STATUS_SHARING_VIOLATION,     STATUS_ACCESS_DENIED};

// What the threads share. Its counts order nothing, so that they hide no race from the sanitizer.
struct Stage {
    Rig Machine;
    // Counts the steps of all threads together, and paces the chores, the dismounts and the end. A
    // thread looks at it before it begins a step, so the final count may pass the goal by up to 7.
    RELAXED<uint64_t> Steps{};
    RELAXED<uint64_t> Epoch{};  // odd while a dismount is under way
    RELAXED<uint32_t> Finished{};
};

std::string Encode(uint64_t Number) { return {reinterpret_cast<const char*>(&Number), sizeof(Number)}; }

// What the threads achieved, to show that the run met what it is meant to.
struct Tally {
    uint64_t Interrupted = 0, OplockBreaks = 0, Notifications = 0, Pended = 0;
    // The counter must end between these two. With 100 raises begun and 97 done, anything from 97
    // to 100 will do, because the three that were cut short may or may not have been stored.
    uint64_t RaisesBegun = 0, RaisesDone = 0;
};

// One thread's share of the load, with its own record of what the volume must hold. Changes are
// marked as doubtful before they are requested and as certain once confirmed, so an exception in
// between leaves the record cautious but true. Step belongs to the worker's thread; Audit is for
// when the threads are done.
class Worker {
public:
    Worker(Stage& Shared, uint32_t Index, uint64_t Seed, Tally& Counts)
        : Shared(Shared), On(Shared.Machine.Volume), Index(Index), Random(Seed * Threads + Index), Counts(Counts) {
        Doing = "nothing";
        // Unwritten slots count as zeros, and this first entry also keeps the list from being
        // empty, which CheckSlot relies on when it looks at the last one.
        for (auto& OfBoard : Slots) OfBoard.fill({std::string(SlotSize, '\0')});
    }

    void Step() {
        // A method that is listed twice is drawn twice as often: slots take 2 of the 14 entries, a
        // burst takes 1.
        static constexpr struct {
            const char* Name;
            void (Worker::*Take)();
        } Kinds[] = {
            {"slots", &Worker::UseSlots},         {"slots", &Worker::UseSlots},
            {"burst", &Worker::WriteBurst},       {"counter", &Worker::RaiseCounter},
            {"ledger", &Worker::Append},          {"own file", &Worker::ChangeOwnFile},
            {"own file", &Worker::ChangeOwnFile}, {"own name", &Worker::MoveOwnFile},
            {"contest", &Worker::Contest},        {"contest", &Worker::Contest},
            {"oplock", &Worker::HoldOplock},      {"watch", &Worker::Watch},
            {"listing", &Worker::ListOwnFiles},   {"upkeep", &Worker::Rearrange},
        };
        const auto& Kind = Kinds[Below(std::size(Kinds))];
        Doing = Kind.Name;
        if (IsTracing()) fmt::print("thread {}: {}\n", Index, Kind.Name);
        // This must be read before the step makes its first request. Read later, it could miss a
        // dismount that had already cut something off, and a permitted error would become a
        // complaint.
        EpochAtStart = Shared.Epoch;
        try {
            (this->*Kind.Take)();
        } catch (const Error& Failure) {
            // Both conditions are needed: a lost-volume status without a dismount is an error, and
            // so is any other status during one.
            if (!MetDismount() || !LostVolume.contains(Failure.Status)) Complain(Failure.what());
            ++Counts.Interrupted;
        }
        // A step that was cut short counts too, so that dismounts in quick succession still bring
        // the run closer to its end.
        ++Shared.Steps;
    }

    // With the volume at rest: all that this thread was told is done is there.
    void Audit(const std::multiset<uint64_t>& Entries) {
        Doing = "audit";
        for (uint32_t Which = 0; Which < std::size(Boards); ++Which) {
            const File Opened = On.Open(Boards[Which].Path);
            for (uint32_t Slot = 0; Slot < SlotsEach; ++Slot) CheckSlot(Opened, Which, Slot);
        }
        for (uint32_t Number = 0; Number < FilesEach; ++Number) CheckOwnFile(Number);
        ListOwnFiles();
        // Entries whose append was cut short are not in Appended and may be present or absent. For
        // the others, a count of 0 is a lost update and a count of 2 a repeated one.
        for (const uint64_t Entry : Appended)
            if (Entries.count(Entry) != 1)
                Complain(fmt::format("entry {} is in the ledger {} times", Entry, Entries.count(Entry)));
    }

    // The worker sets it while the main thread and the watchdog may read it through Doings, hence
    // the relaxed atomic. It must point to text that outlives the step, such as a literal.
    RELAXED<const char*> Doing{};

private:
    // Gives 0 to Limit - 1. Limit must not be zero, and the result is cut to 32 bits, so a limit
    // above 2^32 would not be honoured.
    uint32_t Below(uint64_t Limit) { return static_cast<uint32_t>(Random() % Limit); }
    bool OneIn(uint32_t Count) { return Below(Count) == 0; }
    std::string Bytes(size_t Length) { return OneIn(3) ? Noise(Length, Random()) : Compressible(Length, Random()); }
    // A step that began at epoch 4 has met a dismount once the epoch is 5 or more. One that began
    // at 5 started in the middle of a dismount, and counts as having met it even if the epoch has
    // not moved since.
    bool MetDismount() const { return EpochAtStart % 2 != 0 || EpochAtStart != Shared.Epoch; }

    [[noreturn]] void Complain(std::string_view Problem) const {
        Fail(fmt::format("thread {}, {}{}: {}", Index, static_cast<const char*>(Doing),
                         MetDismount() ? ", across a dismount" : "", Problem));
    }

    // A write that a dismount has cut off is dropped and still succeeds. A read tells whether that may have happened.
    void Confirm(const File& Written) const {
        // If the handle has lost its volume, the read throws before the caller can record its
        // write as certain, so this must come after the write and before EndWrite, Appended or
        // Sure. Offset 0 and a whole slot also suit a non-cached handle.
        if (MetDismount()) Written.Read(0, SlotSize);
    }

    // Callers pass false where offsets or lengths are not whole sectors, as with the counter, the
    // ledger and the own files, or where the stream may be mapped.
    OpenOptions AnyManner(bool MayBypassCache) {
        OpenOptions Manner{.Access = GENERIC_READ | GENERIC_WRITE, .Asynchronous = OneIn(2)};
        if (MayBypassCache && OneIn(3)) SetFlag(Manner.Options, FILE_NO_INTERMEDIATE_BUFFERING);
        if (OneIn(6)) SetFlag(Manner.Options, FILE_WRITE_THROUGH);
        return Manner;
    }

    // ---- Boards

    int64_t OffsetOf(uint32_t Slot) const { return (int64_t{Slot} * Threads + Index) * SlotSize; }

    void CheckSlot(const File& Opened, uint32_t Which, uint32_t Slot) {
        std::string Found = Opened.Read(OffsetOf(Slot), SlotSize);
        // A board that has not grown this far gives fewer bytes or none, and the missing ones
        // count as zeros, as they would if a later write extended the stream past them.
        Found.resize(SlotSize);
        if (Found == Slots[Which][Slot].back()) return;
        // A write that was cut short may have stored some of its bytes, so the slot may be a
        // mixture. If the candidates are all zeros and a block of A, then 512 bytes of A followed
        // by zeros pass, but a byte found in neither at that position does not.
        for (uint32_t At = 0; At < SlotSize; ++At) {
            if (std::ranges::none_of(Slots[Which][Slot], [&](const auto& Each) { return Each[At] == Found[At]; }))
                Complain(fmt::format("{} has {:#x} at {}, byte {} of its slot", ToUtf8(Boards[Which].Path),
                                     static_cast<uint8_t>(Found[At]), OffsetOf(Slot) + At, At));
        }
    }

    // The new content joins the candidates before the request is made, so that it stays there if
    // the request throws. The reference holds until the next BeginWrite or EndWrite on the same
    // slot; other slots have vectors of their own.
    const std::string& BeginWrite(uint32_t Which, uint32_t Slot) {
        return Slots[Which][Slot].emplace_back(Bytes(SlotSize));
    }
    // Call this only when the last write is known to have succeeded: it drops all older
    // candidates, and from then on the slot must match that write exactly.
    void EndWrite(uint32_t Which, uint32_t Slot) {
        std::vector<std::string>& Possible = Slots[Which][Slot];
        Possible.erase(Possible.begin(), Possible.end() - 1);
    }

    // A mapping is not held up by a dismount, so what is stored across one stays in doubt.
    void WriteMapped(const File& Opened, uint32_t Which, uint32_t Slot) {
        std::unique_ptr<USER_MAPPING> Mapping;
        Check(USER_MAPPING::Create(Opened.Handle(), true, 0, &Mapping), u"mapping");
        Check(Mapping->Write(OffsetOf(Slot), BeginWrite(Which, Slot).data(), SlotSize), u"a mapped write");
        // After a dismount the old content and the new both stay allowed, until a later write to
        // the slot is confirmed.
        if (!MetDismount()) EndWrite(Which, Slot);
    }

    void UseSlots() {
        const uint32_t Which = Below(std::size(Boards));
        const File Opened = On.Open(Boards[Which].Path, AnyManner(!Boards[Which].Mapped));
        for (uint32_t Left = 1 + Below(6); Left != 0; --Left) {
            const uint32_t Slot = Below(SlotsEach);
            CheckSlot(Opened, Which, Slot);
            if (Boards[Which].Mapped && OneIn(2)) {
                WriteMapped(Opened, Which, Slot);
            } else {
                Opened.Write(OffsetOf(Slot), BeginWrite(Which, Slot));
                // Write, Confirm, EndWrite is the order that counts. With EndWrite before Confirm,
                // a write that the dismount dropped would be taken as stored, and the old bytes
                // would later be reported as wrong.
                Confirm(Opened);
                EndWrite(Which, Slot);
            }
        }
        if (OneIn(8)) Opened.Flush();
    }

    // Several writes in flight at once.
    void WriteBurst() {
        const uint32_t Which = Below(std::size(Boards)), First = Below(SlotsEach);
        OpenOptions Manner = AnyManner(!Boards[Which].Mapped);
        Manner.Asynchronous = true;
        const File Opened = On.Open(Boards[Which].Path, Manner);
        std::array<PendingCall, 4> Calls;
        for (uint32_t Count = 0; Count < Calls.size(); ++Count) {
            // The slots of one burst are distinct, as 4 is less than 16: from First = 14 they are
            // 14, 15, 0 and 1. So no BeginWrite moves bytes that an earlier request is still
            // reading.
            const uint32_t Slot = (First + Count) % SlotsEach;
            const char* const Data = BeginWrite(Which, Slot).data();
            if (SysWriteFile(Opened.Handle(), Calls[Count], Data, SlotSize, OffsetOf(Slot)) == STATUS_PENDING)
                ++Counts.Pended;
        }
        // All four must be over before Confirm or Check can throw, since the requests use Calls on
        // this stack and bytes in Slots. The statuses are looked at only in the next loop.
        for (PendingCall& Call : Calls) Call.Wait();
        Confirm(Opened);
        for (uint32_t Count = 0; Count < Calls.size(); ++Count) {
            Check(Calls[Count].Wait(), Boards[Which].Path);
            EndWrite(Which, (First + Count) % SlotsEach);
        }
    }

    // Changes where and how a board is stored, but not what it holds.
    void Rearrange() {
        // A quarter of the calls change the compression and a quarter the extended attributes (a
        // third of the remaining three quarters). The other half try a move.
        if (OneIn(4)) return On.Open(PackedBoard).SetCompressed(!OneIn(3));
        if (OneIn(3))
            return On.Open(Boards[0].Path).SetEas(PackEas({{"NOTE", Bytes(1 + Below(OneIn(4) ? 3000 : 100))}}));
        const File Opened = On.Open(Boards[Below(std::size(Boards))].Path);
        constexpr int64_t Clusters = 16;
        // Leaves room for 16 clusters after the target, so that the range ends within the volume.
        const int64_t Target = Below(On.Space().TotalAllocationUnits - Clusters);
        const MOVE_FILE_DATA Move{Opened.Handle(), Below(4) * Clusters, Target, Clusters};
        // The request goes to a handle of the volume, while the stream to be moved is named by the
        // handle inside Move.
        const NTSTATUS Status = SysFsControlFile(On.OpenVolume().Handle(), {}, FSCTL_MOVE_FILE, &Move, sizeof(Move));
        // The target may be taken or kept for the MFT, and another thread may be rewriting the stream.
        if (Status != STATUS_ALREADY_COMMITTED && Status != STATUS_INVALID_PARAMETER && Status != STATUS_UNSUCCESSFUL)
            Check(Status, u"a move");
    }

    // ---- The counter and the ledger

    void RaiseCounter() {
        const File Opened = On.Open(Counter, AnyManner(false));
        // The lock is exclusive and waits its turn. It makes the read and the write below one
        // update; without it two threads could read the same number and one raise would vanish.
        Check(SysLockFile(Opened.Handle(), {}, 0, sizeof(uint64_t), 0, false, true), Counter);
        const std::string Old = Opened.Read(0, sizeof(uint64_t));
        // Counted before the write, while RaisesDone is counted after Confirm, so that a raise in
        // doubt widens the range that the audit accepts.
        ++Counts.RaisesBegun;
        Opened.Write(0, Encode(ReadUnaligned<uint64_t>(Old.data()) + 1));
        Confirm(Opened);
        ++Counts.RaisesDone;
        // In the other half of the cases the close has to release the lock, or the next thread
        // would wait for ever.
        if (OneIn(2)) Check(SysUnlockFile(Opened.Handle(), 0, sizeof(uint64_t), 0), Counter);
    }

    void Append() {
        const File Opened = On.Open(Ledger, AnyManner(false));
        for (uint32_t Left = 1 + Below(8); Left != 0; --Left) {
            // Thread 3 makes 11, 19, 27 and so on, so no two threads make the same number.
            // EntriesMade rises even if the append then fails, so a number in doubt is not used
            // again.
            const uint64_t Entry = ++EntriesMade * Threads + Index;
            Opened.Append(Encode(Entry));
            Confirm(Opened);
            Appended.push_back(Entry);
        }
    }

    // ---- Files that one thread alone changes, in a directory that all do

    // Unsure from the start of a change to its end, and so for good if a dismount cuts it short.
    struct OwnFile {
        bool Sure = true;
        // No value means that the file must not exist; an empty string means that it exists and is
        // empty.
        std::optional<std::string> Data;
    };

    std::u16string OwnName(uint32_t Number) const {
        return Numbered(u"a file with a long name, ", Number, Numbered(u" of thread ", Index));
    }
    std::u16string OwnPath(uint32_t Number) const { return u"\\own\\" + OwnName(Number); }

    void CheckOwnFile(uint32_t Number) {
        const OwnFile& Mine = Files[Number];
        if (!Mine.Sure) return;
        const std::u16string Path = OwnPath(Number);
        if (!Mine.Data) {
            if (On.Exists(Path)) Complain(ToUtf8(Path) + " is back");
        } else if (const std::string Found = On.ReadFile(Path); Found != *Mine.Data) {
            // The position is that of the first difference, or the end of the shorter text if one
            // begins with the other: 5 correct bytes of 8 are said to differ from 5 on.
            Complain(fmt::format("{} has {} bytes of {}, and differs from {} on", ToUtf8(Path), Found.size(),
                                 Mine.Data->size(), std::ranges::mismatch(Found, *Mine.Data).in1 - Found.begin()));
        }
    }

    void ChangeOwnFile() {
        const uint32_t Number = Below(FilesEach);
        CheckOwnFile(Number);
        OwnFile& Mine = Files[Number];
        // The exchange comes first so that it runs whatever the other conditions say: the file is
        // unsure from here until the last line. A file that was unsure already has unknown
        // contents and must be started afresh.
        const bool Afresh = !std::exchange(Mine.Sure, false) || !Mine.Data || OneIn(5);
        OpenOptions Manner = AnyManner(false);
        if (Afresh) {
            // Both create a missing file and empty an existing one, so the contents are known
            // whatever an interrupted step has left.
            Manner.Disposition = OneIn(2) ? FILE_SUPERSEDE : FILE_OVERWRITE_IF;
            Mine.Data = "";
        }
        const File Opened = On.Open(OwnPath(Number), Manner);
        std::string& Data = *Mine.Data;
        const uint32_t Scale = OneIn(4) ? 150 * KB : 2 * KB;
        const std::string Piece = Bytes(1 + Below(Scale));
        const size_t Offset = Below(Scale);
        Opened.Write(static_cast<int64_t>(Offset), Piece);
        // A write past the end leaves a gap that reads as zeros, and resize fills the model
        // likewise. With 100 bytes, a piece of 200 at 1500 makes 1700, of which 100 to 1499 are
        // zero.
        Data.resize(Max(Data.size(), Offset + Piece.size()));
        Data.replace(Offset, Piece.size(), Piece);
        if (OneIn(4)) {
            Data.resize(Below(Scale));
            Opened.SetSize(std::ssize(Data));
        }
        if (OneIn(8)) Opened.SetCompressed(OneIn(2));
        Confirm(Opened);
        Mine.Sure = true;
    }

    void MoveOwnFile() {
        const uint32_t From = Below(FilesEach), To = Below(FilesEach);
        if (!Files[From].Sure || !Files[From].Data) return;
        // Both names are in doubt before the request, as a rename that is cut short may have
        // replaced the target or not.
        Files[From].Sure = Files[To].Sure = false;
        if (From == To || OneIn(3)) {
            On.Remove(OwnPath(From));
        } else {
            On.Open(OwnPath(From)).Rename(OwnPath(To), true);
            Files[To] = {true, Files[From].Data};
        }
        // A file goes when its handle closes, and a close reports nothing.
        Files[From] = {.Sure = !MetDismount()};
    }

    // However the others change the index meanwhile, each of this thread's names comes once.
    void ListOwnFiles() {
        // A multiset, so that a name listed twice shows as such. Names of other threads and the
        // signal files of Watch are in the listing too, and are not looked at.
        std::multiset<std::u16string> Names;
        for (const DirectoryEntry& Entry : On.List(u"\\own")) Names.insert(Entry.Name);
        for (uint32_t Number = 0; Number < FilesEach; ++Number) {
            const size_t Times = Names.count(OwnName(Number));
            if (Files[Number].Sure && Times != (Files[Number].Data ? 1 : 0))
                Complain(fmt::format("{} is listed {} times", ToUtf8(OwnName(Number)), Times));
        }
    }

    // ---- Names that all threads fight over

    void Contest() {
        // Two directories, each with an inner one, and three names in each make just 12 paths for
        // eight threads. Each call draws anew, so a rename may get two different paths or the same
        // one twice.
        const auto Directory = [&] { return Numbered(u"\\contested ", Below(2), OneIn(2) ? u"" : u"\\inner"); };
        const auto Path = [&] { return Directory() + Numbered(u"\\a long name ", Below(3)); };
        const auto Write = [&] {
            On.Open(Path() + (OneIn(4) ? u":stream" : u""), {.Disposition = OneIn(2) ? FILE_OPEN_IF : FILE_SUPERSEDE,
                                                             .Options = OneIn(4) ? FILE_DELETE_ON_CLOSE : 0})
                .Write(Below(8 * KB), Bytes(1 + Below(20 * KB)));
        };
        const std::function<void()> Moves[] = {
            Write,
            Write,
            [&] { On.CreateDirectory(Directory()); },
            [&] { On.Remove(OneIn(3) ? Directory() : Path()); },
            [&] { On.Open(Directory()).Rename(Directory()); },
            [&] { On.Open(Path()).Rename(Path(), true); },
            [&] { On.Open(Path()).Link(Path(), true); },
            [&] { On.Open(Path()).SetSize(Below(40 * KB)); },
            [&] { On.ReadFile(Path()); },
            [&] { On.List(Directory()); },
        };
        for (uint32_t Left = 4; Left != 0; --Left) {
            const uint32_t Move = Below(std::size(Moves));
            const NTSTATUS Status = StatusOf(Moves[Move]);
            // STATUS_VOLUME_DISMOUNTED is not in LostRace and so goes to Check like any real
            // error; whether it is excused depends on the epoch, in Step.
            if (!LostRace.contains(Status)) Check(Status, Numbered(u"move ", Move));
        }
    }

    // ---- Oplocks and notifications

    // The owner waits for nothing that could be waiting for it.
    void HoldOplock() {
        static constexpr uint32_t Levels[] = {FSCTL_REQUEST_BATCH_OPLOCK, FSCTL_REQUEST_OPLOCK_LEVEL_1,
                                              FSCTL_REQUEST_OPLOCK_LEVEL_2};
        const uint32_t Level = Levels[Below(std::size(Levels))];
        PendingCall Grant, Answer;
        File Owner = On.Open(OneIn(2) ? Ledger : Boards[Below(std::size(Boards))].Path, {.Asynchronous = true});
        if (SysFsControlFile(Owner.Handle(), Grant, Level) != STATUS_PENDING) {
            // A refusal is normal here, as others have the same streams open.
            if (Grant.Wait() != STATUS_OPLOCK_NOT_GRANTED) Check(Grant.Wait(), u"an oplock");
            return;
        }
        // Waits about a millisecond for somebody to break the oplock, and then goes on without, so
        // that an owner whom nobody disturbs does not hold up its thread.
        for (uint32_t Naps = 0; Naps < 10 && !Grant.IsDone(); ++Naps) std::this_thread::sleep_for(100us);
        const bool Broken = Grant.IsDone() && Grant.Wait() == STATUS_SUCCESS;
        // A break from level 2 needs no answer. For the others, half of the breaks are left to the
        // close, which must also let the waiting opener go on.
        const bool Answers = Broken && Level != FSCTL_REQUEST_OPLOCK_LEVEL_2 && OneIn(2);
        if (Broken) ++Counts.OplockBreaks;
        if (Answers) SysFsControlFile(Owner.Handle(), Answer, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE);
        if (OneIn(4)) SysCancelIoFile(Owner.Handle());
        // The close comes before the waits because it ends a request that is still pending; with
        // the handle open, an oplock that nobody breaks would keep Grant waiting for ever. The
        // waits in turn keep Grant and Answer alive until the requests are done with them.
        Owner.Close();
        Grant.Wait();
        if (Answers) Answer.Wait();
    }

    void Watch() {
        PendingCall Call;
        alignas(FILE_NOTIFY_INFORMATION) uint8_t Changes[512];
        const bool Tree = OneIn(2);
        File Watched = On.Open(Tree ? u"\\" : u"\\own", {.Access = GENERIC_READ, .Asynchronous = true});
        SysNotifyChangeDirectoryFile(Watched.Handle(), Call, Changes, sizeof(Changes), FILE_NOTIFY_VALID_MASK, Tree);
        // Declared last, so it runs first on every way out, exceptions included: the close
        // completes the request, and the wait ends its use of Changes and Call before they go out
        // of scope.
        const ScopeExit Finish([&] {
            Watched.Close();
            Call.Wait();
        });
        // The file is created and, as the temporary handle closes, deleted again. Both happen
        // below \own, which either form of the watch covers.
        On.Open(Numbered(u"\\own\\signal ", Index), {.Disposition = FILE_SUPERSEDE, .Options = FILE_DELETE_ON_CLOSE});
        // A change that is never reported shows as a standstill.
        while (!Call.IsDone() && !MetDismount()) std::this_thread::sleep_for(100us);
        if (!Call.IsDone()) return;
        Check(Call.Wait(), u"a watch");
        ++Counts.Notifications;
    }

    Stage& Shared;
    const Volume& On;
    const uint32_t Index;
    std::mt19937_64 Random;
    Tally& Counts;
    uint64_t EpochAtStart = 0;

    // What each slot may hold: the last write that succeeded, and any that were cut short since.
    std::array<std::vector<std::string>, SlotsEach> Slots[std::size(Boards)];
    OwnFile Files[FilesEach];
    uint64_t EntriesMade = 0;
    std::vector<uint64_t> Appended;
};

class Run {
public:
    Run(uint64_t Seed, const Setting& Chosen) : Random(Seed) {
        Machine.Insert(BlankDisk(Chosen.Shape));
        for (const auto* Directory : {u"\\shared", u"\\own"}) Machine.Volume.CreateDirectory(Directory);
        // A mapping cannot make a stream longer, so the mapped board has its full 320 KB from the
        // start. The others begin empty and grow as slots are written.
        for (const Board& Each : Boards) Machine.Volume.Create(Each.Path).SetSize(Each.Mapped ? BoardSize : 0);
        Machine.Volume.Open(PackedBoard).SetCompressed();
        Machine.Volume.WriteFile(Counter, Encode(0));
        Machine.Volume.Create(Ledger);
        for (uint32_t Index = 0; Index < Threads; ++Index) Workers.emplace_back(Shared, Index, Seed, Counts[Index]);
    }

    void Work(uint64_t Steps, uint64_t StepsPerMount) {
        CcHoldLazyWriter(false);
        std::vector<std::jthread> Running;
        for (Worker& Each : Workers) {
            Running.emplace_back([&] {
                while (Shared.Steps < Steps) Each.Step();
                ++Shared.Finished;
            });
        }
        // Chores and dismounts go on until the last thread has finished, not just until the steps
        // are done, since the remaining requests may meet them as well.
        for (uint64_t NextChore = 0, NextDismount = StepsPerMount; Shared.Finished != Threads;) {
            std::this_thread::sleep_for(200us);
            if (Shared.Steps < NextChore) continue;
            try {
                if (Shared.Steps >= NextDismount) {
                    Dismount();
                    // Counted from the steps after the dismount, so that the steps taken meanwhile
                    // do not shorten the next mount.
                    NextDismount = Shared.Steps + StepsPerMount;
                }
                DoChore();
            } catch (const Error& Failure) {
                Fail(fmt::format("a chore: {}", Failure.what()));
            }
            NextChore = Shared.Steps + StepsBetweenChores;
        }
        CcHoldLazyWriter(true);
    }

    void Finish() {
        // The records are compared both before and after Judge, so that a loss which shows only
        // once Judge has run is found too.
        Audit();
        RequireNone(Machine.Judge(), "at the end");
        Audit();
        RequireNone(Machine.Judge(), "after reading it all again");
        RequireNone(Machine.Leaks(), "at the end");
        fmt::print("{} dismounts cut {} steps short; {} oplock breaks, {} notifications, {} writes left pending\n",
                   Shared.Epoch / 2, Total(&Tally::Interrupted), Total(&Tally::OplockBreaks),
                   Total(&Tally::Notifications), Total(&Tally::Pended));
    }

    void WatchForStandstill(std::stop_token Stop) {
        auto Since = std::chrono::steady_clock::now();
        for (uint64_t Seen = 0; !Stop.stop_requested(); std::this_thread::sleep_for(20ms)) {
            const auto Now = std::chrono::steady_clock::now();
            // Any change in the count restarts the clock. Steps no longer rise once Work is over,
            // while the watchdog stays until the end of UnderLoad, so Finish has to be done within
            // LongestStandstill of the last change seen.
            if (const uint64_t Steps = Shared.Steps; std::exchange(Seen, Steps) != Steps) Since = Now;
            if (Now - Since < LongestStandstill) continue;
            Fail(fmt::format("a standstill after {} steps:{}", Seen, Doings()));
        }
    }

private:
    // The clock drives the checkpoints and the lazy writer's own passes.
    void DoChore() {
        // Of 16 chores, about 14 advance the clock by a second, one flushes and one runs the lazy
        // writer at once.
        switch (Random() % 16) {
            case 0:
                Machine.Volume.Flush();
                break;
            case 1:
                CcRunLazyWriter();
                break;
            default:
                SystemAdvanceClock(TICKS_PER_SECOND);
        }
        for (const DIAGNOSTIC& Failed : Machine.Take(DIAGNOSTIC_KIND::Assertion))
            Fail(fmt::format("assertion {}; the threads were at{}", Failed.Text, Doings()));
        for (const DIAGNOSTIC& Report : Machine.Take(DIAGNOSTIC_KIND::HardError))
            Fail(fmt::format("{} reported on {} near step {}, after {} dismounts; the threads were at{}",
                             StatusName(Report.Status), ToUtf8(Report.Name), Shared.Steps.Load(), Shared.Epoch / 2,
                             Doings()));
    }

    // What each thread is about, for a failure that no one request owns.
    std::string Doings() const {
        std::string Text;
        for (const Worker& Each : Workers) Text += fmt::format(" [{}]", static_cast<const char*>(Each.Doing));
        return Text;
    }

    // The workers do not pause: whichever next opens a file mounts the volume again.
    void Dismount() {
        // Raised before and after, so that a step which fails while the dismount is still going on
        // sees a changed or odd epoch. Raised only afterwards, it would leave that step without
        // its excuse.
        ++Shared.Epoch;
        if (IsTracing()) fmt::print("dismount\n");
        Machine.Volume.OpenVolume().Control(FSCTL_DISMOUNT_VOLUME);
        ++Shared.Epoch;
    }

    // The fields are plain numbers that the workers change without a lock, so this may be called
    // only after Work has returned and thereby joined the threads.
    uint64_t Total(uint64_t Tally::*Field) const {
        uint64_t Sum = 0;
        for (const Tally& Each : Counts) Sum += Each.*Field;
        return Sum;
    }

    void Audit() {
        const std::string Appended = Machine.Volume.ReadFile(Ledger);
        std::multiset<uint64_t> Entries;
        for (size_t At = 0; At + sizeof(uint64_t) <= Appended.size(); At += sizeof(uint64_t))
            Entries.insert(ReadUnaligned<uint64_t>(&Appended[At]));
        for (Worker& Each : Workers) Each.Audit(Entries);

        const auto Count = ReadUnaligned<uint64_t>(Machine.Volume.ReadFile(Counter).data());
        // A lower number means that a confirmed raise was lost, a higher one that a raise was
        // applied twice or the number was damaged.
        if (Count < Total(&Tally::RaisesDone) || Count > Total(&Tally::RaisesBegun))
            Fail(fmt::format("the counter stands at {} after {} raises", Count, Total(&Tally::RaisesDone)));
    }

    // The order of the members matters: the workers hold references to Shared and Counts, so both
    // are built before them and destroyed after them.
    Stage Shared;
    Rig& Machine = Shared.Machine;
    std::mt19937_64 Random;
    Tally Counts[Threads];
    std::deque<Worker> Workers;
};

void UnderLoad(uint64_t Seed, uint64_t Size) {
    const Setting& Chosen = Settings[Seed % std::size(Settings)];
    SystemSettings().CacheBytes = Chosen.CacheBytes;
    fmt::print("{} steps in {} threads on {}\n", Size, Threads, Chosen.Name);

    Run One(Seed, Chosen);
    // Declared after One, so that it is stopped and joined before the Run it watches is destroyed.
    const std::jthread Watchdog([&](std::stop_token Stop) { One.WatchForStandstill(Stop); });
    One.Work(Size, StepsBetweenDismounts[Seed % std::size(StepsBetweenDismounts)]);
    One.Finish();
}

const Registration Registered({"load",
                               "Eight threads that take as many steps as the size, amid dismounts",
                               UnderLoad,
                               {{.Seeds = 24, .Size = 30'000},
                                {.Seeds = 8, .Size = 10'000, .Under = Sanitizer::Thread}}});

}  // namespace
}  // namespace orvane
