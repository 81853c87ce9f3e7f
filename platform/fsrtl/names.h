// Name comparison for the other packages of the file system runtime.
#pragma once

#include <string_view>

// A null table stands for the system's own rules of case.
bool NamesEqualIgnoringCase(std::u16string_view First, std::u16string_view Second,
                            const char16_t* UpcaseTable = nullptr);
