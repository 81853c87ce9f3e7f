// The OEM code page, for the runtime library's own use.
#pragma once

#include <optional>

// The character's byte in the code page, if it has one.
std::optional<char> RtlpToOem(char16_t Character);
