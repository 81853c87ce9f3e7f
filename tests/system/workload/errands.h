// The requests that the model knows nothing of, in short sequences on files of their own, which snapshots leave out.
#pragma once

#include "host/client/volume.h"

namespace orvane {

struct Errand {
    std::string_view Name;
    // Throws Error for the first request that fails, and std::runtime_error for one that succeeds with a wrong answer.
    // It leaves nothing open, and does not depend on how far an earlier errand got.
    void (*Run)(const Volume&);
};

// Makes the files that the errands use.
void PrepareErrands(const Volume& Target);
std::span<const Errand> Errands();

}  // namespace orvane
