// How the host reports a failure: a status and what it concerns.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/status.h"

namespace orvane {

// what() is one line: the subject, the reason in words, and the status's name.
class Error : public std::runtime_error {
public:
    // Without a reason, the status's own words are used.
    Error(NTSTATUS Status, std::string_view Subject, std::string_view Reason = {});
    // The failure of the last call to the host's system.
    static Error FromErrno(const std::filesystem::path& Path);

    NTSTATUS Status;
};

// Throws for an error or a warning.
void Check(NTSTATUS Status, std::u16string_view Subject);

// The status with which Action ends: the one that it returns or throws, else STATUS_SUCCESS.
template <class Routine>
NTSTATUS StatusOf(Routine&& Action) {
    try {
        if constexpr (std::is_same_v<std::decay_t<decltype(Action())>, NTSTATUS>) {
            return Action();
        } else {
            Action();
            return STATUS_SUCCESS;
        }
    } catch (const Error& Failure) {
        return Failure.Status;
    }
}

}  // namespace orvane
