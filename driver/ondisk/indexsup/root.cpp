// The index root. Whenever a cursor's top level is pointed at it, its parameters and entries have been validated.
#include "ondisk/indexsup/root.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/value.h"
#include "ondisk/checksup.h"
#include "ondisk/indexsup/buffers.h"

namespace {

// The log describes a place in a buffer with 16 bits.

constexpr uint32_t INDEXED_TYPE_DIGITS = 7;

// "$I" and the type code's hexadecimal digits, each counted up from '0'.
struct INDEX_NAME : NOT_COPYABLE {
    // Each pass shifts the type right by whole digits and tests all that is left, so only zeros
    // before the first nonzero digit are dropped. For 0x30, digits 6 to 2 give 0 and are skipped,
    // digit 1 gives 3 and digit 0 gives 0x30, whose low four bits add '0': the name is "$I30". A
    // digit of 10 becomes ':', not 'A'.
    explicit INDEX_NAME(uint32_t IndexedAttributeType) {
        size_t Length = 2;
        for (int32_t Digit = INDEXED_TYPE_DIGITS - 1; Digit >= 0; --Digit) {
            if (const uint32_t Leading = IndexedAttributeType >> (4 * Digit); Leading != 0)
                Characters[Length++] = static_cast<char16_t>(u'0' + (Leading & 0xF));
        }
        String = CountedString({Characters, Length});
    }

    // Sized for the prefix and seven digits without a terminator, since String carries the length.
    // String points in here, so the object must stay where it was built.
    char16_t Characters[2 + INDEXED_TYPE_DIGITS] = {u'$', u'I'};
    UNICODE_STRING String;
};

// Null unless the attribute can hold a root and an end entry.
INDEX_ROOT* RootValue(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    // The lower bound on the length also lets callers subtract the offset of the index header from
    // it without wrapping.
    if (!NtfsIsAttributeResident(Attribute) || Attribute->Form.Resident.ValueLength < EMPTY_INDEX_ROOT_SIZE ||
        !IsAligned(Attribute->Form.Resident.ValueOffset, 8))
        return nullptr;
    return NtfsAttributeValue<INDEX_ROOT>(Attribute);
}

// A stream made for restart knows only the size of its buffers.
bool HasIndexParameters(const SCB* Scb) { return Scb->ScbType.Index.ClustersPerIndexBuffer.Acquire() != 0; }

// Returns false only when the attribute is missing, which each caller turns into its own status; a
// damaged root raises. The cursor's top level is written after validation, so a raise leaves it as
// it was.
bool FindRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    ATTRIBUTE_CONTEXT* Context = &IndexContext->AttributeContext;
    if (!NtfsFindAttributeByName(IrpContext, Scb->Fcb, $INDEX_ROOT, Scb->AttributeName, false, Context)) return false;

    ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFoundAttribute(Context);
    INDEX_ROOT* Root = RootValue(Attribute);
    if (Root == nullptr) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    if (!HasIndexParameters(Scb)) NtfsLoadIndexParameters(IrpContext, Scb, Attribute);
    // The node starts at IndexHeader, so the bytes before that are taken off the length it may
    // fill.
    NtfsValidateIndexNode(IrpContext, Scb, &Root->IndexHeader,
                          Attribute->Form.Resident.ValueLength - offsetof(INDEX_ROOT, IndexHeader));

    IndexContext->RootAttribute = Attribute;
    // The root lives inside a file record, so that record takes the place of an index buffer here.
    IndexContext->Base->BufferStart = NtfsContainingFileRecord(Context);
    IndexContext->Base->NodeHeader = &Root->IndexHeader;
    return true;
}

}  // namespace

BARE_INDEX_ROOT NtfsMakeBareIndexRoot(uint32_t IndexedAttributeType, uint32_t CollationRule,
                                      uint32_t BytesPerIndexBuffer, uint8_t ClustersPerIndexBuffer,
                                      const int64_t* Child) {
    // A child makes the end entry longer, and the sizes follow from its Length. The header and a
    // plain end entry take 16 bytes each, so Bytes is 32; a child's block number makes it 40. In
    // use and allocated are equal, as the root has no slack.
    const END_INDEX_ENTRY End = NtfsMakeEndEntry(Child);
    const uint32_t Bytes = sizeof(INDEX_HEADER) + End.Entry.Length;
    const INDEX_HEADER Header{sizeof(INDEX_HEADER), Bytes, Bytes, Child != nullptr ? INDEX_HEADER_NODE : uint8_t{0}};
    return {{IndexedAttributeType, CollationRule, BytesPerIndexBuffer, ClustersPerIndexBuffer, {}, Header}, End};
}

void NtfsCreateIndex(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t IndexedAttributeType, uint32_t CollationRule,
                     uint32_t BytesPerIndexBuffer, uint8_t ClustersPerIndexBuffer, ATTRIBUTE_CONTEXT* Context,
                     uint16_t AttributeFlags, bool NewIndex, bool LogIt) {
    PAGED_CODE();
    // Seven digits cover 28 bits; a larger type would not fit in INDEX_NAME.
    ASSERT(IndexedAttributeType != $UNUSED && IndexedAttributeType >> (4 * INDEXED_TYPE_DIGITS) == 0);
    const BARE_INDEX_ROOT Value = NtfsMakeBareIndexRoot(IndexedAttributeType, CollationRule, BytesPerIndexBuffer,
                                                        ClustersPerIndexBuffer, nullptr);
    // This path needs a Context and does not use AttributeFlags or LogIt. The new value has no
    // child, so the node flag goes as well.
    if (!NewIndex)
        return NtfsModifyAttributeValue(IrpContext, Fcb, 0, &Value, Value.Size(), true, false, false, true, Context);

    const INDEX_NAME Name(IndexedAttributeType);
    ATTRIBUTE_CURSOR Local;
    NtfsCreateResidentAttribute(IrpContext, Fcb, $INDEX_ROOT, &Name.String, &Value, Value.Size(), AttributeFlags, false,
                                LogIt, Context != nullptr ? Context : &Local);
}

void NtfsLoadIndexParameters(IRP_CONTEXT* IrpContext, SCB* Scb, const ATTRIBUTE_RECORD_HEADER* IndexRootAttribute) {
    PAGED_CODE();
    const VCB* Vcb = Scb->Vcb;
    const INDEX_ROOT* Root = RootValue(IndexRootAttribute);
    // All checks come before the first store, so a bad root leaves the SCB unchanged.
    if (Root == nullptr || Root->CollationRule >= COLLATION_NUMBER_RULES || !NtfsIsIndexBufferSizeValid(Vcb, Root) ||
        Root->BytesPerIndexBuffer > LARGEST_INDEX_BUFFER)
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    AssignFlag(Scb->ScbState, SCB_STATE_COMPRESSED, IndexRootAttribute->Flags != 0);
    SetFlag(Scb->AttributeFlags, IndexRootAttribute->Flags);

    // Readers that hold the file shared may get here together; the last field tells them that the rest is there.
    SCB_INDEX& Index = Scb->ScbType.Index;
    Index.AttributeBeingIndexed = Root->IndexedAttributeType;
    Index.CollationRule = Root->CollationRule;
    // Buffers smaller than a cluster are addressed in a smaller unit. With 4096-byte buffers,
    // 4096-byte clusters give the cluster shift, while 65536-byte clusters give the small one.
    Index.IndexBlockShift =
        Root->BytesPerIndexBuffer < Vcb->BytesPerCluster ? SMALL_INDEX_BLOCK_SHIFT : Vcb->ClusterShift;
    Index.BytesPerIndexBuffer = Root->BytesPerIndexBuffer;
    // This store must stay last: HasIndexParameters acquires the field, and once it is nonzero
    // FindRoot no longer loads the others.
    Index.ClustersPerIndexBuffer.Publish(Root->ClustersPerIndexBuffer);
}

bool NtfsIsIndexEmpty(IRP_CONTEXT* IrpContext, const ATTRIBUTE_RECORD_HEADER* IndexRootAttribute) {
    PAGED_CODE();
    const INDEX_ROOT* Root = RootValue(IndexRootAttribute);
    constexpr uint32_t Overhead = offsetof(INDEX_ROOT, IndexHeader) + sizeof(INDEX_ENTRY);
    // Ensures that the first entry's fixed part lies within the value, as no node validation runs
    // here. For a bare root of 48 bytes, Overhead is 32, so EntriesOffset may be at most 16, which
    // is just where that entry starts.
    if (Root == nullptr || Root->IndexHeader.EntriesOffset > IndexRootAttribute->Form.Resident.ValueLength - Overhead)
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR);

    const INDEX_ENTRY* First = NtfsFirstIndexEntry(&Root->IndexHeader);
    // An end entry with a child still leads to a buffer, so such an index does not count as empty.
    return NtfsIsEndEntry(First) && !NtfsEntryHasChild(First);
}

void NtfsReadIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    if (!FindRoot(IrpContext, Scb, IndexContext)) NtfsRaiseStatus(IrpContext, STATUS_OBJECT_PATH_NOT_FOUND);

    INDEX_LOOKUP_LEVEL* Top = IndexContext->Base;
    Top->EntryOffset = Top->NodeHeader->EntriesOffset;
    Top->BufferLsn = NtfsNodeLsn(Top);
    // The cursor is one level deep until a descent adds more.
    IndexContext->CurrentLevel = IndexContext->StackTop = Top;
    // Lets a later user of the cursor see that the index has changed since, as the partner search
    // does before it remaps a leaf.
    IndexContext->CapturedChangeCount = Scb->ScbType.Index.ChangeCount;
}

void NtfsRefreshIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    // The cursor stood on this root before, so its absence means corruption rather than a missing
    // index. The captured change count and LSN are not renewed.
    if (!FindRoot(IrpContext, Scb, IndexContext)) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
}
