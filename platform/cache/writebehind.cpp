// Writing behind. The valid data length that the file system is told never passes a page that is not on the disk.
#include "cache/writebehind.h"

#include "cache/flush.h"

namespace Cache {
namespace {

// The stream is released after this much, so that a long file does not keep others out.
constexpr int64_t BATCH_BYTES = 16 * VIEW_SIZE;

constexpr uint32_t REFUSALS_BEFORE_WAITING = 3;
constexpr uint32_t FAILURES_BEFORE_ABANDONING = 16;

// Tells the file system who is outermost, so that it does not retry or post the paging I/O as a request of its own.
class TOP_LEVEL_MARK : NOT_COPYABLE {
public:
    explicit TOP_LEVEL_MARK(uintptr_t Marker) : Previous(IoGetTopLevelIrp()) {
        IoSetTopLevelIrp(TopLevelMarker(Marker));
    }
    ~TOP_LEVEL_MARK() { IoSetTopLevelIrp(Previous); }

private:
    void* const Previous;
};

bool IsTransient(NTSTATUS Status) {
    return Status == STATUS_FILE_LOCK_CONFLICT || Status == STATUS_CANT_WAIT || Status == STATUS_LOG_FILE_FULL ||
           Status == STATUS_INSUFFICIENT_RESOURCES || Status == STATUS_VERIFY_REQUIRED;
}

bool IsStreamGone(NTSTATUS Status) {
    return Status == STATUS_FILE_DELETED || Status == STATUS_VOLUME_DISMOUNTED || Status == STATUS_FILE_INVALID;
}

// While a stream is open its user can still learn of the failure from a flush. A logged page must stay dirty, for that
// is what makes the log keep its changes.
bool MayAbandon(ACCESS& Access) { return !Access->IsOpen() && Access->FlushToLsn == nullptr; }

NTSTATUS FirstFailure(NTSTATUS First, NTSTATUS Second) { return NT_SUCCESS(First) ? Second : First; }

template <class ACTION>
NTSTATUS AsLazyWriter(ACCESS& Access, bool Wait, ACTION Action) {
    const TOP_LEVEL_MARK Mark(FSRTL_CACHE_TOP_LEVEL_IRP);
    const CACHE_MANAGER_CALLBACKS* const Callbacks = Access->Callbacks;
    void* const Context = Access->CallbackContext;
    if (Callbacks == nullptr) return Action();

    const bool Acquired = Access.Unlocked([&] {
        return TryExcept([&] { return Callbacks->AcquireForLazyWrite(Context, Wait); }, HandleExpected,
                         [](NTSTATUS) { return false; });
    });
    if (!Acquired) return STATUS_CANT_WAIT;
    const NTSTATUS Status = Action();
    Access.Unlocked([&] { Callbacks->ReleaseFromLazyWrite(Context); });
    return Status;
}

NTSTATUS WriteCachedPages(ACCESS& Access, bool Wait) {
    const auto& Views = Access->UnwrittenViews;
    const int64_t End = Views.empty() ? 0 : Views.rbegin()->first + VIEW_SIZE;
    NTSTATUS Status = STATUS_SUCCESS;
    for (auto Next = Views.begin(); Next != Views.end() && Next->first < End && Status != STATUS_CANT_WAIT;) {
        if ((Next->second->Dirty & ~Next->second->Modified) == 0) {
            ++Next;
            continue;
        }
        const int64_t Start = Next->first;
        const int64_t Stop = Start + Min(BATCH_BYTES, End - Start);
        Status = FirstFailure(Status,
                              AsLazyWriter(Access, Wait, [&] { return WriteIdlePages(Access, Start, Stop, false); }));
        Next = Views.lower_bound(Stop);
    }
    return Status;
}

int64_t EndOfModifiedPages(const SECTION& Section) {
    for (auto Next = Section.UnwrittenViews.rbegin(); Next != Section.UnwrittenViews.rend(); ++Next) {
        if (Next->second->Modified != 0) return Next->first + EndOf(Next->second->Modified);
    }
    return 0;
}

// These may lie beyond the valid data, which the file system advances for any writer but the lazy one.
NTSTATUS WriteModifiedPages(ACCESS& Access) {
    const int64_t End = EndOfModifiedPages(*Access);
    if (End == 0) return STATUS_SUCCESS;
    FILE_OBJECT* const FileObject = Access->FileObject;
    DEVICE_OBJECT* const Device = IoGetRelatedDeviceObject(FileObject);
    const FAST_IO_DISPATCH& FastIo = FastIoOf(Device);
    const TOP_LEVEL_MARK Mark(FSRTL_MOD_WRITE_TOP_LEVEL_IRP);

    ERESOURCE* Resource = nullptr;
    if (FastIo.AcquireForModWrite != nullptr) {
        const NTSTATUS Status =
            Access.Unlocked([&] { return FastIo.AcquireForModWrite(FileObject, End, &Resource, Device); });
        if (!NT_SUCCESS(Status)) return Status;
    }
    const NTSTATUS Status = WriteIdlePages(Access, 0, End, true);
    Access.Unlocked([&] {
        if (FastIo.ReleaseForModWrite != nullptr) {
            FastIo.ReleaseForModWrite(FileObject, Resource, Device);
        } else if (Resource != nullptr) {
            ExReleaseResourceLite(Resource);
        }
    });
    return Status;
}

NTSTATUS SendValidData(ACCESS& Access) {
    const int64_t Valid = ValidDataOnDisk(*Access);
    const int64_t Recorded = Access->RecordedValidData;
    if (Valid <= Recorded) return STATUS_SUCCESS;

    // Set beforehand, so that a truncation in the meantime lowers it for good.
    Access->RecordedValidData = Valid;
    const NTSTATUS Status = Access.Unlocked([&] { return IoAdvanceValidDataLength(Access->FileObject, Valid); });
    if (IsStreamGone(Status)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(Status)) LowerRecordedValidData(*Access, Recorded);
    return Status;
}

// Holding the paging resource keeps a truncation from coming between the choice of the length and its use. For a stream
// without one the acquisition takes the main resource shared, which the file system needs exclusive for this request.
NTSTATUS AdvanceValidData(ACCESS& Access, bool Wait) {
    if (!OwesValidData(*Access)) return STATUS_SUCCESS;
    if (Access->Header()->PagingIoResource != nullptr)
        return AsLazyWriter(Access, Wait, [&] { return SendValidData(Access); });
    const TOP_LEVEL_MARK Mark(FSRTL_CACHE_TOP_LEVEL_IRP);
    return SendValidData(Access);
}

}  // namespace

void WriteBehind(ACCESS& Access, bool Wait) {
    const CRITICAL_REGION Region;
    Wait = Wait || Access->Refusals >= REFUSALS_BEFORE_WAITING;
    NTSTATUS Status = WriteCachedPages(Access, Wait);
    Status = FirstFailure(Status, WriteModifiedPages(Access));
    Status = FirstFailure(Status, AdvanceValidData(Access, Wait));

    Access->Refusals = Status == STATUS_CANT_WAIT ? Access->Refusals + 1 : 0;
    if (NT_SUCCESS(Status)) {
        Access->Failures = 0;
    } else if (!IsTransient(Status) && MayAbandon(Access) && ++Access->Failures >= FAILURES_BEFORE_ABANDONING) {
        AbandonDirtyPages(Access);
    }
}

}  // namespace Cache
