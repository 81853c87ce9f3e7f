// Allocating and freeing single records. A record whose bit is set lies within its stream's file size, and the
// context mirrors the bitmap unless it is marked stale.
#include "ondisk/bitmpsup/records.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/value.h"
#include "ondisk/bitmpsup/freedrecords.h"
#include "ondisk/bitmpsup/recordbitmap.h"
#include "ondisk/mftsup/filerecords.h"
#include "ondisk/mftsup/holes.h"

namespace {

bool IsMft(const RECORD_ALLOCATION_CONTEXT* Context) { return Context->DataScb == Context->DataScb->Vcb->MftScb; }

[[noreturn]] void RaiseBadBitmap(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context) {
    NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR, nullptr, Context->DataScb->Fcb);
}

void OpenBitmapStream(IRP_CONTEXT* IrpContext, SCB* BitmapScb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    if (!FlagOn(BitmapScb->ScbState, SCB_STATE_HEADER_INITIALIZED))
        NtfsLoadScbFromAttribute(IrpContext, BitmapScb, Attribute);
    NtfsCreateInternalStream(IrpContext, BitmapScb, false);
}

// The page that holds Bit, of the first TotalBits as they are stored. A resident bitmap is a single page.
struct STORED_PAGE : BITMAP_PAGE {
    STORED_PAGE(IRP_CONTEXT* IrpContext, SCB* BitmapScb, const ATTRIBUTE_CONTEXT* Attribute, uint32_t TotalBits,
                int64_t Bit) {
        if (BitmapScb != nullptr) {
            FirstBit = NtfsMapPageOfBitmap(IrpContext, BitmapScb, TotalBits, Bit, false, &Bits, &Pin);
        } else {
            FirstBit = 0;
            RtlInitializeBitMap(&Bits, NtfsAttributeValue(NtfsFoundAttribute(Attribute)), TotalBits);
        }
    }
};

// The last set bit below End, or -1.
int64_t FindLastSetBit(IRP_CONTEXT* IrpContext, SCB* BitmapScb, const ATTRIBUTE_CONTEXT* Attribute, uint32_t End) {
    while (End != 0) {
        const STORED_PAGE Page(IrpContext, BitmapScb, Attribute, End, End - 1);
        End -= NtfsTrailingClearBits(Page.Bits);
        if (End != Page.FirstBit) break;
    }
    return int64_t{End} - 1;
}

// ---- A resident bitmap

void ChangeResidentBit(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, ATTRIBUTE_CONTEXT* Attribute,
                       uint32_t Index, bool Set) {
    const STORED_PAGE Page(IrpContext, nullptr, Attribute, Context->BitmapBits, 0);
    if (Index >= Context->BitmapBits || RtlCheckBit(&Page.Bits, Index) == Set) {
        ASSERTMSG(Set ? "!FlagOn( NewByte, BitMask[BitmapIndex % 8])" : "FlagOn( NewByte, BitMask[Index % 8])", false);
        RaiseBadBitmap(IrpContext, Context);
    }

    const auto NewByte = static_cast<uint8_t>(Page.Bits.Buffer[Index / 8] ^ (1 << (Index % 8)));
    NtfsModifyAttributeValue(IrpContext, Context->DataScb->Fcb, Index / 8, &NewByte, 1, false, true, false, true,
                             Attribute);
}

std::optional<uint32_t> FindResidentRecord(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context,
                                           const ATTRIBUTE_CONTEXT* Attribute, uint32_t From) {
    STORED_PAGE Page(IrpContext, nullptr, Attribute, Context->BitmapBits, 0);
    if (NtfsMaskDeallocatedRecords(Context->DataScb->Vcb, Context->DataScb, 0, &Page.Bits)) Page.Copy.Adopt(Page.Bits);

    const uint32_t Found = RtlFindClearBits(&Page.Bits, 1, From);
    return Found != RTL_BITS_NOT_FOUND ? std::optional(Found) : std::nullopt;
}

// The value may come out nonresident, so the context is set up afresh.
void GrowResidentBitmap(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, ATTRIBUTE_CONTEXT* Attribute) {
    constexpr uint8_t Zeros[RECORD_BITMAP_UNIT]{};
    const uint32_t OldSize = std::exchange(Context->BitmapBits, RECORD_ALLOCATION_STALE) / 8;
    NtfsModifyAttributeValue(IrpContext, Context->DataScb->Fcb, OldSize, Zeros, sizeof(Zeros), true, true, false, true,
                             Attribute);
    NtfsPrepareRecordAllocation(IrpContext, Context, Attribute);
}

// ---- Either form

void ChangeBit(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, ATTRIBUTE_CONTEXT* Attribute,
               uint32_t Index, bool Set) {
    if (Context->BitmapScb == nullptr) return ChangeResidentBit(IrpContext, Context, Attribute, Index, Set);
    NtfsChangeBitmapRun(IrpContext, Context->BitmapScb, Context->BitmapBits, Index, 1, Set);
}

// The system files' records are never handed out, nor those that share their cluster.
uint32_t LowestUsableRecord(const RECORD_ALLOCATION_CONTEXT* Context) {
    return IsMft(Context) ? Max(FIRST_USER_FILE_NUMBER, Context->DataScb->Vcb->FileRecordsPerCluster) : 0;
}

// The first free record from From on that has clusters or lies past the stream's end. Notes the first in a hole.
std::optional<uint32_t> FindUsableRecord(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context,
                                         const ATTRIBUTE_CONTEXT* Attribute, uint32_t From,
                                         std::optional<uint32_t>* FirstInHole) {
    if (Context->BitmapScb == nullptr) return FindResidentRecord(IrpContext, Context, Attribute, From);

    for (;;) {
        const std::optional<uint32_t> Found = NtfsFindFreeRecord(IrpContext, Context, From);
        uint32_t HoleRecords;
        if (!Found || !IsMft(Context) || !NtfsIsMftIndexInHole(IrpContext, Context->DataScb->Vcb, *Found, &HoleRecords))
            return Found;

        if (!*FirstInHole) *FirstInHole = Found;
        From = *Found + HoleRecords;
    }
}

uint32_t FindOrMakeFreeRecord(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, ATTRIBUTE_CONTEXT* Attribute,
                              uint32_t Hint) {
    VCB* Vcb = Context->DataScb->Vcb;
    const uint32_t Lowest = LowestUsableRecord(Context);
    for (;;) {
        std::optional<uint32_t> InHole;
        std::optional<uint32_t> Found = FindUsableRecord(IrpContext, Context, Attribute, Max(Hint, Lowest), &InHole);
        if (!Found && Hint > Lowest) Found = FindUsableRecord(IrpContext, Context, Attribute, Lowest, &InHole);
        if (Found) return *Found;

        if (InHole && FlagOn(Vcb->MftDefragState, VCB_MFT_DEFRAG_ENABLED)) {
            NtfsCheckLogSpaceIfStackLow(IrpContext);
            NtfsFillMftHole(IrpContext, Vcb, *InHole);
            Hint = *InHole;
        } else if (Context->BitmapScb != nullptr) {
            Hint = NtfsGrowRecordBitmap(IrpContext, Context);
        } else {
            Hint = Context->BitmapBits;
            GrowResidentBitmap(IrpContext, Context, Attribute);
        }
    }
}

// Brings a newly allocated record within the stream's file size.
void CoverRecord(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context, uint32_t Index) {
    VCB* Vcb = Context->DataScb->Vcb;
    const int64_t OldCount = Context->DataScb->Header.FileSize / Context->BytesPerRecord;
    if (Index >= OldCount) NtfsGrowRecordStream(IrpContext, Context, int64_t{Index} + 1);
    if (!IsMft(Context)) return;

    // Records that the search passed over have come into being too.
    if (Index > OldCount)
        NtfsFormatFreeMftRecords(IrpContext, Vcb, static_cast<uint32_t>(OldCount),
                                 static_cast<uint32_t>(Index - OldCount));
    NtfsAdjustMftFreeRecords(Vcb, Index < OldCount ? -1 : Index - OldCount);
}

void TruncateFreeTail(IRP_CONTEXT* IrpContext, const RECORD_ALLOCATION_CONTEXT* Context) {
    SCB* Scb = Context->DataScb;
    const int64_t Size = (Context->LastSetBit + 1) * Context->BytesPerRecord;
    if (Size + int64_t{Context->TruncateGranularity} * Context->BytesPerRecord >= Scb->Header.AllocationSize) return;

    ++Scb->ScbType.Index.ChangeCount;
    NtfsRemoveAllocation(IrpContext, Scb->FileObject, Scb, ClustersFromBytes(Scb->Vcb, Size), MAXLONGLONG, true, false);
    if (Size < Scb->Header.FileSize) NtfsSetRecordStreamSize(IrpContext, Scb, Size);
}

}  // namespace

void NtfsInitializeRecordAllocation(IRP_CONTEXT* IrpContext, SCB* DataScb, ATTRIBUTE_CONTEXT* BitmapAttribute,
                                    uint32_t BytesPerRecord, uint32_t ExtendGranularity, uint32_t TruncateGranularity,
                                    RECORD_ALLOCATION_CONTEXT* Context) {
    PAGED_CODE();
    *Context = {.DataScb = DataScb,
                .BitmapBits = RECORD_ALLOCATION_STALE,
                .BytesPerRecord = BytesPerRecord,
                .ExtendGranularity = ExtendGranularity,
                .TruncateGranularity = TruncateGranularity};

    const ATTRIBUTE_RECORD_HEADER* AttributeRecordHeader = NtfsFoundAttribute(BitmapAttribute);
    int64_t Size = AttributeRecordHeader->Form.Resident.ValueLength;
    if (!NtfsIsAttributeResident(AttributeRecordHeader)) {
        ASSERT(AttributeRecordHeader->Form.Nonresident.LowestVcn == 0);
        Context->BitmapScb = NtfsCreateScb(IrpContext, DataScb->Fcb, $BITMAP, NtfsAttributeName(AttributeRecordHeader));
        OpenBitmapStream(IrpContext, Context->BitmapScb, AttributeRecordHeader);
        Size = Context->BitmapScb->Header.FileSize;
    }
    ASSERTMSG("bitmap must be multiple quadwords", IsAligned(Size, RECORD_BITMAP_UNIT));
    if (!IsAligned(Size, RECORD_BITMAP_UNIT) || Size < 0 || Size > MAXULONG / 8) RaiseBadBitmap(IrpContext, Context);

    const auto Bits = static_cast<uint32_t>(Size * 8);
    for (int64_t Bit = 0; Bit < Bits;) {
        const STORED_PAGE Page(IrpContext, Context->BitmapScb, BitmapAttribute, Bits, Bit);
        Context->FreeBitCount += RtlNumberOfClearBits(&Page.Bits);
        Bit = Page.EndBit();
    }
    Context->LastSetBit = FindLastSetBit(IrpContext, Context->BitmapScb, BitmapAttribute, Bits);
    Context->BitmapBits = Bits;
}

void NtfsUninitializeRecordAllocation(IRP_CONTEXT*, RECORD_ALLOCATION_CONTEXT* Context) {
    *Context = {.DataScb = Context->DataScb};
}

void NtfsPrepareRecordAllocation(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context,
                                 ATTRIBUTE_CONTEXT* BitmapAttribute) {
    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFoundAttribute(BitmapAttribute);
    const bool IsCurrent =
        NtfsIsAttributeResident(Attribute)
            ? Context->BitmapScb == nullptr && Context->BitmapBits == Attribute->Form.Resident.ValueLength * 8
            : Context->BitmapScb != nullptr && Context->BitmapBits != RECORD_ALLOCATION_STALE;
    if (!IsCurrent) {
        NtfsInitializeRecordAllocation(IrpContext, Context->DataScb, BitmapAttribute, Context->BytesPerRecord,
                                       Context->ExtendGranularity, Context->TruncateGranularity, Context);
    }

    if (Context->BitmapScb != nullptr) {
        OpenBitmapStream(IrpContext, Context->BitmapScb, Attribute);
        NtfsSnapshotScb(IrpContext, Context->BitmapScb);
    }
}

uint32_t NtfsAllocateRecord(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, uint32_t Hint,
                            ATTRIBUTE_CONTEXT* BitmapAttribute) {
    PAGED_CODE();
    SCB* DataScb = Context->DataScb;
    EXCLUSIVE_SCB_HOLD Hold(IrpContext, DataScb);
    NtfsPrepareRecordAllocation(IrpContext, Context, BitmapAttribute);

    const uint32_t BitmapIndex = FindOrMakeFreeRecord(IrpContext, Context, BitmapAttribute, Hint);
    ASSERT((DataScb != DataScb->Vcb->MftScb) || ((BitmapIndex & ~7) != (DataScb->ScbType.Mft.ReservedIndex & ~7)));

    ChangeBit(IrpContext, Context, BitmapAttribute, BitmapIndex, true);
    Context->FreeBitCount -= 1;
    Context->LastSetBit = Max(Context->LastSetBit, BitmapIndex);

    CoverRecord(IrpContext, Context, BitmapIndex);
    return BitmapIndex;
}

void NtfsDeallocateRecord(IRP_CONTEXT* IrpContext, RECORD_ALLOCATION_CONTEXT* Context, uint32_t Index,
                          ATTRIBUTE_CONTEXT* BitmapAttribute) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Hold(IrpContext, Context->DataScb);
    NtfsPrepareRecordAllocation(IrpContext, Context, BitmapAttribute);

    ChangeBit(IrpContext, Context, BitmapAttribute, Index, false);
    Context->FreeBitCount += 1;
    NtfsRememberDeallocatedRecord(IrpContext, Context->DataScb, Index);

    if (Index != Context->LastSetBit) return;
    Context->LastSetBit = FindLastSetBit(IrpContext, Context->BitmapScb, BitmapAttribute, Index);
    if (!IsMft(Context)) TruncateFreeTail(IrpContext, Context);
}
