// Deleting a file. The streams go first, since that may commit: until then the file keeps its names and its
// descriptor, so that a crash leaves a shorter file and not a nameless one. All the rest is one transaction.

#include "ondisk/attrsup/deletefile.h"

#include <span>

#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/indexsup/remove.h"
#include "ondisk/indexsup/root.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

// A set of file record numbers. Most files have one record, for which nothing is allocated.
class SEGMENT_SET : NOT_COPYABLE {
public:
    // The chain ends at First, which is part of the object itself; only the blocks in front of it
    // came from the lookaside list and go back there.
    ~SEGMENT_SET() {
        while (Newest != &First)
            ExFreeToLookasideList(&NtfsRecordsToDeleteLookasideList, std::exchange(Newest, Newest->Next));
    }

    // Newest block first. Only that one can be partly filled, so the older ones are read in full:
    // after six numbers the newest holds two and First holds four.
    template <class VISIT>
    void ForEach(VISIT Visit) const {
        for (const RECORDS_TO_DELETE* Block = Newest; Block != nullptr; Block = Block->Next) {
            for (uint32_t Number : std::span(Block->SegmentNumbers, Block == Newest ? UsedInNewest : PER_BLOCK))
                Visit(Number);
        }
    }

    // A record turns up once for every attribute in it, so a number already present is dropped;
    // otherwise the record would be freed more than once.
    void Add(uint32_t SegmentNumber) {
        bool Present = false;
        ForEach([&](uint32_t Number) { Present |= Number == SegmentNumber; });
        if (Present) return;

        if (UsedInNewest == PER_BLOCK) {
            auto* const Block =
                static_cast<RECORDS_TO_DELETE*>(ExAllocateFromLookasideList(&NtfsRecordsToDeleteLookasideList));
            // The full block becomes the next of the new one, so the chain stays whole and the
            // count starts again at zero for the new block.
            Block->Next = std::exchange(Newest, Block);
            UsedInNewest = 0;
        }
        Newest->SegmentNumbers[UsedInNewest++] = SegmentNumber;
    }

private:
    static constexpr uint32_t PER_BLOCK = std::extent_v<decltype(RECORDS_TO_DELETE::SegmentNumbers)>;

    RECORDS_TO_DELETE First{};
    RECORDS_TO_DELETE* Newest = &First;
    uint32_t UsedInNewest = 0;
};

// $UNUSED matches attributes of every type. The cursor stands on the record during Visit, which
// may therefore ask Context where the record lies.
template <class VISIT>
void ForEachAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context, VISIT Visit) {
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $UNUSED, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $UNUSED, Context)) {
        Visit(NtfsFoundAttribute(Context));
    }
}

// A stream spread over several records has LowestVcn 0 in its first one only, so its clusters are
// freed once and not again for each continuation.
bool StartsNonresidentStream(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return !NtfsIsAttributeResident(Attribute) && Attribute->Form.Nonresident.LowestVcn == 0;
}

// Raises if the name lies in a directory other than ParentScb, or if the file is its own parent.
// Both are checked before anything is removed from the index.
void DeleteFoundName(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, NAME_PAIR* NamePair,
                     const ATTRIBUTE_CONTEXT* Context) {
    const FILE_NAME* const FileName = NtfsFoundFileName(IrpContext, Fcb, Context);
    if (ParentScb == nullptr || ParentScb->Fcb == Fcb ||
        !NtfsEqualMftRef(FileName->ParentDirectory, ParentScb->Fcb->FileReference)) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }
    NtfsRememberName(NamePair, FileName);
    NtfsDeleteIndexEntry(IrpContext, ParentScb, FileName, Fcb->FileReference);
}

}  // namespace

void NtfsDeleteFileRecords(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, NAME_PAIR* NamePair) {
    PAGED_CODE();
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE);
    ScopeExit Charge([&] { ClearFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE); });

    ATTRIBUTE_CURSOR Context;
    ForEachAttribute(IrpContext, Fcb, &Context, [&](const ATTRIBUTE_RECORD_HEADER* Attribute) {
        ASSERT(Attribute->TypeCode != $INDEX_ROOT || NtfsIsIndexEmpty(IrpContext, Attribute));
        // The descriptor's clusters wait for the second pass, because this one may commit while
        // the file must still be complete enough to be found and opened.
        if (StartsNonresidentStream(Attribute) && Attribute->TypeCode != $SECURITY_DESCRIPTOR) {
            NtfsDeallocateRecordClusters(IrpContext, Fcb, &Context, true);
        }
    });

    SEGMENT_SET FileRecords;
    // The base record goes in first. The walk below meets it again, and Add ignores the
    // repetition.
    FileRecords.Add(NtfsUnsafeSegmentNumber(Fcb->FileReference));
    ForEachAttribute(IrpContext, Fcb, &Context, [&](const ATTRIBUTE_RECORD_HEADER* Attribute) {
        FileRecords.Add(NtfsUnsafeSegmentNumber(NtfsContainingFileReference(Fcb->Vcb, &Context)));
        if (Attribute->TypeCode == $FILE_NAME) {
            DeleteFoundName(IrpContext, Fcb, ParentScb, NamePair, &Context);
        } else if (Attribute->TypeCode == $SECURITY_DESCRIPTOR && StartsNonresidentStream(Attribute)) {
            NtfsDeallocateRecordClusters(IrpContext, Fcb, &Context, false);
        }
    });

    // The list's own clusters go after the walk, which needs the list to reach attributes in
    // extension records. A resident list has no clusters and disappears with the base record.
    if (NtfsFindAttributeByType(IrpContext, Fcb, $ATTRIBUTE_LIST, &Context) &&
        StartsNonresidentStream(NtfsFoundAttribute(&Context))) {
        NtfsDeallocateRecordClusters(IrpContext, Fcb, &Context, false);
    }

    Context.Reset();
    // Records are freed last, since both the walk and the search for the list read them.
    FileRecords.ForEach([&](uint32_t Number) { NtfsDeallocateMftRecord(IrpContext, Fcb->Vcb, Number); });
}

void NtfsCheckIndexRootsEmpty(IRP_CONTEXT* IrpContext, FCB* Fcb, bool* NotEmpty) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $INDEX_ROOT, &Context);
    // Stops at the first root with an entry, so Found is still true only if there is one. A file
    // without any index root yields false.
    while (Found && NtfsIsIndexEmpty(IrpContext, NtfsFoundAttribute(&Context))) {
        Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $INDEX_ROOT, &Context);
    }
    *NotEmpty = Found;
}
