// `soak all`: the harnesses at their full sizes, each seed in a child process.
#pragma once

#include <map>

#include "system/runner/harness.h"

namespace orvane {

struct SoakPlan {
    std::map<Sanitizer, std::string> Programs;  // the builds of this program
    std::vector<std::string> Only;              // the names of the harnesses to run; none for all
    uint32_t Jobs;
};

// Goes on past failures, lists their commands at the end, and says whether there were none.
bool RunAll(const SoakPlan& Plan);

}  // namespace orvane
