// Maps, pins and MDL locks: the holds through which others use the cache's pages in place.
#include "cache/pin.h"

#include "cache/pagein.h"
#include "cache/views.h"

namespace Cache {
namespace {

// A BCB belongs to one view, so a range that crosses into the next is refused. An empty range
// counts as one byte and so still holds a page.
SLICE CheckedSlice(ACCESS& Access, int64_t Offset, uint32_t Length) {
    Length = Max(Length, 1u);
    CheckRange(Access, Offset, Length);
    const SLICE Slice{Offset, Offset + Length};
    if (Slice.End - Slice.Base() > VIEW_SIZE) Access.Raise(STATUS_INVALID_PARAMETER);
    return Slice;
}

BCB* NewHold(VIEW& View, HOLD_KIND Kind, PAGES Pages) {
    auto* Hold = new BCB;
    BeginHold(*Hold, View, Kind, Pages);
    return Hold;
}

void DeleteHold(BCB* Hold) {
    // Must come first, while the hold is still in its view's list.
    EndHold(*Hold);
    delete Hold;
}

bool MapOrPin(ACCESS& Access, const PAGE_REQUEST& Request, BCB** Bcb, void** Buffer) {
    VIEW* View = MakeResident(Access, Request);
    if (View == nullptr) return false;
    *Bcb = NewHold(*View, HOLD_KIND::Map, Request.Slice.Pages());
    // A pin is a Map hold with Pinned set, so purging, which looks at Map holds, spares it too.
    if (Request.ForChange) (*Bcb)->Pinned = (*Bcb)->Pages;
    *Buffer = Request.Slice.AddressIn(*View);
    return true;
}

// Calls Action(View, Pages), under the view's stripe, for each view in use that the addresses touch.
template <class ACTION>
void ForEachViewAt(void* Address, size_t Length, ACTION Action) {
    // Addresses are cut up as if they were stream offsets. That gives the right pages only because
    // views lie at multiples of VIEW_SIZE in the address space.
    const auto Start = static_cast<int64_t>(reinterpret_cast<uintptr_t>(Address));
    ForEachSlice(Start, Start + static_cast<int64_t>(Length), [&](SLICE Slice) {
        if (VIEW* View = ViewAt(Add2Ptr(Address, Slice.Start - Start))) {
            const ACCESS Access(*View);
            if (Access) Action(*View, Slice.Pages());
        }
        return true;
    });
}

}  // namespace

void LockAddresses(void* Address, uint32_t Length) {
    ForEachViewAt(Address, Length, [](VIEW& View, PAGES Pages) {
        ASSERT((Pages & ~View.Resident) == 0);
        NewHold(View, HOLD_KIND::Lock, Pages);
    });
}

void UnlockAddresses(void* Address, uint32_t Length) {
    ForEachViewAt(Address, Length, [](VIEW& View, PAGES Pages) {
        for (BCB* Hold : View.Holds) {
            // Only the pages identify a lock, so unlocking must name the same ones. Of two equal
            // locks one goes per call, and the return leaves the loop before it could step on from
            // the deleted hold.
            if (Hold->Kind == HOLD_KIND::Lock && Hold->Pages == Pages) return DeleteHold(Hold);
        }
    });
}

}  // namespace Cache

using namespace Cache;

bool CcMapData(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb, void** Buffer) {
    *Bcb = nullptr;
    ACCESS Access(FileObject->SectionObjectPointer);
    return MapOrPin(Access, {CheckedSlice(Access, FileOffset, Length), Wait}, Bcb, Buffer);
}

bool CcPinRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb, void** Buffer) {
    *Bcb = nullptr;
    ACCESS Access(FileObject->SectionObjectPointer);
    return MapOrPin(Access, {.Slice = CheckedSlice(Access, FileOffset, Length), .Wait = Wait, .ForChange = true}, Bcb,
                    Buffer);
}

bool CcPinMappedData(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb) {
    ACCESS Access(FileObject->SectionObjectPointer);
    const SLICE Slice = CheckedSlice(Access, FileOffset, Length);
    BCB& Hold = **Bcb;
    // The hold is widened rather than replaced, and it can only cover pages of its own view.
    if (Access->FindView(Slice.Base()) != Hold.View) Access.Raise(STATUS_INVALID_PARAMETER);
    if (MakeResident(Access, {.Slice = Slice, .Wait = Wait, .ForChange = true}) == nullptr) return false;
    // Reached only once the pages are resident; a false return above leaves the hold as it was.
    Hold.Pages |= Slice.Pages();
    Hold.Pinned |= Slice.Pages();
    Hold.Thread = KeGetCurrentThread();
    return true;
}

bool CcPreparePinWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Zero, bool Wait, BCB** Bcb,
                       void** Buffer) {
    *Bcb = nullptr;
    ACCESS Access(FileObject->SectionObjectPointer);
    const SLICE Slice = CheckedSlice(Access, FileOffset, Length);
    // Whole pages are not read, as the caller will fill them. With 4096-byte pages, offset 1000
    // and length 8000, page 1 is blank while pages 0 and 2 are read for the bytes around the
    // range. Overwritten stays empty because the caller fills the pages after the stripe is
    // released, so absent ones are zeroed now.
    if (!MapOrPin(Access, {.Slice = Slice, .Wait = Wait, .ForChange = true, .Blank = Slice.WholePages()}, Bcb,
                  Buffer)) {
        return false;
    }
    if (Zero) RtlZeroMemory(*Buffer, Length);

    // A stream that chooses when its pages go out also says when they are ready.
    if (!Access->WriteBehindOff) MarkDirty(*(*Bcb)->View, Slice.Pages());
    return true;
}

void CcSetDirtyPinnedData(BCB* Bcb, int64_t Lsn) {
    ASSERTMSG("The range is mapped but not pinned", Bcb->Pinned != 0);
    const ACCESS Access(*Bcb->View);
    // Marks every pinned page, changed or not, since the hold does not say which bytes were
    // written.
    MarkDirty(*Bcb->View, Bcb->Pinned != 0 ? Bcb->Pinned : Bcb->Pages, Lsn);
}

void CcUnpinData(BCB* Bcb) {
    const ACCESS Access(*Bcb->View);
    DeleteHold(Bcb);
}

void MmSetAddressRangeModified(void* Address, size_t Length) {
    ForEachViewAt(Address, Length, [](VIEW& View, PAGES Pages) { MarkDirty(View, Pages); });
}
