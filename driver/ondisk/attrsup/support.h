// Small tools that the attribute and allocation code share.
#pragma once

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "logging/logsup/write.h"
#include "ondisk/attrsup/lookup.h"

constexpr uint32_t ATTRIBUTE_POOL_TAG = PoolTag("NtFA");

// Working memory: on the stack if it is small, else from pool, raising on failure.
class SCRATCH_BUFFER : NOT_COPYABLE {
public:
    SCRATCH_BUFFER(POOL_TYPE PoolType, size_t Bytes) {
        if (Bytes > sizeof(Inline))
            Pooled.Reset(FsRtlAllocatePoolWithTag<uint8_t>(PoolType, Bytes, ATTRIBUTE_POOL_TAG));
    }

    template <class T = uint8_t>
    T* Get() {
        return reinterpret_cast<T*>(Pooled ? Pooled.Get() : Inline);
    }

private:
    POOL_BLOCK<uint8_t> Pooled;
    alignas(8) uint8_t Inline[128];
};

// What it takes to find an attribute record again after records have moved.
class ATTRIBUTE_IDENTITY : NOT_COPYABLE {
public:
    explicit ATTRIBUTE_IDENTITY(const ATTRIBUTE_RECORD_HEADER* Attribute);

    // The record must still exist.
    ATTRIBUTE_RECORD_HEADER* Find(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) const;

    const ATTRIBUTE_TYPE_CODE TypeCode;
    const VCN LowestVcn;
    UNICODE_STRING Name;

private:
    SCRATCH_BUFFER Characters;
};

// Bounds a loop that makes room. Every pass moves something out, so only a damaged record keeps it going.
class ROOM_PASSES {
public:
    void Count(IRP_CONTEXT* IrpContext, FCB* Fcb) {
        if (++Passes > MAX_PASSES) NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

private:
    static constexpr uint32_t MAX_PASSES = 32;
    uint32_t Passes = 0;
};

inline const UNICODE_STRING& NtfsNameOrEmpty(const UNICODE_STRING* Name) {
    return Name != nullptr ? *Name : NtfsEmptyString;
}

inline bool NtfsIsMftFile(const FCB* Fcb) { return Fcb == Fcb->Vcb->MftScb->Fcb; }

inline int64_t NtfsMftOffsetOf(const VCB* Vcb, FILE_REFERENCE Reference) {
    return NtfsFullSegmentNumber(Reference) << Vcb->MftShift;
}

// The last cluster of the MFT that a file record touches.
inline VCN NtfsLastVcnOfFileRecord(const VCB* Vcb, uint32_t SegmentNumber) {
    return ClustersFromBytes(Vcb, (int64_t{SegmentNumber} + 1) << Vcb->MftShift) - 1;
}

inline bool NtfsIsInBaseRecord(const FCB* Fcb, const ATTRIBUTE_CONTEXT* Context) {
    return Context->FoundAttribute.MftFileOffset == NtfsMftOffsetOf(Fcb->Vcb, Fcb->FileReference);
}

inline bool NtfsIsOnlyAttribute(const FILE_RECORD_HEADER* FileRecord, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Attribute == NtfsFirstAttribute(FileRecord) && NtfsNextAttribute(Attribute)->TypeCode == $END;
}

// The clusters in a compression unit, or 1 for a stream that has none.
inline int64_t NtfsClustersPerUnit(const SCB* Scb) {
    if (!NtfsIsTypeCodeCompressible(Scb->AttributeTypeCode)) return 1;
    return Max(ClustersFromBytes(Scb->Vcb, Scb->CompressionUnit), 1);
}

// The SCB of the stream that a record belongs to, loaded from that record if it was not yet.
SCB* NtfsScbOfAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute);

// Tells the stream's cache, if FileObject is not null and there is one, of the SCB's sizes.
void NtfsPublishCacheSizes(FILE_OBJECT* FileObject, const SCB* Scb);

// Makes a failure of the request drop these VCNs from the run map, taking a snapshot if there is none.
void NtfsNoteModifiedVcns(IRP_CONTEXT* IrpContext, SCB* Scb, VCN LowestVcn, VCN HighestVcn);

// Pins the cursor's file record and logs a change at the cursor's place in it.
void NtfsLogAttributeChange(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context, const LOG_ACTION& Redo,
                            const LOG_ACTION& Undo, uint32_t InnerOffset = 0);

// Pins the cursor's file record and logs its image.
void NtfsLogContainingFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context, bool AsRedo);

// A base record that is being built without logging needs its image in the log before any logged change of it.
// Does that unless *LogIt is set already, and sets it.
void NtfsStartLoggingFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool* LogIt);
