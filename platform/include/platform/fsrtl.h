// The file system runtime: run maps, oplocks, byte-range locks, change notification, the tunnel
// cache and name matching. Every record here may be embedded in zeroed memory and has no
// constructor; what it holds besides comes from tagged pool, and "raises" below means
// STATUS_INSUFFICIENT_RESOURCES unless it says otherwise.
#pragma once

#include <array>
#include <cstdint>

#include "platform/io.h"

struct SECURITY_SUBJECT_CONTEXT;

// ---- Large MCBs ----
//
// A map from virtual to logical block numbers, as a sequence of runs that starts at VBN 0. Holes
// are runs with LBN -1 and count in run indexes; the last run is never a hole; neighbours that
// continue each other are one run. The record may be moved bytewise. It has no lock: the owner
// keeps a change apart from every other call. A routine that raises has changed nothing.

constexpr int64_t LARGE_MCB_HOLE = -1;

struct LARGE_MCB_RUN {
    int64_t NextVbn;  // the first VBN after the run
    int64_t Lbn;      // of the run's first VBN
};

struct LARGE_MCB {
    static constexpr uint32_t INLINE_RUNS = 2;

    uint32_t RunCount;
    uint32_t PoolCapacity;
    POOL_TYPE PoolType;
    LARGE_MCB_RUN* PoolRuns;  // null while the runs fit inline
    LARGE_MCB_RUN InlineRuns[INLINE_RUNS];
};

// Allocates nothing. Uninitialising leaves an empty map, and is harmless on a zeroed one.
void FsRtlInitializeLargeMcb(LARGE_MCB* Mcb, POOL_TYPE PoolType);
void FsRtlUninitializeLargeMcb(LARGE_MCB* Mcb);

// False, with nothing changed, when part of the range is mapped elsewhere or the numbers are
// negative or overflow. An overlap that agrees with the map is accepted. Raises.
bool FsRtlAddLargeMcbEntry(LARGE_MCB* Mcb, int64_t Vbn, int64_t Lbn, int64_t SectorCount);

// Makes the range a hole. Raises, unless the range reaches the end of the map.
void FsRtlRemoveLargeMcbEntry(LARGE_MCB* Mcb, int64_t Vbn, int64_t SectorCount);

// Inserts a hole of Amount blocks at Vbn, moving what follows up. False for numbers that are
// negative or overflow. Raises.
bool FsRtlSplitLargeMcb(LARGE_MCB* Mcb, int64_t Vbn, int64_t Amount);

// Forget everything from Vbn on, or all but the first RunCount runs. Neither raises.
void FsRtlTruncateLargeMcb(LARGE_MCB* Mcb, int64_t Vbn);
void FsRtlTruncateLargeMcbRuns(LARGE_MCB* Mcb, uint32_t RunCount);

// False beyond the last run. Every output is optional.
bool FsRtlLookupLargeMcbEntry(const LARGE_MCB* Mcb, int64_t Vbn, int64_t* Lbn, int64_t* SectorCountFromLbn = nullptr,
                              int64_t* StartingLbn = nullptr, int64_t* SectorCountFromStartingLbn = nullptr,
                              uint32_t* Index = nullptr);

// The last mapped block; false for an empty map. The outputs are optional.
bool FsRtlLookupLastLargeMcbEntry(const LARGE_MCB* Mcb, int64_t* Vbn, int64_t* Lbn);

// The run or hole with this index; false past the last. The outputs are optional.
bool FsRtlGetNextLargeMcbEntry(const LARGE_MCB* Mcb, uint32_t RunIndex, int64_t* Vbn, int64_t* Lbn,
                               int64_t* SectorCount);

inline uint32_t FsRtlNumberOfRunsInLargeMcb(const LARGE_MCB* Mcb) { return Mcb->RunCount; }

// ---- Oplocks ----

enum class OPLOCK_KIND : uint8_t;
enum class OPLOCK_PHASE : uint8_t;

// The package's own lock guards all but Summary.
struct OPLOCK {
    RELAXED<uint8_t> Summary;  // what the rest amounts to, for those who take no lock
    OPLOCK_KIND Kind;
    OPLOCK_PHASE Phase;  // of an exclusive kind
    FILE_OBJECT* Owner;  // likewise
    IRP_LIST Grants;     // one pending IRP for each holder, completed to announce a break
    IRP_LIST Waiters;    // the requests that wait for the break to end
};

// Called when the break that an IRP waited for is over (IoStatus.Status is STATUS_SUCCESS) or the
// IRP was cancelled. It owns the IRP, and may run in any thread, even before FsRtlCheckOplock
// returns.
using OPLOCK_WAIT_COMPLETE_ROUTINE = void (*)(void* Context, IRP* Irp);

// Called in the caller's thread, with no lock of the package held, before the IRP is kept. If it
// raises, the IRP is still the caller's.
using OPLOCK_PREPOST_ROUTINE = void (*)(void* Context, IRP* Irp);

void FsRtlInitializeOplock(OPLOCK* Oplock);
void FsRtlUninitializeOplock(OPLOCK* Oplock);

// Serves an oplock control code, and owns the IRP whatever it returns. It does not raise.
// OpenCount is the stream's handle count, or for level 2 whether it has byte-range locks. A create
// IRP reserves a filter oplock for its file object and is never completed here; the call then
// returns STATUS_SUCCESS or STATUS_OPLOCK_NOT_GRANTED.
NTSTATUS FsRtlOplockFsctrl(OPLOCK* Oplock, IRP* Irp, uint32_t OpenCount);

// Breaks whatever oplock stands in the way of the IRP. STATUS_SUCCESS: go on.
// STATUS_OPLOCK_BREAK_IN_PROGRESS: go on too (a create that asked not to wait). STATUS_PENDING: the
// IRP, marked pending, and the context now belong to CompletionRoutine. Without that routine the
// call blocks until the break is over, and returns STATUS_SUCCESS or STATUS_CANCELLED with the IRP
// still the caller's. A cleanup IRP drops its handle's oplock, and never waits or raises.
NTSTATUS FsRtlCheckOplock(OPLOCK* Oplock, IRP* Irp, void* Context, OPLOCK_WAIT_COMPLETE_ROUTINE CompletionRoutine,
                          OPLOCK_PREPOST_ROUTINE PostIrpRoutine);

// Neither takes a lock. A filter oplock counts as a batch oplock, as does one that is breaking.
bool FsRtlOplockIsFastIoPossible(const OPLOCK* Oplock);
bool FsRtlCurrentBatchOplock(const OPLOCK* Oplock);

// ---- Byte-range locks ----
//
// A lock belongs to a file object, a process and a key. Offsets and lengths are taken as unsigned.
// No routine here raises.

struct FILE_LOCK {
    RELAXED<bool> FastIoIsQuestionable;  // some lock is held
    FAST_MUTEX Mutex;                    // guards the rest
    struct BYTE_RANGE_LOCK* Granted;     // in order of offset
    uint32_t GrantedCount;
    uint32_t Capacity;
    IRP_LIST Waiters;
};

void FsRtlInitializeFileLock(FILE_LOCK* FileLock);
void FsRtlUninitializeFileLock(FILE_LOCK* FileLock);

// Performs a lock-control IRP, and completes it or keeps it pending.
NTSTATUS FsRtlProcessFileLock(FILE_LOCK* FileLock, IRP* Irp);

// True when IoStatus holds the outcome. False, with nothing done, when the lock must be waited for.
bool FsRtlPrivateLock(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length,
                      KPROCESS* ProcessId, uint32_t Key, bool FailImmediately, bool ExclusiveLock,
                      IO_STATUS_BLOCK* IoStatus);

// These grant and complete the waiters that can now go on; STATUS_RANGE_NOT_LOCKED when they found
// no lock. The last two also fail the owner's own waiting requests with that status.
NTSTATUS FsRtlFastUnlockSingle(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, int64_t FileOffset, int64_t Length,
                               KPROCESS* ProcessId, uint32_t Key);
NTSTATUS FsRtlFastUnlockAll(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, KPROCESS* ProcessId);
NTSTATUS FsRtlFastUnlockAllByKey(FILE_LOCK* FileLock, FILE_OBJECT* FileObject, KPROCESS* ProcessId, uint32_t Key);

// Whether the locks let a transfer pass. A write at offset -1 is one at the end of the file.
bool FsRtlCheckLockForReadAccess(FILE_LOCK* FileLock, IRP* Irp);
bool FsRtlCheckLockForWriteAccess(FILE_LOCK* FileLock, IRP* Irp);
bool FsRtlFastCheckLockForRead(FILE_LOCK* FileLock, int64_t StartingByte, int64_t Length, uint32_t Key,
                               FILE_OBJECT* FileObject, KPROCESS* ProcessId);
bool FsRtlFastCheckLockForWrite(FILE_LOCK* FileLock, int64_t StartingByte, int64_t Length, uint32_t Key,
                                FILE_OBJECT* FileObject, KPROCESS* ProcessId);

inline bool FsRtlAreThereCurrentFileLocks(const FILE_LOCK* FileLock) { return FileLock->FastIoIsQuestionable; }

// ---- Change notification ----
//
// A volume has one NOTIFY_SYNC* and one NOTIFY_LIST, which it initialises.

struct NOTIFY_SYNC;
using NOTIFY_LIST = LIST<struct NOTIFY_WATCH, LINK_AT<0>>;

// Whether the watcher may learn of a change below the watched directory. Called during a report.
using NOTIFY_TRAVERSE_ROUTINE = bool (*)(void* NotifyContext, void* TargetContext,
                                         SECURITY_SUBJECT_CONTEXT* SubjectContext);

// Initialising raises. Uninitialising clears the pointer and accepts a null one.
void FsRtlNotifyInitializeSync(NOTIFY_SYNC** NotifySync);
void FsRtlNotifyUninitializeSync(NOTIFY_SYNC** NotifySync);

// Starts or continues the watch of FsContext (the handle's own record); the first call fixes its
// filter, depth and buffer size. Unless it raises, it takes the IRP, which it marks pending, and
// the subject context, a captured one in pool. FullDirectoryName is read at each report until
// FsRtlNotifyCleanup: change it only while no report can run, or between the two calls below.
// With no IRP it says that a directory is being deleted, and FsContext is the FsContext of that
// directory's file objects; this form never raises.
void FsRtlNotifyFullChangeDirectory(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, void* FsContext,
                                    const UNICODE_STRING* FullDirectoryName, bool WatchTree, bool IgnoreBuffer,
                                    uint32_t CompletionFilter, IRP* NotifyIrp, NOTIFY_TRAVERSE_ROUTINE TraverseCallback,
                                    SECURITY_SUBJECT_CONTEXT* SubjectContext);

// Hold off reports while a watched directory's name is replaced. They nest.
void FsRtlNotifyAcquireSync(NOTIFY_SYNC* NotifySync);
void FsRtlNotifyReleaseSync(NOTIFY_SYNC* NotifySync);

// Tells the watchers of a change. TargetNameOffset is the byte offset of the last component in
// FullTargetName; what precedes it names the parent, unless NormalizedParentName is given. Raises
// only what the traverse callback raises.
void FsRtlNotifyFullReportChange(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, const UNICODE_STRING& FullTargetName,
                                 uint16_t TargetNameOffset, const UNICODE_STRING* StreamName,
                                 const UNICODE_STRING* NormalizedParentName, uint32_t FilterMatch, uint32_t Action,
                                 void* TargetContext);

// Ends the watch of FsContext, completing its IRPs with STATUS_NOTIFY_CLEANUP.
void FsRtlNotifyCleanup(NOTIFY_SYNC* NotifySync, NOTIFY_LIST* NotifyList, void* FsContext);

// ---- Tunnel cache ----
//
// Remembers for a short while the names and some data of what left a directory, so that a file
// that takes the name can inherit them. Names are compared without case.

constexpr int64_t TUNNEL_MAXIMUM_AGE = 15 * TICKS_PER_SECOND;
constexpr uint32_t TUNNEL_MAXIMUM_ENTRIES = 1024;

struct TUNNEL {
    FAST_MUTEX Mutex;
    struct TUNNEL_TABLE* Table;  // null until the first entry
};

void FsRtlInitializeTunnelCache(TUNNEL* Cache);
void FsRtlDeleteTunnelCache(TUNNEL* Cache);

// Replaces any entry with the same directory and key name. Without pool it keeps nothing.
void FsRtlAddToTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey, const UNICODE_STRING& ShortName,
                           const UNICODE_STRING& LongName, bool KeyByShortName, uint32_t DataLength, const void* Data);

// ShortName needs room for 12 characters. When LongName's buffer is too small it is replaced (not
// freed) by one from pool, which the caller frees; that can raise. DataLength gives the room in
// Data and receives the length.
bool FsRtlFindInTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey, const UNICODE_STRING& Name, UNICODE_STRING* ShortName,
                            UNICODE_STRING* LongName, uint32_t* DataLength, void* Data);

void FsRtlDeleteKeyFromTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey);

// ---- Names ----

constexpr uint8_t FSRTL_FAT_LEGAL = 0x01;
constexpr uint8_t FSRTL_NTFS_LEGAL = 0x04;
constexpr uint8_t FSRTL_WILD_CHARACTER = 0x08;
constexpr uint8_t FSRTL_STREAM_LEGAL = 0x20;  // legal after a colon, whether or not before it

// The bits above, for each character below 0x80.
extern const std::array<uint8_t, 0x80> FsRtlLegalAnsiCharacterArray;

constexpr char16_t DOS_STAR = u'<';  // any characters, but not the name's last dot
constexpr char16_t DOS_QM = u'>';    // one character, or none at a dot or the end
constexpr char16_t DOS_DOT = u'"';   // a dot, or nothing at the end

inline bool FsRtlIsUnicodeCharacterWild(char16_t Character) {
    return Character < FsRtlLegalAnsiCharacterArray.size() &&
           (FsRtlLegalAnsiCharacterArray[Character] & FSRTL_WILD_CHARACTER) != 0;
}

// Splits off the first component, skipping one leading backslash and the one that ends it. The
// results point into Path's buffer, and either may be the string that Path was copied from.
void FsRtlDissectName(UNICODE_STRING Path, UNICODE_STRING* FirstName, UNICODE_STRING* RemainingName);

// Looks at the last component only.
bool FsRtlDoesNameContainWildCards(const UNICODE_STRING& Name);

// UpcaseTable has 65536 entries; null stands for the system's own rules.
bool FsRtlAreNamesEqual(const UNICODE_STRING& Name1, const UNICODE_STRING& Name2, bool IgnoreCase,
                        const char16_t* UpcaseTable);

// With IgnoreCase the expression must be in upper case already. Takes time in proportion to the
// product of the lengths at worst, and raises only for an expression of over 255 characters.
bool FsRtlIsNameInExpression(const UNICODE_STRING& Expression, const UNICODE_STRING& Name, bool IgnoreCase,
                             const char16_t* UpcaseTable);

// Whether an OEM name has the 8.3 form.
bool FsRtlIsFatDbcsLegal(const STRING& Name, bool WildCardsPermissible, bool PathNamePermissible,
                         bool LeadingBackslashPermissible);

// ---- Devices ----

// A second buffer that a sender attaches to a read, as the IRP's AuxiliaryBuffer.
struct FSRTL_AUXILIARY_BUFFER {
    void* Buffer;
    uint32_t Length;
    uint32_t Flags;
    MDL* Mdl;
};
constexpr uint32_t FSRTL_AUXILIARY_FLAG_DEALLOCATE = 0x1;  // the record is freed with the IRP

// False for success and for the errors that concern only some sectors.
bool FsRtlIsTotalDeviceFailure(NTSTATUS Status);

// Tells a mirrored disk that its members agree, so that it may read from either. Other disks
// answer STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS FsRtlBalanceReads(DEVICE_OBJECT* TargetDevice);
