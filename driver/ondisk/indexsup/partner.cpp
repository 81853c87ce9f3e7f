// Finding a name's partner, cheapest way first: in the same node, in the file's own record, and in the whole index.
// Another file's resource is only ever tried here, never waited for, because the directory is already held.
#include "ondisk/indexsup/partner.h"

#include "core/guards.h"
#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/strucsup/fcb.h"
#include "io/cachesup/streams.h"
#include "ondisk/colatsup.h"
#include "ondisk/indexsup/lookup.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

// Up to this size, searching the index costs less than reading a file record.
constexpr int64_t SMALL_INDEX_BYTES = 0x10000;

// A short name usually keeps this many leading characters of its long one.
constexpr uint32_t SHARED_PREFIX_LENGTH = 2;

enum RECORD_VERDICT { PartnerFound, PartnerAbsent, RecordDamaged, FileBusy };

struct PARTNER_SEARCH {
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
    FILE_REFERENCE File;
    uint8_t Flavour;
    FILE_NAME* Result;

    // Leaves out the duplicated information, which may be changing.
    bool Take(const FILE_NAME* Name) const {
        if (Name->Flags != Flavour) return false;

        constexpr uint32_t NamePart = offsetof(FILE_NAME, FileNameLength);
        Result->ParentDirectory = Name->ParentDirectory;
        Result->Info = {};
        RtlCopyMemory(Add2Ptr(Result, NamePart), Add2Ptr(Name, NamePart), NtfsFileNameSize(Name) - NamePart);
        return true;
    }

    bool Take(const INDEX_ENTRY* Entry) const {
        return NtfsUnsafeSegmentNumber(Entry->FileReference) == NtfsUnsafeSegmentNumber(File) &&
               Take(NtfsIndexEntryFileName(Entry));
    }
};

bool SearchLeaf(const PARTNER_SEARCH& Search, INDEX_CONTEXT* Cursor) {
    if (Cursor == nullptr || Cursor->CapturedChangeCount != Search.Scb->ScbType.Index.ChangeCount ||
        !NtfsRemapIndexLevel(Search.IrpContext, Search.Scb, Cursor, Cursor->StackTop))
        return false;

    for (const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Cursor->StackTop->NodeHeader); !NtfsIsEndEntry(Entry);
         Entry = NtfsNextIndexEntry(Entry)) {
        if (Search.Take(Entry)) return true;
    }
    return false;
}

// Keeps the file from changing until the cursor is released: by its resource if it is open, and otherwise by the
// table's mutex, without which nobody can open it.
bool TryHoldFile(VCB* Vcb, FILE_REFERENCE File, INDEX_CONTEXT* Cursor) {
    FCB_TABLE_HOLD Table(Vcb);
    FCB* Fcb = NtfsLookupFcb(Vcb, File);
    if (Fcb == nullptr) {
        Table.Held = false;
        SetFlag(Cursor->Flags, INDEX_CONTEXT_FCB_TABLE_ACQUIRED);
        return true;
    }
    if (!ExAcquireResourceSharedLite(Fcb->Resource, false)) return false;

    Fcb->ReferenceCount += 1;
    Cursor->AcquiredFcb = Fcb;
    return true;
}

// Null unless the record holds a whole FILE_NAME value.
const FILE_NAME* FileNameValue(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    const auto& Form = Attribute->Form.Resident;
    if (!NtfsIsAttributeResident(Attribute) || Form.ValueLength < FILE_NAME_HEADER_SIZE ||
        !IsAligned(Form.ValueOffset, 8) || uint64_t{Form.ValueOffset} + Form.ValueLength > Attribute->RecordLength)
        return nullptr;

    const auto* Name = NtfsAttributeValue<FILE_NAME>(Attribute);
    return NtfsFileNameSize(Name) <= Form.ValueLength ? Name : nullptr;
}

// Raises nothing, since the table's mutex may be held. A name in an extension record is left to the index search.
RECORD_VERDICT ScanFileRecord(const PARTNER_SEARCH& Search, const FILE_RECORD_HEADER* FileRecord) {
    if (!NtfsIsFileRecordUsable(Search.Scb->Vcb, Search.File, FileRecord)) return RecordDamaged;

    for (const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFirstAttribute(FileRecord); Attribute->TypeCode <= $FILE_NAME;
         Attribute = NtfsNextAttribute(Attribute)) {
        const uint32_t BytesLeft = FileRecord->BytesInUse - PtrOffset(FileRecord, Attribute) - sizeof($END);
        if (BytesLeft < SIZEOF_RESIDENT_ATTRIBUTE_HEADER ||
            Attribute->RecordLength < SIZEOF_RESIDENT_ATTRIBUTE_HEADER || Attribute->RecordLength > BytesLeft ||
            !IsAligned(Attribute->RecordLength, 8))
            return RecordDamaged;
        if (Attribute->TypeCode != $FILE_NAME) continue;

        const FILE_NAME* Name = FileNameValue(Attribute);
        if (Name == nullptr) return RecordDamaged;
        if (Search.Take(Name)) return PartnerFound;
    }
    return PartnerAbsent;
}

RECORD_VERDICT SearchFileRecord(const PARTNER_SEARCH& Search, const FCB* HeldFcb) {
    VCB* Vcb = Search.Scb->Vcb;
    PINNED Pin;
    FILE_RECORD_HEADER* FileRecord;
    NtfsMapMftRecord(Search.IrpContext, Vcb, Search.File, &Pin, &FileRecord, nullptr);

    SCOPED_INDEX_CONTEXT Holder(Search.IrpContext);
    const bool IsHeld = HeldFcb != nullptr && NtfsEqualMftRef(HeldFcb->FileReference, Search.File);
    return IsHeld || TryHoldFile(Vcb, Search.File, &Holder) ? ScanFileRecord(Search, FileRecord) : FileBusy;
}

// Walks the names that begin with Prefix.
bool SearchIndex(const PARTNER_SEARCH& Search, std::u16string_view Prefix) {
    alignas(FILE_NAME) uint8_t Bytes[sizeof(FILE_NAME) + (SHARED_PREFIX_LENGTH + 1) * sizeof(char16_t)]{};
    auto* Expression = reinterpret_cast<FILE_NAME*>(Bytes);
    Expression->FileNameLength = static_cast<uint8_t>(Prefix.size() + 1);
    char16_t* Characters = NtfsFileNameString(Expression).Buffer;
    Characters[Prefix.copy(Characters, SHARED_PREFIX_LENGTH)] = u'*';

    SCB* Scb = Search.Scb;
    NtfsUpcaseRoutines[COLLATION_FILE_NAME](Scb->Vcb->UpcaseTable, Scb->Vcb->UpcaseTableSize, Expression);

    SCOPED_INDEX_CONTEXT Cursor(Search.IrpContext);
    NtfsPositionIndexContext(Search.IrpContext, Scb, Expression, &Cursor);
    for (bool Next = false;
         NtfsMatchNextIndexEntry(Search.IrpContext, Scb, Expression, true, true, &Cursor, Next, nullptr); Next = true) {
        if (Search.Take(Cursor.CurrentLevel->Entry())) return true;
    }
    return false;
}

}  // namespace

const FILE_NAME* NtfsFindPartnerFileName(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, const INDEX_ENTRY* IndexEntry,
                                         PARTNER_NAME_BUFFER* Buffer, FCB* HeldFcb, bool* MustWait) {
    PAGED_CODE();
    *MustWait = false;
    const FILE_NAME* Name = NtfsIndexEntryFileName(IndexEntry);
    const auto Flavour = static_cast<uint8_t>(Name->Flags & (FILE_NAME_NTFS | FILE_NAME_DOS));
    ASSERT(NtfsIsHalfOfNamePair(Flavour));

    const PARTNER_SEARCH Search{IrpContext, Scb, IndexEntry->FileReference, NtfsPartnerFlavour(Flavour),
                                reinterpret_cast<FILE_NAME*>(Buffer->Bytes)};
    if (SearchLeaf(Search, Ccb->IndexContext)) return Search.Result;

    if (Scb->Header.AllocationSize > SMALL_INDEX_BYTES) {
        const RECORD_VERDICT Verdict = SearchFileRecord(Search, HeldFcb);
        if (Verdict == PartnerFound) return Search.Result;
        if (Verdict == RecordDamaged) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, &Search.File);
        if (Verdict == FileBusy && HeldFcb == nullptr) {
            Ccb->FcbToAcquire = Search.File;
            *MustWait = true;
            return nullptr;
        }
    }

    const std::u16string_view Prefix = NtfsFileNameString(Name).View().substr(0, SHARED_PREFIX_LENGTH);
    return SearchIndex(Search, Prefix) || SearchIndex(Search, u"") ? Search.Result : nullptr;
}
