// The list of what is wrong. It is bounded, and with it the work that a hopeless image can cause.
#pragma once

#include <fmt/core.h>

#include "bytes.h"

namespace orvane::checker {

class Findings {
public:
    // Thrown to end the check once the list is full.
    struct Full {};

    template <class... Arguments>
    void Add(fmt::format_string<Arguments...> Text, Arguments&&... Values) {
        Lines.push_back(fmt::format(Text, std::forward<Arguments>(Values)...));
        if (Lines.size() == Limit) throw Full{};
    }

    // Runs a step. Damage that it meets becomes a finding about that file record, and the result false.
    template <class Step>
    bool Try(uint64_t Record, Step Run) {
        try {
            Run();
            return true;
        } catch (const Damage& Fault) {
            Add("record {}: {}", Record, Fault.what());
            return false;
        }
    }

    std::vector<std::string> Lines;

private:
    static constexpr size_t Limit = 100;
};

}  // namespace orvane::checker
