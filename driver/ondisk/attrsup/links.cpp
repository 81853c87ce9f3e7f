// Adding and removing names. A name that is only long or only short always has a partner of the other flavour in the
// same directory; the two come and go in one transaction.

#include "ondisk/attrsup/links.h"

#include "io/cachesup/streams.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/indexsup/insert.h"
#include "ondisk/indexsup/lookup.h"
#include "ondisk/indexsup/remove.h"
#include "ondisk/namesup.h"

namespace {

// A longer name may not fit in a new file's record, and making room needs the record to be logged.
constexpr uint32_t MAX_UNLOGGED_NAME_LENGTH = 100;

// The generator's candidates all differ, so only a directory made to defeat it has this many taken.
constexpr uint32_t MAX_SHORT_NAME_CANDIDATES = 1'000'000;

// The link that is being added.
struct NEW_LINK {
    IRP_CONTEXT* IrpContext;
    SCB* ParentScb;
    FCB* Fcb;
    bool* LogIt;
    const NAME_PAIR* Tunnelled;
};

void SetName(FILE_NAME* FileName, const UNICODE_STRING& Name) {
    FileName->FileNameLength = static_cast<uint8_t>(Name.Characters());
    RtlCopyMemory(Add2Ptr(FileName, FILE_NAME_HEADER_SIZE), Name.Buffer, Name.Length);
}

void Describe(const NEW_LINK& Link, uint8_t Flavour, FILE_NAME* FileName) {
    FileName->ParentDirectory = Link.ParentScb->Fcb->FileReference;
    FileName->Info = Link.Fcb->Info;
    FileName->Flags = Flavour;
}

// The lookup may upcase the key, so the name is put in a second time.
bool LookUpName(IRP_CONTEXT* IrpContext, SCB* ParentScb, bool IgnoreCase, const UNICODE_STRING& Name, FILE_NAME* Key,
                INDEX_POSITION_HINT* IndexHint, INDEX_ENTRY** IndexEntry, BCB** Bcb) {
    SetName(Key, Name);
    const bool Found = NtfsFindIndexEntry(IrpContext, ParentScb, Key, IgnoreCase, IndexHint, Bcb, IndexEntry);
    SetName(Key, Name);
    return Found;
}

void StoreName(const NEW_LINK& Link, const FILE_NAME* FileName, INDEX_POSITION_HINT* IndexHint) {
    if (FileName->FileNameLength > MAX_UNLOGGED_NAME_LENGTH)
        NtfsStartLoggingFileRecord(Link.IrpContext, Link.Fcb, Link.LogIt);

    const uint32_t Size = NtfsFileNameSize(FileName);
    ATTRIBUTE_CURSOR Context;
    NtfsCreateResidentAttribute(Link.IrpContext, Link.Fcb, $FILE_NAME, nullptr, FileName, Size, 0, true, *Link.LogIt,
                                &Context);
    NtfsAddIndexEntry(Link.IrpContext, Link.ParentScb, FileName, Size, Link.Fcb->FileReference, IndexHint);
}

// False when the directory has the name already, in any case.
bool TryStorePartner(const NEW_LINK& Link, const UNICODE_STRING& Name, uint8_t Flavour) {
    SCRATCH_BUFFER Buffer(PagedPool, NtfsFileNameSizeFromLength(Name.Length));
    auto* const FileName = Buffer.Get<FILE_NAME>();
    Describe(Link, Flavour, FileName);

    PINNED Pin;
    INDEX_ENTRY* Entry;
    if (LookUpName(Link.IrpContext, Link.ParentScb, true, Name, FileName, nullptr, &Entry, &Pin)) return false;
    Pin.Unpin();
    StoreName(Link, FileName, nullptr);
    return true;
}

// A file that comes back under its short name gets its long name back too, if that is still free. True if it did.
bool NtfsCheckShortNameConflict(const NEW_LINK& Link) {
    const NAME_PAIR* const Names = Link.Tunnelled;
    return Names != nullptr && Names->Short.Length != 0 && Names->Long.Length != 0 &&
           TryStorePartner(Link, Names->Long, FILE_NAME_NTFS);
}

void NtfsAddFileNameAttribute(const NEW_LINK& Link, bool GenerateShortName, FILE_NAME* FileName,
                              INDEX_POSITION_HINT* IndexHint) {
    const UNICODE_STRING Name = NtfsFileNameString(FileName);
    uint8_t Flavour = 0;
    if (GenerateShortName) Flavour = NtfsIsFatNameValid(Name, false) ? FILE_NAME_NTFS | FILE_NAME_DOS : FILE_NAME_NTFS;

    // The long name may be the very one that is being added, which is not in the directory yet.
    const VCB* const Vcb = Link.Fcb->Vcb;
    if (FlagOn(Flavour, FILE_NAME_DOS) && Link.Tunnelled != nullptr &&
        !FsRtlAreNamesEqual(Name, Link.Tunnelled->Long, true, Vcb->UpcaseTable) && NtfsCheckShortNameConflict(Link)) {
        Flavour = FILE_NAME_DOS;
        NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Name);
    }

    Describe(Link, Flavour, FileName);
    StoreName(Link, FileName, IndexHint);
}

void NtfsAddShortNameAttribute(const NEW_LINK& Link, const UNICODE_STRING& LongName) {
    if (Link.Tunnelled != nullptr && Link.Tunnelled->Short.Length != 0 &&
        TryStorePartner(Link, Link.Tunnelled->Short, FILE_NAME_DOS)) {
        return;
    }

    GENERATE_NAME_CONTEXT Generator{};
    for (uint32_t Tried = 0; Tried < MAX_SHORT_NAME_CANDIDATES; ++Tried) {
        char16_t Characters[NTFS_MAX_SHORT_NAME_LENGTH];
        UNICODE_STRING Candidate{0, sizeof(Characters), Characters};
        RtlGenerate8dot3Name(LongName, FlagOn(NtfsData.Flags, NTFS_FLAGS_ALLOW_EXTENDED_CHAR), &Generator, &Candidate);
        if (Candidate.Characters() > 1 && Candidate.View().back() == u'.') Candidate.Length -= sizeof(char16_t);
        if (TryStorePartner(Link, Candidate, FILE_NAME_DOS)) return;
    }
    NtfsRaiseStatus(Link.IrpContext, STATUS_OBJECT_NAME_COLLISION);
}

// The file's first name in the directory for which Matches holds. Its absence is corruption.
template <class MATCHES>
FILE_NAME* FindName(IRP_CONTEXT* IrpContext, FCB* Fcb, const SCB* ParentScb, ATTRIBUTE_CONTEXT* Context,
                    MATCHES Matches) {
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, Context)) {
        FILE_NAME* const FileName = NtfsFoundFileName(IrpContext, Fcb, Context);
        if (NtfsEqualMftRef(FileName->ParentDirectory, ParentScb->Fcb->FileReference) && Matches(FileName))
            return FileName;
    }
    NtfsRaiseCorruptFile(IrpContext, Fcb);
}

// The index goes first, while the record is still there to serve as its key.
void RemoveFoundName(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, const FILE_NAME* FileName, NAME_PAIR* NamePair,
                     ATTRIBUTE_CONTEXT* Context) {
    if (ParentScb->Fcb == Fcb) NtfsRaiseCorruptFile(IrpContext, Fcb);
    NtfsRememberName(NamePair, FileName);
    NtfsDeleteIndexEntry(IrpContext, ParentScb, FileName, Fcb->FileReference);
    NtfsRemoveAttributeRecord(IrpContext, Fcb, true, false, Context);
}

}  // namespace

void NtfsAddFileLink(IRP_CONTEXT* IrpContext, bool ShortNamesAllowed, SCB* ParentScb, FCB* Fcb, FILE_NAME* FileName,
                     bool* LogIt, uint8_t* NameFlags, INDEX_POSITION_HINT* IndexHint, const NAME_PAIR* TunnelledNames) {
    PAGED_CODE();
    bool Always = true;
    const NEW_LINK Link{IrpContext, ParentScb, Fcb, LogIt != nullptr ? LogIt : &Always, TunnelledNames};

    NtfsAddFileNameAttribute(Link, ShortNamesAllowed && FlagOn(NtfsData.Flags, NTFS_FLAGS_CREATE_8DOT3_NAMES), FileName,
                             IndexHint);
    *NameFlags = FileName->Flags;
    if (FileName->Flags == FILE_NAME_NTFS) NtfsAddShortNameAttribute(Link, NtfsFileNameString(FileName));
}

FILE_NAME* NtfsFindNameOfFlavour(IRP_CONTEXT* IrpContext, FCB* Fcb, const SCB* ParentScb, uint8_t Flavour,
                                 ATTRIBUTE_CONTEXT* Context) {
    return FindName(IrpContext, Fcb, ParentScb, Context, [&](const FILE_NAME* Name) { return Name->Flags == Flavour; });
}

void NtfsRemoveFileLink(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, const UNICODE_STRING& Name,
                        NAME_PAIR* NamePair) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    const FILE_NAME* const FileName = FindName(IrpContext, Fcb, ParentScb, &Context, [&](const FILE_NAME* Other) {
        return NtfsFileNameString(Other).View() == Name.View();
    });

    const uint8_t Flavour = FileName->Flags;
    RemoveFoundName(IrpContext, Fcb, ParentScb, FileName, NamePair, &Context);
    Context.Reset();
    if (NtfsIsHalfOfNamePair(Flavour)) {
        NtfsRemoveLinkOfFlavour(IrpContext, Fcb, ParentScb, NtfsPartnerFlavour(Flavour), NamePair);
    }
}

void NtfsRemoveLinkOfFlavour(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, uint8_t Flavour, NAME_PAIR* NamePair) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    const FILE_NAME* const FileName = NtfsFindNameOfFlavour(IrpContext, Fcb, ParentScb, Flavour, &Context);
    RemoveFoundName(IrpContext, Fcb, ParentScb, FileName, NamePair, &Context);
}

bool NtfsFindFileNameInIndex(IRP_CONTEXT* IrpContext, SCB* ParentScb, bool IgnoreCase, const UNICODE_STRING& Name,
                             FILE_NAME** FileNameKey, uint32_t* KeySize, INDEX_POSITION_HINT* IndexHint,
                             INDEX_ENTRY** IndexEntry, BCB** Bcb) {
    PAGED_CODE();
    if (Name.Characters() > NTFS_MAX_FILE_NAME_LENGTH) NtfsRaiseStatus(IrpContext, STATUS_OBJECT_NAME_INVALID);

    // Twice the size, so that the later components of a path seldom need another.
    if (const uint32_t Needed = NtfsFileNameSizeFromLength(Name.Length); *KeySize < Needed) {
        auto* const Larger = FsRtlAllocatePoolWithTag<FILE_NAME>(PagedPool, 2 * Needed, ATTRIBUTE_POOL_TAG);
        if (*FileNameKey != nullptr) ExFreePool(*FileNameKey);
        *FileNameKey = Larger;
        *KeySize = 2 * Needed;
    }

    FILE_NAME* const Key = *FileNameKey;
    Key->ParentDirectory = ParentScb->Fcb->FileReference;
    Key->Info = {};
    Key->Flags = 0;
    return LookUpName(IrpContext, ParentScb, IgnoreCase, Name, Key, IndexHint, IndexEntry, Bcb);
}
