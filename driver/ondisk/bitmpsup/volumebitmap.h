// The volume bitmap, one bit a cluster, handled a page at a time. The caller holds the bitmap's resource, exclusive
// to change it or the counts.
#pragma once

#include "core/forward.h"
#include "ondisk/bitmpsup/page.h"
#include "ondisk/layout/basics.h"
#include "platform/cache.h"
#include "platform/rtl.h"

// Maps or pins the page that holds Lcn, a cluster of the volume. The last page has fewer bits than the others.
void NtfsMapBitmapPage(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, LCN* WindowStartLcn, RTL_BITMAP* Bitmap, BCB** Bcb,
                       bool Pin);

// Shows the boot area and the parked clusters as used. Returns true when Bitmap->Buffer has become a pool copy, which
// the caller frees; the mapped page is never changed.
bool NtfsMaskBitmapPage(VCB* Vcb, LCN WindowStartLcn, RTL_BITMAP* Bitmap);

// Both of the above: the page as a search for free clusters must see it.
struct MASKED_VOLUME_PAGE : BITMAP_PAGE {
    MASKED_VOLUME_PAGE(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn);
};

// Set or clear a run's bits, logged. Raise STATUS_DISK_CORRUPT_ERROR when one of them is in that state already.
void NtfsAllocateBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count);
void NtfsDeallocateBitmapRun(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, int64_t Count);

// Change the bits of a pinned page of any bitmap. Restart redoes and undoes with these as well.
void NtfsSetBitmapBits(IRP_CONTEXT* IrpContext, RTL_BITMAP* Bitmap, uint32_t BitOffset, uint32_t NumberOfBits);
void NtfsClearBitmapBits(IRP_CONTEXT* IrpContext, RTL_BITMAP* Bitmap, uint32_t BitOffset, uint32_t NumberOfBits);
