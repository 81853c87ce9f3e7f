// Names are UTF-16 on a volume and UTF-8 on the host.
#pragma once

#include <string>

namespace orvane {

// A lone surrogate becomes the replacement character.
std::string ToUtf8(std::u16string_view Text);
// Throws Error (STATUS_OBJECT_NAME_INVALID) for bytes that are not UTF-8.
std::u16string ToUtf16(std::string_view Text);

}  // namespace orvane
