// Copying files and trees between the host and a volume. Nothing is overwritten and no part of a file is left behind.
// An entry that cannot be copied is complained of, and the rest goes on.
#pragma once

#include "host/client/volume.h"

namespace orvane {

void Put(const Volume& Target, const std::filesystem::path& HostPath, const std::u16string& VolumePath);
void Get(const Volume& Source, const std::u16string& VolumePath, const std::filesystem::path& HostPath);

}  // namespace orvane
