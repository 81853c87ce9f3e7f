// What the volume bitmap and the record bitmaps have in common: both are streams that are mapped, masked, changed and
// logged one page at a time.
#pragma once

#include "core/forward.h"
#include "io/cachesup/streams.h"
#include "platform/executive.h"
#include "platform/rtl.h"

constexpr uint32_t BYTES_PER_BITMAP_PAGE = 4096;
constexpr uint32_t BITS_PER_BITMAP_PAGE = BYTES_PER_BITMAP_PAGE * 8;

constexpr uint32_t BITMAP_POOL_TAG = PoolTag("NtFB");

// The copy that masking made of a page. One that fits in a page comes from a lookaside list, since nearly every
// allocation of clusters or records masks a page.
class BITMAP_COPY : NOT_COPYABLE {
public:
    BITMAP_COPY() = default;
    ~BITMAP_COPY() { Reset(); }

    // Takes over the buffer of a bitmap that masking has moved to a copy.
    void Adopt(const RTL_BITMAP& Bitmap);
    void Reset();

private:
    uint8_t* Block = nullptr;
    bool FromList = false;
};

// A page for the length of a scope.
struct BITMAP_PAGE : NOT_COPYABLE {
    int64_t FirstBit;
    RTL_BITMAP Bits;
    PINNED Pin;
    BITMAP_COPY Copy;  // what Bits points at, once masking has changed it

    int64_t EndBit() const { return FirstBit + Bits.SizeOfBitMap; }
    uint32_t BitOf(int64_t Number) const { return static_cast<uint32_t>(Number - FirstBit); }
};

// Maps or pins the page that holds Bit, of a bitmap of TotalBits, and returns the page's first bit.
int64_t NtfsMapPageOfBitmap(IRP_CONTEXT* IrpContext, SCB* BitmapScb, int64_t TotalBits, int64_t Bit, bool Pin,
                            RTL_BITMAP* Bitmap, BCB** Bcb);

// Sets or clears Count bits from Bit on, logged page by page. Raises STATUS_DISK_CORRUPT_ERROR when one of them lies
// outside the bitmap or is in that state already.
void NtfsChangeBitmapRun(IRP_CONTEXT* IrpContext, SCB* BitmapScb, int64_t TotalBits, int64_t Bit, int64_t Count,
                         bool Set);

// Makes bits of a mapped page look set without changing the page, by moving the bitmap to a pool copy when it must.
class BITMAP_MASK : NOT_COPYABLE {
public:
    BITMAP_MASK(RTL_BITMAP* Bitmap, int64_t FirstBit) : Bitmap(Bitmap), FirstBit(FirstBit) {}

    // Whatever lies outside the page is ignored. Only the first call that changes something can raise.
    void Set(int64_t Bit, int64_t Count);

    // If so, the bitmap's buffer is the caller's to free.
    bool Copied() const { return IsCopy; }

private:
    RTL_BITMAP* Bitmap;
    int64_t FirstBit;
    bool IsCopy = false;
};

// The length of the clear run with which a bitmap ends.
uint32_t NtfsTrailingClearBits(const RTL_BITMAP& Bitmap);
