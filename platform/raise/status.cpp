// The names and words of the status codes.
#include "platform/status.h"

namespace {

struct STATUS_TEXT {
    NTSTATUS Status;
    const char* Name;
    const char* Words;
};

constexpr STATUS_TEXT Texts[] = {
#define ORVANE_STATUS(Name, Value, Words) {Name, #Name, Words},
#include "platform/status.inc"
#undef ORVANE_STATUS
};

// The first match wins if two names share a value. An unknown status gets placeholder texts, so
// callers receive no null pointer. The strings are literals and outlive the returned copy.
STATUS_TEXT TextOf(NTSTATUS Status) {
    for (const STATUS_TEXT& Text : Texts)
        if (Text.Status == Status) return Text;
    return {Status, "an unknown status", "the request failed"};
}

}  // namespace

const char* StatusName(NTSTATUS Status) { return TextOf(Status).Name; }
const char* StatusWords(NTSTATUS Status) { return TextOf(Status).Words; }
