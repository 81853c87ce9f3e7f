// Creating attributes with a value, and converting resident values.
//
// During a conversion the value's only copy is a pinned cache page, or a buffer, from the removal of the old record
// until the clusters are described. The valid data length on the disk covers it only once it is logged or written.

#include "ondisk/attrsup/create.h"

#include "core/strucsup/scb.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/direct.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/definitions.h"
#include "ondisk/attrsup/insert.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/pages.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/support.h"

namespace {

bool ShouldStartNonresident(const VCB* Vcb, const ATTRIBUTE_RECORD_HEADER& Header, const ATTRIBUTE_CONTEXT* Context) {
    if (NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Context)) >= Header.RecordLength) return false;
    // No room can be made for a list.
    return Header.TypeCode == $ATTRIBUTE_LIST ||
           (Header.RecordLength >= Vcb->NonresidentThreshold && !NtfsIsTypeResidentOnly(Vcb, Header.TypeCode));
}

SCB* CreateUnloadedScb(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode, const UNICODE_STRING& Name) {
    SCB* const Scb = NtfsCreateScb(IrpContext, Fcb, TypeCode, Name);
    ClearFlag(Scb->ScbState, SCB_STATE_FILE_SIZE_LOADED | SCB_STATE_HEADER_INITIALIZED | SCB_STATE_ATTRIBUTE_RESIDENT);
    return Scb;
}

void SetSizes(SCB* Scb, int64_t FileSize, int64_t ValidDataLength) {
    FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.FileSize = FileSize;
    Scb->Header.ValidDataLength = ValidDataLength;
}

void WriteValueToCache(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, uint32_t Length, bool LogValue) {
    // Passing through size 0 makes the cache forget what it took for valid data on the disk, so that it reports
    // these bytes once it has written them.
    CcSetFileSizes(Scb->FileObject, {Scb->Header.AllocationSize, 0, 0});
    NtfsPublishCacheSizes(Scb->FileObject, Scb);
    NtfsWriteValuePages(IrpContext, Scb, 0, Value, Length, LogValue);
}

// A cached write may have moved the end of a data stream within the record's padding, ahead of the record.
uint32_t LengthToConvert(const SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const uint32_t ValueLength = Attribute->Form.Resident.ValueLength;
    const int64_t FileSize = Scb->Header.FileSize;
    const bool IsAhead = Attribute->TypeCode == $DATA && FileSize > ValueLength && FileSize <= QuadAlign(ValueLength);
    return IsAhead ? static_cast<uint32_t>(FileSize) : ValueLength;
}

// Where the value waits while it has no attribute record.
struct HELD_VALUE {
    PINNED Pin;
    POOL_BLOCK<> Copy;
    void* Bytes = nullptr;
};

void CopyToWholeClusters(const VCB* Vcb, const void* Value, uint32_t Present, uint32_t Length, POOL_BLOCK<>& Copy) {
    const auto Size = static_cast<size_t>(ClusterAlign(Vcb, Length));
    Copy.Reset(FsRtlAllocatePoolWithTag<void>(PagedPool, Size, ATTRIBUTE_POOL_TAG));
    RtlZeroMemory(Copy.Get(), Size);
    RtlCopyMemory(Copy.Get(), Value, Present);
}

void HoldInBuffer(const VCB* Vcb, const ATTRIBUTE_RECORD_HEADER* Attribute, uint32_t Length, HELD_VALUE& Held) {
    CopyToWholeClusters(Vcb, NtfsAttributeValue(Attribute), Attribute->Form.Resident.ValueLength, Length, Held.Copy);
    Held.Bytes = Held.Copy.Get();
}

void WriteValueToClusters(IRP_CONTEXT* IrpContext, SCB* Scb, const void* WholeClusters, uint32_t Length) {
    NtfsWriteClustersDirect(IrpContext, Scb->Vcb, Scb, 0, const_cast<void*>(WholeClusters),
                            static_cast<uint32_t>(ClustersFromBytes(Scb->Vcb, Length)));
    Scb->ValidDataOnDisk = Length;
}

// The record held the only durable copy of the value. If the cache alone carried it on, a crash between the commit
// and the lazy writer's pass would turn bytes that were flushed long ago into zeros.
void KeepValueDurable(IRP_CONTEXT* IrpContext, SCB* Scb, uint32_t Length, HELD_VALUE& Held) {
    CopyToWholeClusters(Scb->Vcb, Held.Bytes, Length, Length, Held.Copy);
    WriteValueToClusters(IrpContext, Scb, Held.Copy.Get(), Length);
    NtfsWriteAttributeSizes(IrpContext, Scb, Length, /*AdvanceOnly=*/true, /*LogIt=*/true);
}

void HoldInCache(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* Attribute, uint32_t Length,
                 HELD_VALUE& Held) {
    NtfsPublishCacheSizes(Scb->FileObject, Scb);
    NtfsPinStreamData(IrpContext, Scb, 0, Length, &Held.Pin, &Held.Bytes);

    // The cache may be ahead of the record for user data. Other values are changed in the record alone.
    if (!NtfsIsTypeCodeUserData(Attribute->TypeCode)) RtlCopyMemory(Held.Bytes, NtfsAttributeValue(Attribute), Length);
}

}  // namespace

void NtfsCreateResidentAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                 const UNICODE_STRING* Name, const void* Value, uint32_t ValueLength,
                                 uint16_t AttributeFlags, bool Indexed, bool LogIt, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    ASSERT(AttributeFlags == 0 || TypeCode == $INDEX_ROOT || NtfsIsTypeCodeCompressible(TypeCode));
    ASSERT(!Indexed || Value != nullptr);

    const UNICODE_STRING& RecordName = NtfsNameOrEmpty(Name);
    ATTRIBUTE_RECORD_HEADER Header =
        NtfsMakeAttributeHeader(TypeCode, RESIDENT_FORM, SIZEOF_RESIDENT_ATTRIBUTE_HEADER, RecordName,
                                AttributeFlags & Fcb->Vcb->AttributeFlagsMask, ValueLength);
    if (Indexed) Header.Form.Resident.ResidentFlags = RESIDENT_FORM_INDEXED;

    ROOM_PASSES Passes;
    do {
        Passes.Count(IrpContext, Fcb);
        NtfsFindPlaceForAttribute(IrpContext, Fcb, Header, RecordName, Indexed ? Value : nullptr, Context);
        if (!Indexed && ShouldStartNonresident(Fcb->Vcb, Header, Context)) {
            return NtfsCreateNonresidentAttributeWithValue(IrpContext, Fcb, TypeCode, Name, Value, ValueLength,
                                                           Header.Flags, false, nullptr, LogIt, Context);
        }
    } while (!NtfsGetSpaceToInsert(IrpContext, Fcb, Header, &LogIt, Context));

    NtfsInsertAttributeRecord(IrpContext, Fcb, Header, RecordName, Value, ValueLength, LogIt, Context);
}

void NtfsCreateNonresidentAttributeWithValue(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                             const UNICODE_STRING* Name, const void* Value, uint32_t ValueLength,
                                             uint16_t AttributeFlags, bool WriteClustersDirectly, SCB* ExistingScb,
                                             bool LogIt, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    VCB* const Vcb = Fcb->Vcb;
    const bool LogValue = NtfsIsTypeValueLogged(Vcb, TypeCode);
    const bool ThroughCache = LogValue || !WriteClustersDirectly;

    SCB* const Scb =
        ExistingScb != nullptr ? ExistingScb : CreateUnloadedScb(IrpContext, Fcb, TypeCode, NtfsNameOrEmpty(Name));
    if (WriteClustersDirectly) SetFlag(Scb->ScbState, SCB_STATE_CONVERTED_TO_NONRESIDENT);

    NtfsCreateNonresidentAttribute(IrpContext, Scb, TypeCode, Name, AttributeFlags, true, LogIt, ValueLength, Context);
    NtfsLoadScbFromAttribute(IrpContext, Scb, NtfsFoundAttribute(Context));
    SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
    if (ThroughCache) NtfsCreateInternalStream(IrpContext, Scb, false);
    SetSizes(Scb, ValueLength, Min(Scb->Header.ValidDataLength, ValueLength));

    if (ValueLength != 0 && ThroughCache) {
        WriteValueToCache(IrpContext, Scb, Value, ValueLength, LogValue);
    } else if (ValueLength != 0) {
        WriteValueToClusters(IrpContext, Scb, Value, ValueLength);
    }

    SetSizes(Scb, ValueLength, ValueLength);
    NtfsWriteAttributeSizes(IrpContext, Scb, ValueLength, LogValue || WriteClustersDirectly,
                            LogIt || NtfsHasAttributeList(Context));
    NtfsPublishCacheSizes(Scb->FileObject, Scb);
    NtfsNoteAllocatedLength(Scb);
    NtfsNoteFileSize(Scb);
}

void NtfsMakeAttributeNonresident(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_RECORD_HEADER* Attribute,
                                  bool CreateSectionUnderway, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    const ATTRIBUTE_IDENTITY Identity(Attribute);
    const uint16_t Flags = NtfsIsTypeCodeCompressible(Identity.TypeCode) ? Attribute->Flags : 0;

    ATTRIBUTE_CURSOR LocalContext;
    if (Context == nullptr) {
        Context = &LocalContext;
        NtfsFindAttributeByName(IrpContext, Fcb, Identity.TypeCode, Identity.Name, false, Context);
    }
    if (NtfsFoundAttribute(Context) != Attribute || !NtfsIsAttributeResident(Attribute)) {
        DbgPrint("Could not find attribute being converted, About to raise corrupt ");
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    SCB* const Scb = NtfsCreateScb(IrpContext, Fcb, Identity.TypeCode, Identity.Name);
    NtfsLoadScbFromAttribute(IrpContext, Scb, Attribute);
    SetFlag(Scb->ScbState, SCB_STATE_CONVERTED_TO_NONRESIDENT);
    if (!CreateSectionUnderway) NtfsCreateInternalStream(IrpContext, Scb, false);

    // The cache cannot be taken through size 0 under a mapping.
    const bool Direct = CreateSectionUnderway || !MmCanFileBeTruncated(&Scb->NonpagedScb->SegmentObject, nullptr);
    const uint32_t Length = LengthToConvert(Scb, Attribute);
    HELD_VALUE Held;
    if (Length != 0) {
        Direct ? HoldInBuffer(Fcb->Vcb, Attribute, Length, Held)
               : HoldInCache(IrpContext, Scb, Attribute, Length, Held);
    }

    NtfsUnlinkAttributeRecord(IrpContext, Fcb, true, true, Context);
    NtfsCreateNonresidentAttributeWithValue(IrpContext, Fcb, Identity.TypeCode, &Identity.Name, Held.Bytes, Length,
                                            Flags, Direct, Scb, true, Context);
    if (Length != 0 && !Direct && !NtfsIsTypeValueLogged(Fcb->Vcb, Identity.TypeCode))
        KeepValueDurable(IrpContext, Scb, Length, Held);
}
