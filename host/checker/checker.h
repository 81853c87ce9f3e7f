// The judge of volumes: a read-only reader of the raw image that shares nothing with the driver or the formatter.
// To see what a volume holds, and where, there is reader.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvane::checker {

struct Image {
    int64_t Size;
    // Any range of bytes within the image; false when it cannot be read.
    std::function<bool(int64_t Offset, std::span<uint8_t> To)> Read;
};

struct Verdict {
    std::vector<std::string> Findings;  // one line each, without the dirty bit
    bool Dirty = false;
    bool AwaitsRestart = false;  // the log was not closed, so the findings may be no more than work cut short

    bool IsSound() const { return Findings.empty() && !Dirty; }
};

// The log is not replayed, so the volume must have been dismounted. No image crashes or hangs this.
Verdict Check(const Image& Raw);

}  // namespace orvane::checker
