// The logged changes inside a file record or an index buffer. The primitives test nothing, so every byte that one will
// read or write is accounted for here first.
#include "logging/restrsup/changes.h"

#include "core/records.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/indexsup/apply.h"

namespace {

// Whether the log record holds a structure of that size at the action's data.
bool RecordHolds(const REPLAYED_ACTION& Action, uint32_t Bytes) {
    // Measured to the end of the whole log record and not by Action.Length, so a structure that
    // states its own length can be tested against the bytes really there.
    return Bytes <= PtrOffset(Action.Data, Action.RecordEnd);
}

// ---- Index nodes

// The place Offset bytes behind the header, if the entries lead exactly there.
INDEX_ENTRY* FindEntryPosition(const INDEX_HEADER* Header, int64_t Offset) {
    // The entries are walked from the first one because an offset out of the log proves nothing by
    // itself. With entries at 0x10 that are 0x20 and 0x28 long, the offsets 0x10, 0x30 and 0x58
    // can match; 0x38 is stepped over and gives null, as does a negative offset.
    int64_t At = Header->EntriesOffset;
    // The fixed part of an entry must lie in the used bytes before its Length may be read.
    while (At < Offset && At + int64_t{sizeof(INDEX_ENTRY)} <= Header->BytesInUse) {
        const uint16_t Length = NtfsIndexEntryAt(Header, At)->Length;
        // A zero length would keep the walk on the same entry forever.
        if (Length == 0) break;
        At += Length;
    }
    // The end of the used bytes counts as a position too, with no entry behind it. Whoever reads
    // the entry has to ask IsEntry first.
    return At == Offset && At <= Header->BytesInUse ? NtfsIndexEntryAt(Header, At) : nullptr;
}

// Whether a whole entry of at least that length is at the position.
bool IsEntry(const INDEX_HEADER* Header, const INDEX_ENTRY* Entry, uint32_t MinimumLength = sizeof(INDEX_ENTRY)) {
    // Cannot wrap, since FindEntryPosition returns no position beyond BytesInUse.
    const uint32_t Rest = Header->BytesInUse - PtrOffset(Header, Entry);
    return Rest >= sizeof(INDEX_ENTRY) && Entry->Length >= MinimumLength && Entry->Length <= Rest;
}

// The entry that the action inserts, if it is whole and there is room for it.
const INDEX_ENTRY* EntryToInsert(const REPLAYED_ACTION& Action, uint32_t FreeBytes) {
    const auto* Entry = static_cast<const INDEX_ENTRY*>(Action.Data);
    // The order matters: the fixed part must be inside the log record before Length is read, and
    // Length is then held against the record and the free space. What counts as free is up to the
    // caller, as a root grows inside its file record and a buffer has a fixed size.
    const bool Fits = RecordHolds(Action, sizeof(INDEX_ENTRY)) && Entry->Length >= sizeof(INDEX_ENTRY) &&
                      IsAligned(Entry->Length, 8) && RecordHolds(Action, Entry->Length) && Entry->Length <= FreeBytes &&
                      !FlagOn(Entry->Flags, INDEX_ENTRY_KEY_BY_POINTER);
    return Fits ? Entry : nullptr;
}

// The changes that leave a node's size alone, which are the same in a root and in a buffer.
bool ChangeNodeInPlace(const REPLAYED_ACTION& Action, INDEX_HEADER* Header, INDEX_ENTRY* Entry) {
    switch (Action.Operation) {
        case SetIndexRootChildBlock:
        case SetIndexBufferChildBlock:
            if (Action.Length < INDEX_CHILD_POINTER_SIZE) return false;
            // The entry needs room for the child pointer besides its fixed part, or the write
            // would run into the next entry.
            if (!IsEntry(Header, Entry, sizeof(INDEX_ENTRY) + INDEX_CHILD_POINTER_SIZE)) return false;
            // Data in a log record need not be aligned for a 64-bit read.
            NtfsApplyIndexEntryBlock(Entry, ReadUnaligned<int64_t>(Action.Data));
            return true;

        case UpdateIndexRootFileNameInfo:
        case UpdateIndexBufferFileNameInfo:
            if (Action.Length < sizeof(DUPLICATED_INFORMATION)) return false;
            // The file name information is preceded by a file reference, so both must fit behind
            // the fixed part.
            if (!IsEntry(Header, Entry,
                         sizeof(INDEX_ENTRY) + sizeof(FILE_REFERENCE) + sizeof(DUPLICATED_INFORMATION))) {
                return false;
            }
            NtfsApplyFileNameInfo(Entry, static_cast<const DUPLICATED_INFORMATION*>(Action.Data));
            return true;

        default:
            // The new entries replace the old ones from EntriesOffset on, so the limit is the
            // allocated size and not the bytes now in use.
            if (Header->EntriesOffset + Action.Length > Header->BytesAllocated) return false;
            NtfsApplyIndexEntries(Header, Action.Data, Action.Length);
            return true;
    }
}

// ---- File records

struct RECORD_CHANGE {
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
    // A reference to the caller's action, so a RECORD_CHANGE must not outlive it.
    const REPLAYED_ACTION& Action;
    FILE_RECORD_HEADER* FileRecord;
    ATTRIBUTE_RECORD_HEADER* Attribute;  // or the end marker
    uint32_t RecordOffset;
    // Counted from the start of the attribute, whereas RecordOffset counts from the start of the
    // file record.
    uint32_t InnerOffset;

    uint32_t FreeBytes() const { return NtfsFileRecordFreeBytes(FileRecord); }

    // Whether there is room for the attribute to end with the action's data.
    bool CanResize() const { return QuadAlign(InnerOffset + Action.Length) <= Attribute->RecordLength + FreeBytes(); }
};

// The attribute or the end marker at Offset, if the attributes lead exactly there and it lies in the used bytes.
ATTRIBUTE_RECORD_HEADER* FindAttributePosition(const FILE_RECORD_HEADER* FileRecord, uint32_t Offset) {
    // The walk is bounded by BytesInUse alone, which is good for nothing if it exceeds the record
    // itself.
    if (FileRecord->BytesInUse > FileRecord->BytesAllocated) return nullptr;

    // 64 bits wide, so that adding a damaged RecordLength cannot wrap.
    for (uint64_t At = FileRecord->FirstAttributeOffset; At <= Offset;) {
        if (At + FILE_RECORD_END_MARKER_SPACE > FileRecord->BytesInUse) break;

        ATTRIBUTE_RECORD_HEADER* Attribute = NtfsAttributeAt(FileRecord, At);
        if (Attribute->TypeCode == $END) return At == Offset ? Attribute : nullptr;
        // An attribute may not reach the end of the used bytes, because the end marker has to
        // follow it. This comes before the match below, so an attribute that is returned lies
        // wholly in the used bytes.
        if (Attribute->RecordLength == 0 || At + Attribute->RecordLength >= FileRecord->BytesInUse) break;
        if (At == Offset) return Attribute;
        At += Attribute->RecordLength;
    }
    return nullptr;
}

// The position may be the end marker. Whatever stood behind it is overwritten, so the limit is the
// size of the record: with 1024 bytes and RecordOffset 152, up to 872 bytes of data fit.
bool WriteTail(const RECORD_CHANGE& Change) {
    if (Change.RecordOffset + Change.Action.Length > Change.Vcb->BytesPerFileRecordSegment) return false;
    NtfsApplyFileRecordTail(Change.FileRecord, Change.Attribute, Change.Action.Data, Change.Action.Length);
    return true;
}

// The new attribute goes in front of the one at the position, or in front of the end marker.
bool Insert(const RECORD_CHANGE& Change) {
    const REPLAYED_ACTION& Action = Change.Action;
    const auto* New = static_cast<const ATTRIBUTE_RECORD_HEADER*>(Action.Data);
    // RecordLength can be read once the data is known to hold a header. It may differ from
    // Action.Length, so the larger of the two must fit the free space.
    if (Action.Length < SIZEOF_RESIDENT_ATTRIBUTE_HEADER || New->RecordLength < SIZEOF_RESIDENT_ATTRIBUTE_HEADER ||
        !IsAligned(New->RecordLength, 8) || !RecordHolds(Action, New->RecordLength) ||
        Max(Action.Length, New->RecordLength) > Change.FreeBytes()) {
        return false;
    }
    NtfsApplyInsertAttribute(Change.IrpContext, Change.FileRecord, Change.RecordOffset, New);
    return true;
}

bool UpdateValue(const RECORD_CHANGE& Change) {
    const REPLAYED_ACTION& Action = Change.Action;
    const ATTRIBUTE_RECORD_HEADER* Attribute = Change.Attribute;
    // Taken from the log record and not from Action.Length, which redo may have cut down to the
    // clusters that survive. Equal lengths mean bytes overwritten in place; unequal ones mean that
    // the value now ends with the data.
    const bool Resize = Action.LogRecord->RedoLength != Action.LogRecord->UndoLength;
    // A resize must start behind the header. For example, 53 bytes at InnerOffset 24 end at 77,
    // rounded up to 80; an attribute of 72 bytes then needs 8 free bytes in the file record.
    const bool Fits =
        Resize ? NtfsIsAttributeResident(Attribute) && Change.CanResize() &&
                     Change.InnerOffset >= Max(Attribute->Form.Resident.ValueOffset, SIZEOF_RESIDENT_ATTRIBUTE_HEADER)
               : Change.InnerOffset + Action.Length <= Attribute->RecordLength;
    if (!Fits) return false;

    NtfsApplyResidentValueChange(Change.IrpContext, Change.FileRecord, Change.RecordOffset, Change.InnerOffset,
                                 Action.Data, Action.Length, Resize);
    return true;
}

bool IsNonresident(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    // The length test ensures that the nonresident fields which callers go on to read are part of
    // the attribute.
    return !NtfsIsAttributeResident(Attribute) && Attribute->RecordLength >= SIZEOF_PARTIAL_NONRES_ATTR_HEADER;
}

bool ReplacePairs(const RECORD_CHANGE& Change) {
    const ATTRIBUTE_RECORD_HEADER* Attribute = Change.Attribute;
    // The new pairs run from InnerOffset to the end of the attribute. They may start at any point
    // from the first pair up to RecordLength, where they are simply appended.
    if (!IsNonresident(Attribute) ||
        Change.InnerOffset < Max(Attribute->Form.Nonresident.MappingPairsOffset, SIZEOF_PARTIAL_NONRES_ATTR_HEADER) ||
        Change.InnerOffset > Attribute->RecordLength || !Change.CanResize()) {
        return false;
    }
    NtfsApplyMappingPairsChange(Change.IrpContext, Change.Vcb, Change.FileRecord, Change.RecordOffset,
                                Change.InnerOffset, Change.Action.Data, Change.Action.Length);
    return true;
}

bool SetSizes(const RECORD_CHANGE& Change) {
    ATTRIBUTE_RECORD_HEADER* Attribute = Change.Attribute;
    // The data comes in a short and a long form. Anything shorter than the long form sets three
    // sizes and leaves TotalAllocated alone.
    const bool WithTotal = Change.Action.Length >= sizeof(NEW_ATTRIBUTE_SIZES);
    if (!IsNonresident(Attribute) || Change.Action.Length < SIZEOF_PARTIAL_ATTRIBUTE_SIZES) return false;
    // Without the full header, the place of TotalAllocated belongs to whatever follows the shorter
    // one.
    if (WithTotal && (!NtfsHasTotalAllocated(Attribute) || Attribute->RecordLength < SIZEOF_FULL_NONRES_ATTR_HEADER)) {
        return false;
    }

    const auto* Sizes = static_cast<const NEW_ATTRIBUTE_SIZES*>(Change.Action.Data);
    // Written directly, with no primitive in between. Every test is done by now, so a refusal
    // leaves no size half changed.
    Attribute->Form.Nonresident.AllocatedLength = Sizes->AllocationSize;
    Attribute->Form.Nonresident.FileSize = Sizes->FileSize;
    Attribute->Form.Nonresident.ValidDataLength = Sizes->ValidDataLength;
    if (WithTotal) Attribute->Form.Nonresident.TotalAllocated = Sizes->TotalAllocated;
    return true;
}

bool ChangeRoot(const RECORD_CHANGE& Change) {
    ATTRIBUTE_RECORD_HEADER* Attribute = Change.Attribute;
    if (Attribute->TypeCode != $INDEX_ROOT || !NtfsIsAttributeResident(Attribute)) return false;

    auto* Header = Add2Ptr<INDEX_HEADER>(NtfsAttributeValue(Attribute), offsetof(INDEX_ROOT, IndexHeader));
    // InnerOffset counts from the attribute but the walk counts from the index header. If the
    // header lies 0x30 bytes into the attribute, 0x40 becomes 0x10; anything below 0x30 turns
    // negative and is refused.
    INDEX_ENTRY* Position = FindEntryPosition(Header, int64_t{Change.InnerOffset} - PtrOffset(Attribute, Header));
    if (Position == nullptr) return false;

    switch (Change.Action.Operation) {
        case InsertIndexRootEntry: {
            // The root grows together with its attribute, so the room is that of the file record
            // and not of the node.
            const INDEX_ENTRY* Entry = EntryToInsert(Change.Action, Change.FreeBytes());
            if (Entry != nullptr)
                NtfsApplyRootEntryInsert(Change.IrpContext, Entry, Change.FileRecord, Attribute, Position);
            return Entry != nullptr;
        }
        case RemoveIndexRootEntry:
            if (!IsEntry(Header, Position) || !IsAligned(Position->Length, 8)) return false;
            NtfsApplyRootEntryDelete(Change.IrpContext, Position, Change.FileRecord, Attribute);
            return true;
        default:
            return ChangeNodeInPlace(Change.Action, Header, Position);
    }
}

}  // namespace

bool NtfsReplayInFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const REPLAYED_ACTION& Action,
                            FILE_RECORD_HEADER* FileRecord) {
    const uint32_t RecordOffset = Action.LogRecord->RecordOffset;
    ATTRIBUTE_RECORD_HEADER* Attribute = FindAttributePosition(FileRecord, RecordOffset);
    if (Attribute == nullptr) return false;

    const RECORD_CHANGE Change{
        IrpContext, Vcb, Action, FileRecord, Attribute, RecordOffset, Action.LogRecord->InnerOffset};
    if (Action.Operation == WriteFileRecordTail) return WriteTail(Change);
    if (Action.Operation == InsertAttribute) return Insert(Change);
    // The tail write and the insertion above can work at the end marker. The operations below read
    // or change an attribute, and the marker is none.
    if (Attribute->TypeCode == $END) return false;

    switch (Action.Operation) {
        case RemoveAttribute:
            NtfsApplyRemoveAttribute(IrpContext, FileRecord, RecordOffset);
            return true;
        case UpdateResidentValue:
            return UpdateValue(Change);
        case ReplaceMappingPairs:
            return ReplacePairs(Change);
        case SetAttributeSizes:
            return SetSizes(Change);
        default:
            // Every other operation is taken for one on an index root; ChangeRoot refuses it if
            // the attribute is of another type.
            return ChangeRoot(Change);
    }
}

bool NtfsReplayInIndexBuffer(const REPLAYED_ACTION& Action, INDEX_BUFFER* Buffer) {
    auto* Header = Add2Ptr<INDEX_HEADER>(Buffer, INDEX_BUFFER_HEADER_OFFSET);
    // Signed and 64 bits wide, so an InnerOffset that points before the index header becomes
    // negative and finds no position.
    const int64_t Offset = int64_t{Action.LogRecord->InnerOffset} - INDEX_BUFFER_HEADER_OFFSET;
    INDEX_ENTRY* Position = FindEntryPosition(Header, Offset);
    if (Position == nullptr) return false;

    switch (Action.Operation) {
        case InsertIndexBufferEntry: {
            const INDEX_ENTRY* Entry = EntryToInsert(Action, Header->BytesAllocated - Header->BytesInUse);
            if (Entry != nullptr) NtfsApplyBufferEntryInsert(Entry, Buffer, Position);
            return Entry != nullptr;
        }
        case RemoveIndexBufferEntry:
            if (!IsEntry(Header, Position)) return false;
            NtfsApplyBufferEntryDelete(Position, Buffer);
            return true;
        case WriteIndexBufferTail:
            // The old entry at the position is not examined, as the tail replaces it. With 4056
            // bytes allocated and Offset 96, up to 3960 bytes fit.
            if (Offset + Action.Length > Header->BytesAllocated) return false;
            NtfsApplyIndexBufferTail(Header, Position, Action.Data, Action.Length);
            return true;
        default:
            return ChangeNodeInPlace(Action, Header, Position);
    }
}
