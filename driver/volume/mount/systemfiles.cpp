// The system files at mount. Each open stream counts as one file object, which keeps it until the dismount.
#include "volume/mount/systemfiles.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/teardown.h"
#include "core/verfysup/dirty.h"
#include "io/cachesup/streams.h"
#include "lfs/lfs.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/lookup.h"
#include "volume/pool.h"

namespace {

// Opens the system files that a mount needs and copies into the VCB and VPB what is kept from
// them: the upcase table, the label, the dirty state and the volume's times. NtfsOpenSystemFile
// serves most of them. It is given a size while the MFT cannot yet be searched, and zero later,
// when the attribute itself supplies the sizes. The label and the times are found through the FCB
// of VolumeDasdScb, so NtfsOpenVolumeFile has to come before them.
constexpr UNICODE_STRING BAD_CLUSTER_STREAM_NAME = CountedString(u"$Bad");

// Stands in the SCB of a stream that is never cached.
constexpr uintptr_t UNCACHED_STREAM_MARKER = 1;

constexpr uint32_t UPCASE_CHARACTERS = 0x10000;
constexpr uint32_t UPCASE_BYTES = UPCASE_CHARACTERS * sizeof(char16_t);
constexpr int64_t MIN_UPCASE_FILE_SIZE = 512;

// The found attribute's value. Damage to the volume file is damage to the volume.
const void* VolumeFileValue(IRP_CONTEXT* IrpContext, const ATTRIBUTE_CONTEXT* Context, uint32_t MinimumLength) {
    // A minimum of zero accepts an empty value too. The result points into the file record and is
    // good only while Context holds it.
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    if (!NtfsIsAttributeResident(Attribute) || Attribute->Form.Resident.ValueLength < MinimumLength)
        NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    return NtfsAttributeValue(Attribute);
}

// No character reaches beyond 128 KB of the file, and those beyond a shorter one are their own upper case.
void ReadUpcaseTable(IRP_CONTEXT* IrpContext, SCB* Scb, char16_t* Table) {
    // The limit of 131072 bytes is applied before the cast, so a long file cannot be cut to a
    // wrong length.
    const auto Bytes = static_cast<uint32_t>(Min(Scb->Header.FileSize, UPCASE_BYTES));
    IO_STATUS_BLOCK IoStatus{};
    NTSTATUS Cause = STATUS_SUCCESS;
    // The status that the cache manager raises may hide the one behind it, so the filter keeps the
    // cause, which decides below between a passing failure and damage.
    const auto Filter = [&](const EXCEPTION_POINTERS& Exception) {
        Cause = Exception.Cause();
        return HandleExpected(Exception);
    };
    const NTSTATUS Raised = NtfsIgnoreFailure(
        IrpContext, [&] { CcCopyRead(Scb->FileObject, 0, Bytes, /*Wait=*/true, Table, &IoStatus); }, Filter);
    // Without a raise the filter has not run, and the result of the read is in IoStatus.
    if (NT_SUCCESS(Raised)) Cause = IoStatus.Status;

    // A page-in that lacked pool, or that the drive failed, says nothing of what the table holds.
    if (LfsIsTransientFailure(Cause)) NtfsRaiseStatus(IrpContext, Cause);
    if (!NT_SUCCESS(Cause)) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);

    // A file of 512 bytes supplies characters 0 to 255, and the loop fills in 256 to 65535. An odd
    // last byte is overwritten, as the division rounds down.
    for (uint32_t Character = Bytes / sizeof(char16_t); Character < UPCASE_CHARACTERS; ++Character)
        Table[Character] = static_cast<char16_t>(Character);
}

}  // namespace

void NtfsOpenSystemFile(IRP_CONTEXT* IrpContext, SCB** ScbSlot, VCB* Vcb, uint32_t FileNumber, int64_t Size,
                        ATTRIBUTE_TYPE_CODE AttributeTypeCode, bool Logged) {
    PAGED_CODE();
    // A slot that is already filled keeps its SCB, so the function can be called for a stream that
    // exists.
    if (*ScbSlot == nullptr) {
        const UNICODE_STRING* const Name = FileNumber == BAD_CLUSTER_FILE_NUMBER ? &BAD_CLUSTER_STREAM_NAME : nullptr;
        *ScbSlot =
            NtfsCreateScbForRestart(IrpContext, Vcb, NtfsSystemFileReference(FileNumber), AttributeTypeCode, Name, 0);
    }
    SCB* const Scb = *ScbSlot;
    // Still held on return; at the end of the mount ReleaseSystemFiles lets it go.
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    if (Logged) SetFlag(Scb->ScbState, SCB_STATE_LOGGED_STREAM);

    // Zero means that the size is unknown, not that the file is empty. A given size is marked as
    // initialized, so that it stands without a file record: 5000 bytes with 4 KB clusters allocate
    // 8192.
    if (Size != 0) {
        Scb->Header.AllocationSize = ClusterAlign(Vcb, Size);
        Scb->Header.FileSize = Size;
        Scb->Header.ValidDataLength = Size;
        SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);
    } else {
        NtfsLoadScbFromAttribute(IrpContext, Scb);
    }

    if (FileNumber != VOLUME_DASD_NUMBER && FileNumber != BAD_CLUSTER_FILE_NUMBER) {
        NtfsCreateInternalStream(IrpContext, Scb, /*UpdateScb=*/true);
    } else if (Scb->FileObject == nullptr) {
        // Counted like a real file object, and once only, since a second call finds the marker in
        // place. The marker is no address, so code that uses FileObject has to rule out these two
        // streams first.
        NtfsIncrementCloseCounts(Scb, /*SystemFile=*/true, /*ReadOnly=*/false);
        Scb->FileObject = reinterpret_cast<FILE_OBJECT*>(UNCACHED_STREAM_MARKER);
    }
}

void NtfsOpenVolumeFile(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    // The size is that of the whole volume and not zero, so no attribute is looked up.
    NtfsOpenSystemFile(IrpContext, &Vcb->VolumeDasdScb, Vcb, VOLUME_DASD_NUMBER,
                       BytesFromClusters(Vcb, Vcb->TotalClusters), $DATA, /*Logged=*/false);
    SCB* const Scb = Vcb->VolumeDasdScb;
    // In this stream, file offsets are volume offsets: cluster n of the file is cluster n of the
    // disk.
    NtfsAddMcbEntry(&Scb->Mcb, 0, 0, Vcb->TotalClusters);

    // Users open this stream, and their requests count on a paging resource.
    FCB* const Fcb = Scb->Fcb;
    if (Fcb->PagingIoResource == nullptr) Fcb->PagingIoResource.Publish(NtfsAllocateEresource());
    Scb->Header.PagingIoResource = Fcb->PagingIoResource;

    // These values are set by hand and marked as loaded, because they are not taken from the file
    // record here.
    SetFlag(Fcb->FcbState, FCB_STATE_DUPLICATE_INFO_LOADED);
    Fcb->LinkCount = 1;
    Fcb->TotalLinks = 1;
}

void NtfsOpenRootDirectory(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    FCB* const Fcb = NtfsCreateRootFcb(IrpContext, Vcb);
    SCB* const Scb = Vcb->RootIndexScb = NtfsCreateScb(IrpContext, Fcb, $INDEX_ALLOCATION, NtfsFileNameIndex);

    // The root's path is a lone backslash of 2 bytes, without a terminator. The lengths are set
    // after the allocation, so a raise there does not leave a length without a buffer.
    UNICODE_STRING& Name = Scb->ScbType.Index.NormalizedName;
    Name.Buffer = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, sizeof(char16_t), VOLUME_CONTROL_TAG);
    Name.Buffer[0] = u'\\';
    Name.Length = Name.MaximumLength = sizeof(char16_t);

    NtfsAcquireExclusiveScb(IrpContext, Scb);
    ATTRIBUTE_CURSOR Context;
    // Tests only that the index root exists, as a root directory without one is damage.
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $INDEX_ROOT, &Context))
        NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    NtfsLoadFcbInfoFromRecord(IrpContext, Fcb, /*LoadSecurity=*/true, nullptr);
}

void NtfsLoadUpcaseTable(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    NtfsOpenSystemFile(IrpContext, &Vcb->UpcaseTableScb, Vcb, UPCASE_TABLE_NUMBER, 0, $DATA, /*Logged=*/false);
    const int64_t FileSize = Vcb->UpcaseTableScb->Header.FileSize;
    if (FileSize < MIN_UPCASE_FILE_SIZE || FileSize > MAXULONG) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);

    POOL_BLOCK<char16_t> Table(PagedPool, UPCASE_BYTES, VOLUME_CONTROL_TAG);
    ReadUpcaseTable(IrpContext, Vcb->UpcaseTableScb, Table.Get());

    // The full count holds even for a short file, because ReadUpcaseTable has filled in the rest.
    Vcb->UpcaseTableSize = UPCASE_CHARACTERS;
    // Volumes with equal tables share one copy, which the first mount supplies. The global
    // resource, held exclusive by the mount, keeps two of them from setting it at once.
    if (NtfsData.SharedUpcaseTable == nullptr) {
        Vcb->UpcaseTable = NtfsData.SharedUpcaseTable = Table.Release();
        NtfsData.SharedUpcaseTableSize = UPCASE_CHARACTERS;
    } else {
        const bool Same = RtlEqualMemory(NtfsData.SharedUpcaseTable, Table.Get(), UPCASE_BYTES);
        // Release hands the block over to the VCB. If the tables are equal, the block stays with
        // Table and is freed on return.
        Vcb->UpcaseTable = Same ? NtfsData.SharedUpcaseTable : Table.Release();
    }
}

void NtfsReadVolumeLabel(IRP_CONTEXT* IrpContext, VPB* Vpb, VCB* Vcb) {
    PAGED_CODE();
    FCB* const Fcb = Vcb->VolumeDasdScb->Fcb;
    ATTRIBUTE_CURSOR Context;

    // Without a VPB the label is skipped and just the dirty state is brought up to date.
    if (Vpb != nullptr) {
        // Set first, so that a volume without a name attribute ends with an empty label.
        Vpb->VolumeLabelLength = 0;
        if (NtfsFindAttributeByType(IrpContext, Fcb, $VOLUME_NAME, &Context)) {
            const void* const Label = VolumeFileValue(IrpContext, &Context, 0);
            // Lengths are in bytes, and a longer name is cut to what the VPB can hold.
            Vpb->VolumeLabelLength = static_cast<uint16_t>(
                Min(NtfsFoundAttribute(&Context)->Form.Resident.ValueLength, MAXIMUM_VOLUME_LABEL_LENGTH));
            RtlCopyMemory(Vpb->VolumeLabel, Label, Vpb->VolumeLabelLength);
        }
    }

    if (NtfsFindAttributeByType(IrpContext, Fcb, $VOLUME_INFORMATION, &Context)) {
        const auto Information =
            ReadUnaligned<VOLUME_INFORMATION>(VolumeFileValue(IrpContext, &Context, sizeof(VOLUME_INFORMATION)));
        // Clears the flag as well as setting it. If the attribute is missing, the earlier state
        // stays.
        AssignFlag(Vcb->VcbState, VCB_STATE_VOLUME_DIRTY, FlagOn(Information.VolumeFlags, VOLUME_DIRTY));
    }
}

void NtfsCaptureVolumeTimes(IRP_CONTEXT* IrpContext, VCB* Vcb, bool MarkDirty) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Vcb->VolumeDasdScb->Fcb, $STANDARD_INFORMATION, &Context))
        NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);

    // Only the times in front of FileAttributes are demanded and copied, so a shorter, older form
    // of the attribute will do.
    constexpr uint32_t TIMES_LENGTH = offsetof(STANDARD_INFORMATION, FileAttributes);
    STANDARD_INFORMATION Times{};
    RtlCopyMemory(&Times, VolumeFileValue(IrpContext, &Context, TIMES_LENGTH), TIMES_LENGTH);
    Vcb->VolumeCreationTime = Times.CreationTime;
    Vcb->VolumeLastModificationTime = Times.LastModificationTime;
    Vcb->VolumeLastChangeTime = Times.LastChangeTime;
    Vcb->VolumeLastAccessTime = Times.LastAccessTime;

    // FailRestart calls this function for the sake of this step, and the times come along with it.
    if (MarkDirty) NtfsMarkVolumeDirty(IrpContext, Vcb);
}
