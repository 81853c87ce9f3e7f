// The search for a filter, bug checks, assertions and debug prints.
#include "platform/raise.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

// Works in two passes. Filters are asked from the innermost outwards while the raiser's stack is
// still intact, and only an accepting one starts the C++ throw, which runs destructors on its way
// to that frame. Another verdict just moves the search outwards. If nobody accepts, the system
// stops.
void ExRaiseException(EXCEPTION_RECORD Record) {
    const EXCEPTION_POINTERS Exception{&Record, __builtin_frame_address(0)};
    for (FILTER_FRAME* Frame = FILTER_FRAME::Innermost; Frame != nullptr; Frame = Frame->Outer) {
        // A filter that raises is not asked about its own raise.
        FILTER_FRAME* const Innermost = std::exchange(FILTER_FRAME::Innermost, Frame->Outer);
        const FILTER_VERDICT Verdict = Frame->Routine(Frame->Filter, Exception);
        // Restored before the verdict is acted on, so the chain is whole again for the next filter
        // or the unwinding.
        FILTER_FRAME::Innermost = Innermost;
        if (Verdict == EXCEPTION_EXECUTE_HANDLER) throw UNWIND{Frame, Record.ExceptionCode};
    }
    KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<uint32_t>(Record.ExceptionCode),
                 reinterpret_cast<uintptr_t>(Record.ExceptionAddress), Record.ExceptionInformation[1],
                 Record.ExceptionInformation[2]);
}

// The return address is taken here so that the record names the caller of this function as the
// place of the exception. The helpers below do the same.
void ExRaiseStatus(NTSTATUS Status) { ExRaiseException({Status, __builtin_return_address(0), 0, {}}); }

void ExRaiseAccessViolation(const void* Address) {
    ExRaiseException(
        {STATUS_ACCESS_VIOLATION, __builtin_return_address(0), 2, {0, reinterpret_cast<uintptr_t>(Address)}});
}

void ExRaiseInPageError(NTSTATUS IoStatus, int64_t FileOffset) {
    ExRaiseException({STATUS_IN_PAGE_ERROR,
                      __builtin_return_address(0),
                      3,
                      {0, static_cast<uintptr_t>(FileOffset), static_cast<uint32_t>(IoStatus)}});
}

// The three statuses refused here point to faulty code rather than to a failed request.
// FsRtlNormalizeNtstatus puts Generic in their place.
bool FsRtlIsNtstatusExpected(NTSTATUS Status) {
    return Status != STATUS_ACCESS_VIOLATION && Status != STATUS_DATATYPE_MISALIGNMENT &&
           Status != STATUS_ILLEGAL_INSTRUCTION;
}

NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS Status, NTSTATUS Generic) {
    return FsRtlIsNtstatusExpected(Status) ? Status : Generic;
}

void KeBugCheckEx(uint32_t Code, uintptr_t Parameter1, uintptr_t Parameter2, uintptr_t Parameter3,
                  uintptr_t Parameter4) {
    std::fprintf(stderr, "Bug check 0x%02X (0x%08" PRIXPTR ", 0x%" PRIXPTR ", 0x%" PRIXPTR ", 0x%" PRIXPTR ")\n", Code,
                 Parameter1, Parameter2, Parameter3, Parameter4);
    std::abort();
}

namespace {

// Kernel formats use l for 32-bit values, but long has 64 bits on 64-bit Linux. So "%08lx" becomes
// "%08x", while text such as "all" keeps its letters. In "%%lu" the second percent sign ends the
// conversion, so that l stays as well.
std::string WithoutSizeLetters(std::string_view Format) {
    std::string Result;
    bool InConversion = false;
    for (const char Character : Format) {
        if (InConversion && Character == 'l') continue;
        Result += Character;
        InConversion = InConversion ? std::string_view("0123456789-+ #.*").find(Character) != std::string_view::npos
                                    : Character == '%';
    }
    return Result;
}

}  // namespace

void DbgPrint(const char* Format, ...) {
    // Longer output is cut to 511 characters and a terminator.
    char Text[512];
    va_list Arguments;
    va_start(Arguments, Format);
    std::vsnprintf(Text, sizeof(Text), WithoutSizeLetters(Format).c_str(), Arguments);
    va_end(Arguments);
    SystemReport({.Kind = DIAGNOSTIC_KIND::DebugPrint, .Text = Text});
}

// Message may be null, and then the text starts with the expression.
void RtlAssert(const char* Expression, const char* File, uint32_t Line, const char* Message) {
    const std::string Prefix = Message != nullptr ? std::string(Message) + " " : "";
    SystemReport(
        {.Kind = DIAGNOSTIC_KIND::Assertion, .Text = Prefix + Expression + " at " + File + ":" + std::to_string(Line)});
}
