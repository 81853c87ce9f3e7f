// The tunnel cache: a bounded hash table of names that recently left their directories. Every entry is in one bucket
// and on the list by age, and no two have the same directory and key name.
#include <algorithm>

#include "fsrtl/names.h"
#include "platform/fsrtl.h"
#include "platform/rtl.h"

namespace {

constexpr uint32_t TUNNEL_TAG = PoolTag("FStn");
constexpr uint32_t BUCKET_BITS = 9;

// The two names and then the data follow the record.
struct ENTRY {
    LIST_ENTRY BucketLinks;
    LIST_ENTRY AgeLinks;
    int64_t Created;
    uint64_t DirectoryKey;
    // The full 64-bit hash is kept, so a search can pass over most other names in a bucket without
    // comparing characters.
    uint64_t Hash;
    std::u16string_view KeyName;  // one of the next two
    std::u16string_view ShortName;
    std::u16string_view LongName;
    void* Data;
    uint32_t DataLength;
};

using BUCKET = LIST<ENTRY, LINK_AT<offsetof(ENTRY, BucketLinks)>>;
using AGE_LIST = LIST<ENTRY, LINK_AT<offsetof(ENTRY, AgeLinks)>>;

}  // namespace

struct TUNNEL_TABLE {
    // Each add goes to the tail, so the entries that expire first, or are dropped first for space,
    // are at the head.
    AGE_LIST OldestFirst;
    uint32_t Count;
    BUCKET Buckets[1 << BUCKET_BITS];
};

namespace {

// Each character is upcased before it is mixed in, so names that differ only in case share a
// bucket, as the case-blind comparison in Find requires.
uint64_t HashOf(uint64_t DirectoryKey, std::u16string_view Name) {
    constexpr uint64_t SPREAD = 0x9E3779B97F4A7C15;  // carries every bit up into those that choose the bucket
    uint64_t Hash = DirectoryKey * SPREAD;
    for (const char16_t Character : Name) Hash = (Hash ^ RtlUpcaseUnicodeChar(Character)) * SPREAD;
    return Hash;
}

// The top 9 bits choose the bucket: a shift by 55 leaves 0 to 511, which is always within the
// array.
BUCKET& BucketOf(TUNNEL_TABLE* Table, uint64_t Hash) { return Table->Buckets[Hash >> (64 - BUCKET_BITS)]; }

// An entry from the future means that the clock was set back, and its age is unknown.
bool HasExpired(const ENTRY* Entry, int64_t Now) {
    // The first test is needed because a negative age would pass the second as young. An entry
    // whose age is exactly the maximum is still good.
    return Now < Entry->Created || Now - Entry->Created > TUNNEL_MAXIMUM_AGE;
}

// Both links must go before the memory does, and the count must stay equal to the length of the
// age list. Callers hold the cache's mutex.
void Discard(TUNNEL_TABLE* Table, ENTRY* Entry) {
    BUCKET::Remove(Entry);
    AGE_LIST::Remove(Entry);
    --Table->Count;
    ExFreePool(Entry);
}

// Works from the oldest entry and stops at the first that is unexpired once the count is within
// bounds. Discarding inside the loop is allowed because the iterator has already saved the
// following link.
void Prune(TUNNEL_TABLE* Table, int64_t Now) {
    for (ENTRY* Entry : Table->OldestFirst) {
        if (Table->Count <= TUNNEL_MAXIMUM_ENTRIES && !HasExpired(Entry, Now)) break;
        Discard(Table, Entry);
    }
}

ENTRY* Find(TUNNEL_TABLE* Table, uint64_t Hash, uint64_t DirectoryKey, std::u16string_view Name) {
    for (ENTRY* Entry : BucketOf(Table, Hash)) {
        if (Entry->Hash == Hash && Entry->DirectoryKey == DirectoryKey &&
            NamesEqualIgnoringCase(Entry->KeyName, Name)) {
            return Entry;
        }
    }
    return nullptr;
}

TUNNEL_TABLE* CreateTable() {
    auto* Table = static_cast<TUNNEL_TABLE*>(ExAllocatePoolWithTag(PagedPool, sizeof(TUNNEL_TABLE), TUNNEL_TAG));
    if (Table == nullptr) return nullptr;
    Table->OldestFirst.Initialize();
    Table->Count = 0;
    for (BUCKET& Bucket : Table->Buckets) Bucket.Initialize();
    return Table;
}

// Fills in the names and the data only.
ENTRY* CreateEntry(const UNICODE_STRING& ShortName, const UNICODE_STRING& LongName, uint32_t DataLength,
                   const void* Data) {
    // Name lengths are in bytes. Names of 16 and 30 bytes with 40 bytes of data need 86 bytes
    // beyond the record; the long name then starts 8 characters after the short one, and the data
    // 7 characters after that.
    const size_t Bytes = sizeof(ENTRY) + ShortName.Length + LongName.Length + DataLength;
    auto* Entry = static_cast<ENTRY*>(ExAllocatePoolWithTag(PagedPool, Bytes, TUNNEL_TAG));
    if (Entry == nullptr) return nullptr;
    auto* const Short = Add2Ptr<char16_t>(Entry, sizeof(ENTRY));
    char16_t* const Long = std::ranges::copy(ShortName.View(), Short).out;
    char16_t* const End = std::ranges::copy(LongName.View(), Long).out;
    RtlCopyMemory(End, Data, DataLength);
    *Entry = {.ShortName = {Short, Long}, .LongName = {Long, End}, .Data = End, .DataLength = DataLength};
    return Entry;
}

void CopyName(UNICODE_STRING* To, std::u16string_view Name) {
    std::ranges::copy(Name, To->Buffer);
    To->Length = CountedString(Name).Length;
}

}  // namespace

void FsRtlInitializeTunnelCache(TUNNEL* Cache) {
    ExInitializeFastMutex(&Cache->Mutex);
    Cache->Table = nullptr;
}

// Takes no lock, so nobody else may be using the cache. The entries are freed without unlinking,
// since the lists go with the table, and the null left behind makes a second call harmless.
void FsRtlDeleteTunnelCache(TUNNEL* Cache) {
    if (Cache->Table == nullptr) return;
    for (ENTRY* Entry : Cache->Table->OldestFirst) ExFreePool(Entry);
    ExFreePool(std::exchange(Cache->Table, nullptr));
}

void FsRtlAddToTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey, const UNICODE_STRING& ShortName,
                           const UNICODE_STRING& LongName, bool KeyByShortName, uint32_t DataLength, const void* Data) {
    // A file with one name is known by that name, whichever half of the pair it is given in.
    const bool ByShortName = ShortName.Length != 0 && (KeyByShortName || LongName.Length == 0);
    const std::u16string_view KeyName = (ByShortName ? ShortName : LongName).View();
    if (KeyName.empty()) return;
    const uint64_t Hash = HashOf(DirectoryKey, KeyName);

    const FAST_MUTEX_HOLD Hold(&Cache->Mutex);
    if (Cache->Table == nullptr) Cache->Table = CreateTable();
    TUNNEL_TABLE* const Table = Cache->Table;
    if (Table == nullptr) return;
    // The old entry goes before the new one is allocated, so if that allocation fails a lookup
    // finds nothing rather than outdated names.
    if (ENTRY* Stale = Find(Table, Hash, DirectoryKey, KeyName)) Discard(Table, Stale);

    ENTRY* const Entry = CreateEntry(ShortName, LongName, DataLength, Data);
    if (Entry == nullptr) return;
    Entry->Created = KeQuerySystemTime();
    Entry->DirectoryKey = DirectoryKey;
    Entry->Hash = Hash;
    // The key must view the entry's own copy, because the caller's buffers need not outlive this
    // call.
    Entry->KeyName = ByShortName ? Entry->ShortName : Entry->LongName;
    BucketOf(Table, Hash).InsertHead(Entry);
    Table->OldestFirst.InsertTail(Entry);
    ++Table->Count;
    // The new entry has age zero and is last in line, so older ones are dropped first.
    Prune(Table, Entry->Created);
}

bool FsRtlFindInTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey, const UNICODE_STRING& Name, UNICODE_STRING* ShortName,
                            UNICODE_STRING* LongName, uint32_t* DataLength, void* Data) {
    const FAST_MUTEX_HOLD Hold(&Cache->Mutex);
    if (Cache->Table == nullptr || Cache->Table->Count == 0) return false;
    const ENTRY* Entry = Find(Cache->Table, HashOf(DirectoryKey, Name.View()), DirectoryKey, Name.View());
    // An expired entry is only ignored here; a later add prunes it.
    if (Entry == nullptr || HasExpired(Entry, KeQuerySystemTime())) return false;
    // A short name or data that does not fit counts as not found, and this is settled before any
    // output is written.
    if (CountedString(Entry->ShortName).Length > ShortName->MaximumLength || Entry->DataLength > *DataLength) {
        return false;
    }

    // Only the long name may outgrow the caller's buffer. It then gets a pool buffer that becomes
    // the caller's to free, recognisable by the changed Buffer pointer.
    if (const uint16_t Bytes = CountedString(Entry->LongName).Length; Bytes > LongName->MaximumLength) {
        *LongName = {0, Bytes, FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Bytes, TUNNEL_TAG)};
    }
    CopyName(ShortName, Entry->ShortName);
    CopyName(LongName, Entry->LongName);
    RtlCopyMemory(Data, Entry->Data, Entry->DataLength);
    *DataLength = Entry->DataLength;
    return true;
}

void FsRtlDeleteKeyFromTunnelCache(TUNNEL* Cache, uint64_t DirectoryKey) {
    const FAST_MUTEX_HOLD Hold(&Cache->Mutex);
    if (Cache->Table == nullptr) return;
    // The hash mixes the name in, so one directory's entries are scattered over the buckets and
    // the whole age list has to be walked.
    for (ENTRY* Entry : Cache->Table->OldestFirst) {
        if (Entry->DirectoryKey == DirectoryKey) Discard(Cache->Table, Entry);
    }
}
