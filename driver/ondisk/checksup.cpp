// The structure checks. Each is a routine that returns the first fault's message, or null, and reads a field only
// after it has shown that the field lies inside the structure; one place reports the fault.
#include "ondisk/checksup.h"

#include <bit>

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/verfysup/dirty.h"
#include "logging/records.h"
#include "logging/tables.h"
#include "ondisk/layout/filename.h"

namespace {

using FAULT = const char*;
constexpr FAULT NO_FAULT = nullptr;

// The array must end within the first stride, before the word that the array itself protects.
constexpr uint32_t MAX_UPDATE_SEQUENCE_OFFSET = 0x1EE;

// Turns a fault message into the bool that the public checks return. The assertion comes first, so
// a debug build stops before the volume is touched.
bool Report(IRP_CONTEXT* IrpContext, VCB* Vcb, FAULT Fault) {
    if (Fault == NO_FAULT) return true;
    ASSERTMSG(Fault, false);

    // The verdict stands even when the volume file cannot be reached.
    const NTSTATUS Recorded = IrpContext->ExceptionStatus;
    // Marking the volume dirty can itself fail. The status that stood before the attempt is then
    // put back, so that the failure does not replace what the caller had recorded.
    if (!NT_SUCCESS(NtfsTryExpected(IrpContext, [&] { NtfsMarkVolumeDirty(IrpContext, Vcb); })))
        IrpContext->ExceptionStatus = Recorded;
    return false;
}

// The count includes the sequence number itself, so one less than it is the number of strides.
// With 512-byte strides, a block of 4096 bytes needs a count of 9. A count of 0 wraps to a huge
// product, which matches no real size.
bool IsProtectedBlock(const MULTI_SECTOR_HEADER& Header, uint32_t Signature, uint32_t Size) {
    return Header.Signature == Signature && Header.UpdateSequenceOffset <= MAX_UPDATE_SEQUENCE_OFFSET &&
           (Header.UpdateSequenceCount - 1u) * SEQUENCE_NUMBER_STRIDE == Size;
}

// ---- Indexes

FAULT IndexHeaderFault(const INDEX_HEADER* Header, uint32_t BytesAvailable) {
    const bool IsNode = FlagOn(Header->Flags, INDEX_HEADER_NODE);
    const uint32_t SmallestEntry = sizeof(INDEX_ENTRY) + (IsNode ? INDEX_CHILD_POINTER_SIZE : 0);
    // The sum is taken in 64 bits because an offset near the top of 32 bits would wrap and pass.
    // Afterwards the first entry is known to lie within BytesInUse, and BytesInUse within the
    // bytes available.
    if (uint64_t{Header->EntriesOffset} + SmallestEntry > Header->BytesInUse ||
        Header->BytesInUse > Header->BytesAllocated || Header->BytesAllocated > BytesAvailable)
        return "Bad Index Header\n";

    // Offset never exceeds BytesInUse, since each length is checked against the remainder before
    // it is added; the subtraction therefore cannot wrap. Each step advances by at least
    // SmallestEntry, so the walk ends.
    for (uint32_t Offset = Header->EntriesOffset; Header->BytesInUse - Offset >= SmallestEntry;) {
        const INDEX_ENTRY* Entry = NtfsIndexEntryAt(Header, Offset);
        // Every entry must agree with the header on whether children exist. In a node, the larger
        // SmallestEntry has made room for the child pointer.
        if (Entry->Length < SmallestEntry || Entry->Length > Header->BytesInUse - Offset ||
            NtfsEntryHasChild(Entry) != IsNode)
            break;
        // Only an end entry makes the header valid. Running out of bytes before one is found falls
        // through to the fault.
        if (NtfsIsEndEntry(Entry)) return NO_FAULT;
        Offset += Entry->Length;
    }
    return "Bad Index Entry\n";
}

FAULT IndexRootFault(const VCB* Vcb, const INDEX_ROOT* Root, uint32_t ValueLength) {
    // The length is compared first, because the other conditions read fields of the root.
    if (ValueLength < sizeof(INDEX_ROOT) || Root->IndexedAttributeType != $FILE_NAME ||
        Root->CollationRule != COLLATION_FILE_NAME || !NtfsIsIndexBufferSizeValid(Vcb, Root))
        return "Bad Index Root\n";
    // Offsets in an index header count from the header, not from the root, so the space available
    // is what remains of the value from there on.
    return IndexHeaderFault(&Root->IndexHeader, ValueLength - offsetof(INDEX_ROOT, IndexHeader));
}

FAULT IndexBufferFault(const INDEX_BUFFER* Buffer, uint32_t Size) {
    if (!IsProtectedBlock(Buffer->MultiSectorHeader, INDEX_SIGNATURE, Size)) return "Invalid resident Index Buffer\n";
    return IndexHeaderFault(&Buffer->IndexHeader, Size - INDEX_BUFFER_HEADER_OFFSET);
}

// ---- Attribute records

FAULT ResidentAttributeFault(const VCB* Vcb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const uint32_t RecordLength = Attribute->RecordLength;
    const auto& Form = Attribute->Form.Resident;
    // Comparing ValueLength alone comes first: it bounds the value by the record's length, so that
    // adding the offset in the next condition cannot wrap.
    if (RecordLength < SIZEOF_RESIDENT_ATTRIBUTE_HEADER || RecordLength <= Form.ValueLength ||
        RecordLength < Form.ValueOffset + Form.ValueLength || !IsAligned(Form.ValueOffset, 8))
        return "Invalid resident attribute record header\n";

    switch (Attribute->TypeCode) {
        case $FILE_NAME:
            // The fixed part must be present before NtfsFileNameSize may read the name's length
            // from it.
            if (Form.ValueLength < FILE_NAME_HEADER_SIZE ||
                Form.ValueLength < NtfsFileNameSize(NtfsAttributeValue<FILE_NAME>(Attribute)))
                return "Invalid File Name attribute\n";
            return NO_FAULT;
        case $INDEX_ROOT:
            return IndexRootFault(Vcb, NtfsAttributeValue<INDEX_ROOT>(Attribute), Form.ValueLength);
        // These types are known, but their values are not examined here; code that reads them must
        // do its own checks.
        case $STANDARD_INFORMATION:
        case $ATTRIBUTE_LIST:
        case $OBJECT_ID:
        case $SECURITY_DESCRIPTOR:
        case $VOLUME_NAME:
        case $VOLUME_INFORMATION:
        case $DATA:
        case $INDEX_ALLOCATION:
        case $BITMAP:
        case $SYMBOLIC_LINK:
        case $EA_INFORMATION:
        case $EA:
            return NO_FAULT;
        default:
            return "Bad Attribute type code\n";
    }
}

// Reads a little-endian number of 0 to 8 bytes and extends its sign. Value starts as all ones when
// the top byte is negative, and the copy then replaces the low bytes: the single byte FE gives -2,
// while 80 00 gives 128. Size 0 gives 0.
int64_t ReadSignedField(const uint8_t* Field, uint32_t Size) {
    int64_t Value = Size != 0 && static_cast<int8_t>(Field[Size - 1]) < 0 ? -1 : 0;
    RtlCopyMemory(&Value, Field, Size);
    return Value;
}

// Decodes the runs as a reader would and checks each one. For LowestVcn 0, the bytes 21 18 34 56
// 00 mean one count byte and two LCN bytes: 0x18 clusters at LCN 0x5634. NextVcn becomes 24, so
// HighestVcn must be 23.
FAULT MappingPairsFault(const VCB* Vcb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const uint8_t* const End = Add2Ptr<uint8_t>(Attribute, Attribute->RecordLength);
    VCN NextVcn = Attribute->Form.Nonresident.LowestVcn;
    LCN Lcn = 0;

    // The first header byte can be read because the caller has shown that MappingPairsOffset is
    // less than RecordLength.
    for (const uint8_t* Pair = NtfsMappingPairs(Attribute); *Pair != 0;) {
        const uint32_t CountSize = *Pair & 0xF;
        const uint32_t LcnSize = *Pair >> 4;
        // ReadSignedField copies into eight bytes, so a larger size would overrun its result. The
        // LCN field is held to seven bytes, which keeps the change to Lcn small.
        if (CountSize > sizeof(VCN) || LcnSize >= sizeof(LCN)) return "Invalid maping pair byte count\n";

        // The byte after the pair is the next header, so it must exist too.
        if (PtrOffset(Pair, End) < 1 + CountSize + LcnSize + 1) return "Invalid maping pairs array\n";
        const int64_t Count = ReadSignedField(Pair + 1, CountSize);
        if (Count < 0 || __builtin_add_overflow(NextVcn, Count, &NextVcn)) return "Invalid maping pairs array\n";

        // A pair without an LCN field is a hole. It advances NextVcn but leaves Lcn alone, so the
        // next real run is still relative to the last real one.
        if (LcnSize != 0) {
            Lcn += ReadSignedField(Pair + 1 + CountSize, LcnSize);
            // Subtracting from TotalClusters avoids the overflow that Lcn + Count could suffer.
            if (Lcn < 0 || Count > Vcb->TotalClusters - Lcn) return "Invalid Lcn\n";
        }
        Pair += 1 + CountSize + LcnSize;
    }
    return NextVcn == Attribute->Form.Nonresident.HighestVcn + 1 ? NO_FAULT : "Disagreement with mapping pairs\n";
}

FAULT NonresidentAttributeFault(const VCB* Vcb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const auto& Form = Attribute->Form.Nonresident;
    // MAXLONGLONG is refused before anything adds 1 to HighestVcn, here and in MappingPairsFault.
    // LowestVcn may be one above HighestVcn: an attribute without clusters has 0 and -1.
    if (Attribute->RecordLength < SIZEOF_PARTIAL_NONRES_ATTR_HEADER || Form.HighestVcn == MAXLONGLONG ||
        Form.LowestVcn > Form.HighestVcn + 1 || Form.MappingPairsOffset >= Attribute->RecordLength ||
        Form.ValidDataLength > Form.FileSize || Form.FileSize > Form.AllocatedLength)
        return "Invalid nonresident attribute record header\n";
    return MappingPairsFault(Vcb, Attribute);
}

// A record that passes is followed by at least the type code of the next.
FAULT AttributeRecordFault(const VCB* Vcb, const FILE_RECORD_HEADER* FileRecord,
                           const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const uint32_t Size = Vcb->BytesPerFileRecordSegment;
    const uint32_t Offset = PtrOffset(FileRecord, Attribute);
    // The offset is tested before any field of the attribute is read, and it also keeps Size -
    // Offset from wrapping. The record must end strictly before the segment does, or there would
    // be no room for the next type code.
    if (Offset > Size - SIZEOF_RESIDENT_ATTRIBUTE_HEADER || Attribute->RecordLength >= Size - Offset ||
        !IsAligned(Attribute->RecordLength, 8) ||
        (Attribute->NameLength != 0 &&
         Attribute->NameOffset + Attribute->NameLength * sizeof(char16_t) > Attribute->RecordLength))
        return "Invalid attribute record header\n";

    // A RecordLength of 0 gets this far, but both routines demand at least their header's size.
    // That is what keeps the walk in FileRecordFault moving forward.
    if (Attribute->FormCode == RESIDENT_FORM) return ResidentAttributeFault(Vcb, Attribute);
    if (Attribute->FormCode == NONRESIDENT_FORM) return NonresidentAttributeFault(Vcb, Attribute);
    return "Invalid attribute form code\n";
}

FAULT FileRecordFault(const VCB* Vcb, const FILE_RECORD_HEADER* FileRecord) {
    constexpr FAULT BadHeader = "Invalid resident file record\n";
    const uint32_t Size = Vcb->BytesPerFileRecordSegment;
    const uint32_t First = FileRecord->FirstAttributeOffset;
    // These conditions bound First so that the first type code can be read, and align it; the
    // attributes keep that alignment because their lengths are multiples of 8.
    if (!IsProtectedBlock(FileRecord->MultiSectorHeader, FILE_SIGNATURE, Size) || First < sizeof(FILE_RECORD_HEADER) ||
        First > Size - SIZEOF_RESIDENT_ATTRIBUTE_HEADER || !IsAligned(First, 8) ||
        !FlagOn(FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE) || FileRecord->BytesAllocated != Size ||
        FileRecord->BytesInUse > Size)
        return BadHeader;

    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFirstAttribute(FileRecord);
    // Each attribute is checked before NtfsNextAttribute uses its length, so the next type code
    // read by the loop condition lies inside the segment.
    for (; Attribute->TypeCode != $END; Attribute = NtfsNextAttribute(Attribute)) {
        if (const FAULT Fault = AttributeRecordFault(Vcb, FileRecord, Attribute)) return Fault;
    }
    // The walk is bounded by the segment's size only, so the end marker must still be shown to lie
    // within the bytes in use.
    return PtrOffset(FileRecord, Attribute) + sizeof($END) <= FileRecord->BytesInUse ? NO_FAULT : BadHeader;
}

// ---- The log

bool NeedsAttribute(uint32_t Operation) {
    // The range test guards the table lookup. An operation outside the table is reported as
    // needing no attribute, not as invalid.
    return Operation < NTFS_LOG_OPERATION_COUNT && NtfsOperationNeedsAttribute[Operation];
}

bool IsLogRecordValid(const NTFS_LOG_RECORD_HEADER* Record, uint32_t Length, uint32_t TransactionId) {
    if (Length < sizeof(*Record) || !IsRestartIndexAligned(TransactionId, sizeof(TRANSACTION_ENTRY))) return false;
    if (!IsAligned(Record->RedoDataOffset, 8) || !IsAligned(Record->UndoDataOffset, 8)) return false;
    if (uint32_t{Record->RedoDataOffset} + Record->RedoLength > Length) return false;
    // A compensation record is not itself undone, so the range of its undo data is not tested.
    if (Record->UndoOperation != CompensationLogRecord &&
        uint32_t{Record->UndoDataOffset} + Record->UndoLength > Length)
        return false;
    // A TargetAttribute of 0 names no open attribute, which is acceptable only if neither the redo
    // nor the undo needs one.
    if (Record->TargetAttribute == 0 &&
        (NeedsAttribute(Record->RedoOperation) || NeedsAttribute(Record->UndoOperation)))
        return false;

    // The first test covered only the fixed header. When LCNs follow, the header grows with their
    // number and must be measured again.
    return Record->LcnCount == 0 || (IsRestartIndexAligned(Record->TargetAttribute, sizeof(OPEN_ATTRIBUTE_ENTRY)) &&
                                     NtfsLogRecordHeaderLength(Record->LcnCount) <= Length);
}

FAULT RestartTableFault(const RESTART_TABLE* Table, uint32_t Length) {
    // EntrySize is tested before it divides, and an entry must be able to hold its 32-bit link.
    // Dividing the space avoids the overflow of a product: 100 bytes after the header hold at most
    // 2 entries of 40.
    if (Length < sizeof(*Table) || Table->EntrySize < sizeof(uint32_t) || Length < sizeof(*Table) + Table->EntrySize ||
        (Length - sizeof(*Table)) / Table->EntrySize < Table->NumberEntries ||
        Table->AllocatedEntries > Table->NumberEntries ||
        Max(Table->FirstFree, Table->TailFree) > NtfsRestartTableSize(Table))
        return "Invalid Restart Table sizes\n";

    const uint32_t Size = NtfsRestartTableSize(Table);
    // Links are byte offsets from the start of the table, and 0 ends the list. A link must fall on
    // the start of an entry, not merely inside the table.
    const auto IsLink = [&](uint32_t Index) {
        return Index == 0 || (Index < Size && IsRestartIndexAligned(Index, Table->EntrySize));
    };
    const auto LinkAt = [&](uint32_t Index) { return ReadUnaligned<uint32_t>(Add2Ptr(Table, Index)); };

    if (!IsLink(Table->FirstFree) || !IsLink(Table->TailFree)) return "Invalid Restart Table List Head\n";

    // An entry begins with either the allocated mark or a link. All of them are checked before the
    // list is followed, so the loop below can read through any link it meets.
    for (uint32_t Index = sizeof(*Table); Index < Size; Index += Table->EntrySize) {
        if (LinkAt(Index) != RESTART_ENTRY_ALLOCATED && !IsLink(LinkAt(Index))) return "Invalid Restart Table Entry\n";
    }

    uint32_t Steps = 0;
    for (uint32_t Index = Table->FirstFree; Index != 0; Index = LinkAt(Index)) {
        // An allocated entry has no place on the free list. The step count catches a cycle, since
        // a sound list cannot visit more entries than the table has.
        if (LinkAt(Index) == RESTART_ENTRY_ALLOCATED || ++Steps > Table->NumberEntries)
            return "Invalid Restart Table Free List\n";
    }
    return NO_FAULT;
}

}  // namespace

bool NtfsIsIndexBufferSizeValid(const VCB* Vcb, const INDEX_ROOT* IndexRoot) {
    const uint32_t Blocks = IndexRoot->ClustersPerIndexBuffer;
    // A buffer smaller than a cluster is counted in small index blocks, any other in clusters.
    // With 4096-byte clusters and a 4096-byte buffer, the shift is 12 and Blocks must be 1. A
    // count of 0 is refused, as it has no single bit set.
    const uint32_t Shift =
        IndexRoot->BytesPerIndexBuffer < Vcb->BytesPerCluster ? SMALL_INDEX_BLOCK_SHIFT : Vcb->ClusterShift;
    return std::has_single_bit(Blocks) && Blocks << Shift == IndexRoot->BytesPerIndexBuffer;
}

bool NtfsCheckFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_RECORD_HEADER* FileRecord) {
    return Report(IrpContext, Vcb, FileRecordFault(Vcb, FileRecord));
}

bool NtfsCheckAttributeRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_RECORD_HEADER* FileRecord,
                              const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Report(IrpContext, Vcb, AttributeRecordFault(Vcb, FileRecord, Attribute));
}

bool NtfsCheckIndexRoot(IRP_CONTEXT* IrpContext, VCB* Vcb, const INDEX_ROOT* IndexRoot, uint32_t ValueLength) {
    return Report(IrpContext, Vcb, IndexRootFault(Vcb, IndexRoot, ValueLength));
}

bool NtfsCheckIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_BUFFER* IndexBuffer) {
    // The expected size comes from the index's SCB, not from the buffer under test.
    return Report(IrpContext, Scb->Vcb, IndexBufferFault(IndexBuffer, Scb->ScbType.Index.BytesPerIndexBuffer));
}

bool NtfsCheckIndexHeader(IRP_CONTEXT* IrpContext, const INDEX_HEADER* IndexHeader, uint32_t BytesAvailable) {
    return Report(IrpContext, IrpContext->Vcb, IndexHeaderFault(IndexHeader, BytesAvailable));
}

bool NtfsCheckLogRecord(IRP_CONTEXT* IrpContext, const NTFS_LOG_RECORD_HEADER* LogRecord, uint32_t LogRecordLength,
                        uint32_t TransactionId) {
    const bool Valid = IsLogRecordValid(LogRecord, LogRecordLength, TransactionId);
    return Report(IrpContext, IrpContext->Vcb, Valid ? NO_FAULT : "Invalid log record\n");
}

bool NtfsCheckRestartTable(const RESTART_TABLE* RestartTable, uint32_t TableLength) {
    const FAULT Fault = RestartTableFault(RestartTable, TableLength);
    ASSERTMSG(Fault, Fault == NO_FAULT);
    return Fault == NO_FAULT;
}
