// The controls and queries that several of these tests send.
#pragma once

#include "core/records.h"
#include "support/fixture.h"

namespace orvane {

// Holds for the default format only. A test that formats with another cluster size must do its own
// arithmetic, as the bitmap test does with 512 bytes.
constexpr int64_t ClusterBytes = 4 * KB;

inline NTFS_VOLUME_DATA_BUFFER VolumeData(const Volume& Of) {
    return Of.OpenVolume().Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA);
}

inline bool IsDirty(const Volume& Of) { return Of.OpenVolume().Control<uint32_t>(FSCTL_IS_VOLUME_DIRTY) != 0; }

// What a request gave back: its status and as many bytes as it claims.
struct Answer {
    NTSTATUS Status;
    std::string Bytes;

    // A field that reaches past the answer fails the test and reads as zero instead of touching
    // memory outside. In an answer of 16 bytes an eight-byte field at 8 is fine, while one at 12
    // is not. Offsets need not be aligned.
    template <class Field>
    Field At(size_t Offset) const {
        EXPECT_LE(Offset + sizeof(Field), Bytes.size());
        return Offset + sizeof(Field) <= Bytes.size() ? ReadUnaligned<Field>(&Bytes[Offset]) : Field{};
    }
};

// Room must be the size that Send passes on, since the buffer is no larger. The status block
// starts at zero, so a request that reports no length yields an empty answer.
template <class Call>
Answer Collect(uint32_t Room, Call Send) {
    std::string Bytes(Room, '\0');
    IO_STATUS_BLOCK IoStatus{};
    const NTSTATUS Status = Send(&IoStatus, Bytes.data());
    Bytes.resize(IoStatus.Information);
    return {Status, Bytes};
}

// The input is one eight-byte number whatever the code, for instance a first cluster or a record
// number.
inline Answer Ask(const File& On, uint32_t Code, int64_t Input, uint32_t Room) {
    return Collect(Room, [&](IO_STATUS_BLOCK* IoStatus, void* Output) {
        return SysFsControlFile(On.Handle(), IoStatus, Code, &Input, sizeof(Input), Output, Room);
    });
}

inline Answer AskAbout(const File& On, FS_INFORMATION_CLASS Class, uint32_t Room = 200) {
    return Collect(Room, [&](IO_STATUS_BLOCK* IoStatus, void* Output) {
        return SysQueryVolumeInformationFile(On.Handle(), IoStatus, Output, Room, Class);
    });
}

// Summed over the processors.
inline uint32_t FullLogs(const File& On) {
    // The driver fills one entry for each processor, so the buffer has to hold them all.
    std::vector<VOLUME_STATISTICS> All(KeNumberProcessors());
    EXPECT_STATUS(SysFsControlFile(On.Handle(), {}, FSCTL_FILESYSTEM_GET_STATISTICS, nullptr, 0, All.data(),
                                   All.size() * sizeof(All[0])),
                  STATUS_SUCCESS);
    uint32_t Sum = 0;
    for (const VOLUME_STATISTICS& One : All) Sum += One.Ntfs.LogFileFullExceptions;
    return Sum;
}

}  // namespace orvane
