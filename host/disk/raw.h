// A disk as the checker reads it.
#pragma once

#include <vector>

#include "host/checker/checker.h"
#include "host/disk/disk.h"

namespace orvane {

// The disk must outlive the image.
inline checker::Image ImageOf(Disk& Medium) {
    const auto Read = [&Medium](int64_t Offset, std::span<uint8_t> To) {
        const int64_t Start = AlignDown(Offset, Medium.SectorSize());
        const int64_t End = AlignUp(Offset + std::ssize(To), Medium.SectorSize());
        if (End - Start == std::ssize(To)) return NT_SUCCESS(Medium.Read(Offset, To));

        std::vector<uint8_t> Sectors(End - Start);
        if (!NT_SUCCESS(Medium.Read(Start, Sectors))) return false;
        RtlCopyMemory(To.data(), Sectors.data() + (Offset - Start), To.size());
        return true;
    };
    return {Medium.Size(), Read};
}

}  // namespace orvane
