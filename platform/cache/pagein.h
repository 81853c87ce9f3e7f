// Making pages resident, which here takes the place of a page fault.
#pragma once

#include <new>

#include "cache/section.h"

namespace Cache {

// Page-aligned memory for one paging transfer.
class PAGE_BUFFER : NOT_COPYABLE {
public:
    explicit PAGE_BUFFER(uint32_t Bytes) : Memory(static_cast<uint8_t*>(operator new(Bytes, ALIGNMENT))) {}
    ~PAGE_BUFFER() { operator delete(Memory, ALIGNMENT); }

    uint8_t* const Memory;

private:
    static constexpr std::align_val_t ALIGNMENT{PAGE_SIZE};
};

inline MDL DescribeResident(void* Memory, uint32_t Length) {
    MDL Mdl;
    MmInitializeMdl(&Mdl, Memory, Length);
    MmBuildMdlForNonPagedPool(&Mdl);
    return Mdl;
}

inline uint32_t SectorSizeOf(const FILE_OBJECT* FileObject) {
    constexpr uint32_t SMALLEST_SECTOR = 512;
    return Min(Max(FileObject->DeviceObject->SectorSize, SMALLEST_SECTOR), PAGE_SIZE);
}

// One paging read, with zeros for whatever lies past the end of the file. No stripe is held.
NTSTATUS ReadPages(FILE_OBJECT* FileObject, int64_t Offset, uint8_t* Memory, uint32_t Length);

// A range within one view.
struct SLICE {
    int64_t Start;
    int64_t End;

    int64_t Base() const { return AlignDown(Start, VIEW_SIZE); }
    uint32_t Length() const { return static_cast<uint32_t>(End - Start); }
    PAGES Pages() const { return PagesTouched(Base(), Start, End); }
    PAGES WholePages() const { return PagesCovered(Base(), Start, End); }
    uint8_t* AddressIn(const VIEW& View) const { return View.Memory + (Start - View.Offset); }
};

// Calls Action(SLICE) for each view's share of a range, until it returns false.
template <class ACTION>
bool ForEachSlice(int64_t Start, int64_t End, ACTION Action) {
    while (Start < End) {
        const SLICE Slice{Start, Min(End, AlignDown(Start, VIEW_SIZE) + VIEW_SIZE)};
        if (!Action(Slice)) return false;
        Start = Slice.End;
    }
    return true;
}

struct PAGE_REQUEST {
    SLICE Slice;
    bool Wait = true;
    bool ForChange = false;  // metadata must then not be on its way to the disk
    PAGES Blank = 0;         // if absent, are zeroed instead of read
    PAGES Overwritten = 0;   // those of Blank that the caller fills before it lets the stripe go
};

// Gives the view with the slice resident, or null if that would block and may not. Raises an in-page error.
VIEW* MakeResident(ACCESS& Access, const PAGE_REQUEST& Request);

}  // namespace Cache
