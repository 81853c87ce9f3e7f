// Damaged attribute records give a corruption status and the dirty bit.
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/filename.h"
#include "support/damage.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using RECORD = ATTRIBUTE_RECORD_HEADER;

// Damage is done to the disk while the volume is dismounted, so the driver meets it on its next
// mount and not in its cache.
class DamagedAttribute : public VolumeTest {
protected:
    void Edit(ATTRIBUTE_TYPE_CODE Type, void (*Change)(RECORD*)) {
        Vandal(*Disk).Attribute(u"\\F", checker::Type{Type}, [&](Patch At) { Change(&At.As<RECORD>()); });
    }

    // The dirty bit is looked up on the disk after the dismount, which proves that it was written
    // and not just set in memory.
    void ExpectCorruption() {
        EXPECT_STATUS(Volume.ReadFile(u"\\F"), STATUS_FILE_CORRUPT_ERROR);
        Advance(1);
        Dismount();
        Vandal(*Disk).Value(u"\\$Volume", checker::Type{$VOLUME_INFORMATION},
                            [](Patch At) { EXPECT_TRUE(At.As<VOLUME_INFORMATION>().VolumeFlags & VOLUME_DIRTY); });
    }

    // A name of 150 characters takes 300 bytes. Four links hold over 1200 bytes of names, more
    // than a 1 KB file record has room for, which pushes attributes out into other records.
    static std::u16string LinkName(int Number) { return Numbered(u"\\" + std::u16string(150, u'l'), Number); }

    void MakeFile(int Links = 0) {
        Volume.WriteFile(u"\\F", Noise(8 * KB));
        for (int Number = 0; Number < Links; ++Number) Volume.Open(u"\\F").Link(LinkName(Number));
        Dismount();
    }
};

TEST_F(DamagedAttribute, IsReportedAsCorruption) {
    // Each change breaks one field and leaves the others alone. In the mapping pairs, the low half
    // of the first byte counts the bytes of the length and the high half those of the cluster
    // change. So 0x09 claims a length of nine bytes and 0x90 a change of nine bytes, each wider
    // than a 64-bit number.
    const struct {
        const char* What;
        ATTRIBUTE_TYPE_CODE Type;
        void (*Change)(RECORD*);
    } Cases[] = {
        {"no length", $DATA, [](RECORD* A) { A->RecordLength = 0; }},
        {"too long", $DATA, [](RECORD* A) { A->RecordLength = 0x1000; }},
        {"name outside", $DATA, [](RECORD* A) { A->NameLength = 200; }},
        {"pairs outside", $DATA, [](RECORD* A) { A->Form.Nonresident.MappingPairsOffset = 0x800; }},
        {"wide length", $DATA, [](RECORD* A) { *NtfsMappingPairs(A) = 0x09; }},
        {"wide change", $DATA, [](RECORD* A) { *NtfsMappingPairs(A) = 0x90; }},
        {"boot sector", $DATA, [](RECORD* A) { memcpy(NtfsMappingPairs(A), "\x11\x02\x00", 4); }},
        {"off the volume", $DATA, [](RECORD* A) { memcpy(NtfsMappingPairs(A), "\x31\x02\x01\x01\x70", 6); }},
        {"past the last VCN", $DATA, [](RECORD* A) { A->Form.Nonresident.HighestVcn = 0; }},
        {"negative size", $DATA, [](RECORD* A) { A->Form.Nonresident.FileSize = -1; }},
        {"huge unit", $DATA, [](RECORD* A) { A->Flags = 1, A->Form.Nonresident.CompressionUnit = 25; }},
        {"short value", $STANDARD_INFORMATION, [](RECORD* A) { A->Form.Resident.ValueLength = 8; }},
        {"value outside", $FILE_NAME, [](RECORD* A) { A->Form.Resident.ValueLength = 0x10000; }},
    };
    MakeFile();
    const auto Sound = Disk->Clone();
    Allow.Damage = true;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Each case starts from a new copy of the sound disk, so damage does not add up and a
        // failure points to one case.
        Insert(Sound->Clone());
        Edit(Case.Type, Case.Change);
        ExpectCorruption();
    }
}

TEST_F(DamagedAttribute, AnInaccessibleStreamIsNotDamage) {
    MakeFile();
    // The low part of a file id is its record number; the cast drops the sequence number in the
    // top 16 bits.
    const auto Number = static_cast<uint32_t>(Volume.Open(u"\\F").Id());
    Dismount();
    Edit($DATA, [](RECORD* A) { A->Flags = ATTRIBUTE_FLAG_INACCESSIBLE; });
    EXPECT_STATUS(Volume.ReadFile(u"\\F"), STATUS_ACCESS_DENIED);
    Advance(1);
    Dismount();

    // The checker knows only the flags that the driver writes.
    Vandal(*Disk).Record(Number, [](Patch At) {
        // The search has no end check: it relies on the $DATA attribute that MakeFile() wrote.
        RECORD* Attribute = NtfsFirstAttribute(&At.As<FILE_RECORD_HEADER>());
        while (Attribute->TypeCode != $DATA) Attribute = NtfsNextAttribute(Attribute);
        Attribute->Flags = 0;
    });
}

TEST_F(DamagedAttribute, ListEntriesAreCheckedToo) {
    using ENTRY = ATTRIBUTE_LIST_ENTRY;
    // The changes apply to the last entry of the list. Adding 8 to its length therefore makes it
    // reach 8 bytes past the end.
    const struct {
        const char* What;
        void (*Change)(ENTRY&);
    } Cases[] = {
        {"no length", [](ENTRY& E) { E.RecordLength = 0; }},
        {"past the list", [](ENTRY& E) { E.RecordLength += 8; }},
        {"name outside", [](ENTRY& E) { E.AttributeNameLength = 100; }},
        {"unknown instance", [](ENTRY& E) { E.Instance = 999; }},
        {"another file's record", [](ENTRY& E) { E.SegmentReference = NtfsMakeFileReference(2, 2); }},
    };
    // The links are there to make the file need an attribute list; without one there would be
    // nothing to edit.
    MakeFile(4);
    const auto Sound = Disk->Clone();
    Allow.Damage = true;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        Insert(Sound->Clone());
        // Entries are sorted by type, so the last one belongs to the unnamed $DATA. Having no
        // name, it begins exactly sizeof(ENTRY) before the end.
        Vandal(*Disk).Value(u"\\F", checker::Type{$ATTRIBUTE_LIST},
                            [&](Patch At) { Case.Change(At.As<ENTRY>(At.size() - sizeof(ENTRY))); });
        ExpectCorruption();
    }
}

// A short name has at most 12 characters, as in 8.3, but here one of over 150 is marked as such.
// Removing the file must cope with that length.
TEST_F(DamagedAttribute, AnOverlongShortNameIsNotRemembered) {
    Volume.Create(u"\\F").Link(LinkName(0));
    // Leaves the long link as the file's only name.
    Volume.Remove(u"\\F");
    Dismount();
    Vandal(*Disk).Value(LinkName(0), checker::Type{$FILE_NAME},
                        [](Patch At) { At.As<FILE_NAME>().Flags = FILE_NAME_NTFS | FILE_NAME_DOS; });
    Volume.Remove(LinkName(0));
    EXPECT_FALSE(Volume.Exists(LinkName(0)));
}

TEST_F(DamagedAttribute, InstancesStayUniqueWhenTheirCounterWraps) {
    MakeFile();
    // The first new link can take 0xFFFF; after that the 16-bit counter starts again at 0, among
    // the numbers that the file's older attributes already use. Six links make sure that the wrap
    // is passed.
    Vandal(*Disk).Record(u"\\F", [](Patch At) { At.As<FILE_RECORD_HEADER>().NextAttributeInstance = 0xFFFF; });
    for (int Number = 0; Number < 6; ++Number) Volume.Open(u"\\F").Link(LinkName(Number));
    Dismount();
    EXPECT_TRUE(Volume.ReadFile(LinkName(5)) == Noise(8 * KB));
}

TEST_F(DamagedAttribute, ReplayKeepsThePairsOfACompressedStreamWithAShortHeader) {
    Volume.WriteFile(u"\\F", Noise(64 * KB));
    Dismount();
    // Only the flag changes. The header stays as short as that of an ordinary stream, without the
    // extra size field of a compressed one, so the mapping pairs start where that field would be.
    Edit($DATA, [](RECORD* A) { A->Flags = 1; });
    Allow.Damage = true;

    const File Packed = Volume.Open(u"\\F");
    // Appending changes the mapping pairs, and the flush puts that change into the log for the
    // replay after the cut.
    Packed.Append(Compressible(64 * KB));
    Packed.Flush();
    CutPower();
    // The old half shows that the pairs in place before the append survived, the new half that the
    // added ones were replayed.
    EXPECT_TRUE(Volume.ReadFile(u"\\F") == Noise(64 * KB) + Compressible(64 * KB));
}

}  // namespace
}  // namespace orvane
