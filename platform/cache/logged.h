// The register of sections whose changes are logged.
#pragma once

#include "cache/records.h"

namespace Cache {

// For a section that ends. Its stripe is held.
void ForgetLoggedSection(SECTION& Section);

}  // namespace Cache
