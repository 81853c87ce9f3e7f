// Damaged attribute records give a corruption status and the dirty bit.
#include "ondisk/layout/attribute.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using RECORD = ATTRIBUTE_RECORD_HEADER;

class DamagedAttribute : public VolumeTest {
protected:
    // The file must be among the first, whose records lie in the MFT's first run.
    void Edit(int64_t Id, ATTRIBUTE_TYPE_CODE Type, void (*Change)(RECORD*)) {
        constexpr int64_t MftLcnOffset = 0x30;
        int64_t MftLcn;
        Disk->Read(MftLcnOffset, {reinterpret_cast<uint8_t*>(&MftLcn), sizeof(MftLcn)});
        const int64_t Offset = MftLcn * 4 * KB + static_cast<uint32_t>(Id) * KB;

        alignas(8) uint8_t Bytes[KB];
        Disk->Read(Offset, Bytes);
        RECORD* Attribute = NtfsFirstAttribute(reinterpret_cast<FILE_RECORD_HEADER*>(Bytes));
        while (Attribute->TypeCode < Type) Attribute = NtfsNextAttribute(Attribute);
        ASSERT_EQ(Attribute->TypeCode, Type);
        Change(Attribute);
        Disk->Write(Offset, Bytes);
    }

    int64_t MakeFile() {
        Volume.WriteFile(u"\\F", Noise(8 * KB));
        const int64_t Id = Volume.Open(u"\\F").Id();
        Dismount();
        return Id;
    }
};

TEST_F(DamagedAttribute, IsReportedAsCorruption) {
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
    const int64_t Id = MakeFile();
    const auto Sound = Disk->Clone();
    Allow.Damage = true;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        Insert(Sound->Clone());
        Edit(Id, Case.Type, Case.Change);
        EXPECT_STATUS(Volume.ReadFile(u"\\F"), STATUS_FILE_CORRUPT_ERROR);
        Advance(1);
        Dismount();
        Edit(VOLUME_DASD_NUMBER, $VOLUME_INFORMATION,
             [](RECORD* A) { EXPECT_TRUE(NtfsAttributeValue<VOLUME_INFORMATION>(A)->VolumeFlags & VOLUME_DIRTY); });
    }
}

TEST_F(DamagedAttribute, AnInaccessibleStreamIsNotDamage) {
    const int64_t Id = MakeFile();
    Edit(Id, $DATA, [](RECORD* A) { A->Flags = ATTRIBUTE_FLAG_INACCESSIBLE; });
    EXPECT_STATUS(Volume.ReadFile(u"\\F"), STATUS_ACCESS_DENIED);
    Dismount();
    Edit(Id, $DATA, [](RECORD* A) { A->Flags = 0; });
}

}  // namespace
}  // namespace orvane
