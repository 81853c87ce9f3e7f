// Sections: how they begin, are cached through file objects, and end.
//
// A section ends only when nothing has it open or uses it, and the file system has all its pages and its valid data
// length. Until then it keeps a file object referenced, and with that the stream's header and section pointers alive.
#include "cache/section.h"

#include "cache/flush.h"
#include "cache/lazywriter.h"
#include "cache/logged.h"
#include "cache/purge.h"
#include "cache/views.h"
#include "kernel/thread.h"
#include "platform/system.h"

namespace Cache {
namespace {

constexpr uint32_t STRIPE_BITS = 10;
using STRIPES = std::array<STRIPE, 1 << STRIPE_BITS>;

// What a section costs besides its pages, with the records that the file system keeps for it.
constexpr int64_t SECTION_CHARGE = 1;

std::atomic<int64_t> Sections;

std::unique_lock<std::mutex> LockStripe(STRIPE& Stripe) {
    if (!KiSpinUntil([&] { return Stripe.Mutex.try_lock(); })) Stripe.Mutex.lock();
    return {Stripe.Mutex, std::adopt_lock};
}

void SetEvents(CACHE_UNINITIALIZE_EVENT* Event) {
    while (Event != nullptr) KeSetEvent(&std::exchange(Event, Event->Next)->Event);
}

SECTION* CreateSection(FILE_OBJECT* FileObject, const CC_FILE_SIZES& Sizes) {
    auto Section = std::make_shared<SECTION>();
    Section->Self = Section;
    Section->Pointers = FileObject->SectionObjectPointer;
    Section->Stripe = &StripeOf(Section->Pointers);
    Section->FileObject = FileObject;
    Section->AllocationSize = Sizes.AllocationSize;
    Section->FileSize = Sizes.FileSize;
    Section->RecordedValidData = Sizes.ValidDataLength;
    ObReferenceObject(FileObject);

    // Both stay set to the end, so that the file system reports every change of size for as long as pages remain.
    Section->Pointers->DataSectionObject = Section.get();
    Section->Pointers->SharedCacheMap = Section.get();
    ++Sections;
    ChargePages(SECTION_CHARGE);
    return Section.get();
}

bool IsWorthKeeping(const SECTION& Section) {
    return !Section.Expired && !Section.IsMetadata() && !Section.Views.empty();
}

bool HasMapsOrLocks(const SECTION& Section) {
    for (const auto& [Offset, View] : Section.Views) {
        if (HeldPages(*View, HOLD_KIND::Map) != 0 || HeldPages(*View, HOLD_KIND::Lock) != 0) return true;
    }
    return false;
}

// The caller will wait for the event, perhaps holding what the lazy writer would need, so the writing is done here.
void FinishForEvent(ACCESS& Access, CACHE_UNINITIALIZE_EVENT* Event) {
    if (!Access->IsOpen()) {
        Access->Expired = true;
        if (!NT_SUCCESS(FlushRange(Access, 0, END_OF_STREAM))) AbandonDirtyPages(Access);
    }
    if (Access->IsOpen() || HasMapsOrLocks(*Access)) {
        KeSetEvent(&Event->Event);
    } else {
        Event->Next = std::exchange(Access->Events, Event);
    }
}

}  // namespace

STRIPE& StripeOf(const SECTION_OBJECT_POINTERS* Pointers) {
    constexpr uint64_t GOLDEN_RATIO = 0x9E3779B97F4A7C15;
    return Everlasting<STRIPES>()[reinterpret_cast<uintptr_t>(Pointers) * GOLDEN_RATIO >> (64 - STRIPE_BITS)];
}

std::span<STRIPE> AllStripes() { return Everlasting<STRIPES>(); }

int64_t SectionCount() { return Sections; }

ACCESS::ACCESS(const SECTION_OBJECT_POINTERS* Pointers) {
    if (Pointers == nullptr) return;
    Lock = LockStripe(StripeOf(Pointers));
    Enter(static_cast<SECTION*>(Pointers->DataSectionObject.Load()));
}

ACCESS::ACCESS(SECTION& Known) : Lock(LockStripe(*Known.Stripe)) {
    if (Known.Self) Enter(&Known);
}

ACCESS::ACCESS(VIEW& View) {
    STRIPE* const Stripe = View.Stripe;
    if (Stripe == nullptr) return;
    Lock = LockStripe(*Stripe);
    if (View.Stripe == Stripe) Enter(View.Section);
}

ACCESS::ACCESS(FILE_OBJECT* FileObject, const CC_FILE_SIZES& Sizes) : ACCESS(FileObject->SectionObjectPointer) {
    if (Section == nullptr) Enter(CreateSection(FileObject, Sizes));
    LeaveStandby(*Section);
    Section->Expired = false;
    SetEvents(std::exchange(Section->Events, nullptr));
}

void ACCESS::Enter(SECTION* Found) {
    Section = Found;
    if (Section != nullptr) ++Section->Users;
}

void ACCESS::Raise(NTSTATUS Status) {
    if (Lock) Unlocked([&] { ExRaiseStatus(Status); });
    ExRaiseStatus(Status);
}

void ACCESS::Leave(bool MayEnd) {
    if (Section == nullptr) return;
    SECTION& Left = *std::exchange(Section, nullptr);
    if (--Left.Users != 0 || Left.IsOpen()) return;

    const bool Settled = !Owes(Left);
    if (Settled && IsWorthKeeping(Left)) {
        EnterStandby(Left);
    } else if (Settled && MayEnd) {
        End(Left);
    } else {
        QueueForLazyWriter(Left);
    }
}

void ACCESS::End(SECTION& Ending) {
    const std::shared_ptr<SECTION> Last = std::move(Ending.Self);
    while (!Ending.Views.empty()) FreeView(*Ending.Views.begin()->second);
    LeaveStandby(Ending);
    ForgetLoggedSection(Ending);
    Ending.Pointers->DataSectionObject = nullptr;
    Ending.Pointers->SharedCacheMap = nullptr;
    --Sections;
    ChargePages(-SECTION_CHARGE);
    Lock.unlock();

    ObDereferenceObject(Ending.FileObject);
    SetEvents(Ending.Events);
}

void CheckRange(ACCESS& Access, int64_t Offset, int64_t Length) {
    if (!Access) Access.Raise(STATUS_INVALID_PARAMETER);
    if (Offset < 0 || Length > END_OF_STREAM - Offset) Access.Raise(STATUS_END_OF_FILE);

    // User data is mapped in whole compression units and more, also where the allocation ends inside one.
    const int64_t Last = AlignDown(Offset + Length - 1, Access->IsMetadata() ? PAGE_SIZE : VIEW_SIZE);
    if (Last < Max(Access->AllocationSize, Access->FileSize)) return;

    // The file system may use new clusters before it reports them.
    const FSRTL_COMMON_FCB_HEADER* Header = Access->Header();
    if (Header == nullptr || Last >= Header->AllocationSize) Access.Raise(STATUS_END_OF_FILE);
}

// The file system dirties or writes every byte before it counts it as valid, and nothing is dirtied under the stripe's
// holder, so what is valid and lies below the first unwritten page is on the disk.
int64_t ValidDataOnDisk(const SECTION& Section) {
    if (Section.RecordedValidData == MAXLONGLONG || Section.Header() == nullptr) return 0;
    return Min(Min(Section.Header()->ValidDataLength, Section.FileSize), Section.FirstUnwrittenOffset());
}

void AbandonDirtyPages(ACCESS& Access) {
    const bool Lost = Owes(*Access);

    // What the disk holds in place of the lost pages must not come to count as valid.
    Access->RecordedValidData = MAXLONGLONG;
    Access->Failures = 0;
    PurgeRange(Access, 0, END_OF_STREAM);
    if (!Lost) return;
    const UNICODE_STRING* Name = &Access->FileObject->FileName;
    Access.Unlocked([&] { IoRaiseInformationalHardError(STATUS_LOST_WRITEBEHIND_DATA, Name, nullptr); });
}

}  // namespace Cache

using namespace Cache;

void CcInitializeCacheMap(FILE_OBJECT* FileObject, const CC_FILE_SIZES& FileSizes, bool PinAccess,
                          const CACHE_MANAGER_CALLBACKS* Callbacks, void* LazyWriteContext) {
    ACCESS Access(FileObject, FileSizes);
    if (FileObject->PrivateCacheMap != nullptr) return;

    if (Access->Opens == 0 && (Access->RecordedValidData == MAXLONGLONG || FileSizes.ValidDataLength == MAXLONGLONG)) {
        Access->RecordedValidData = FileSizes.ValidDataLength;
    }
    Access->AllocationSize = Max(Access->AllocationSize, FileSizes.AllocationSize);
    Access->FileSize = Max(Access->FileSize, FileSizes.FileSize);
    Access->PinAccess |= PinAccess;
    Access->Callbacks = Callbacks;
    Access->CallbackContext = LazyWriteContext;
    ++Access->Opens;
    FileObject->PrivateCacheMap = new PRIVATE_CACHE_MAP;
}

bool CcUninitializeCacheMap(FILE_OBJECT* FileObject, const int64_t* TruncateSize,
                            CACHE_UNINITIALIZE_EVENT* UninitializeEvent) {
    ACCESS Access(FileObject->SectionObjectPointer);
    if (!Access) {
        if (UninitializeEvent != nullptr) KeSetEvent(&UninitializeEvent->Event);
        return false;
    }

    auto* Private = static_cast<PRIVATE_CACHE_MAP*>(FileObject->PrivateCacheMap.InterlockedExchange(nullptr));
    const bool WasCached = Private != nullptr;
    if (WasCached) --Access->Opens;
    delete Private;

    if (TruncateSize != nullptr) Truncate(Access, *TruncateSize, LOGGED_PAGES::Drop);
    if (UninitializeEvent != nullptr) FinishForEvent(Access, UninitializeEvent);
    Access.LeaveAndEnd();
    return WasCached;
}

void CcSetAdditionalCacheAttributes(FILE_OBJECT* FileObject, bool DisableReadAhead, bool DisableWriteBehind) {
    ACCESS Access(FileObject->SectionObjectPointer);
    if (!Access) return;
    Access->ReadAheadOff = DisableReadAhead;
    Access->WriteBehindOff = DisableWriteBehind;
    if (!Access->UnwrittenViews.empty()) QueueForLazyWriter(*Access);
}
