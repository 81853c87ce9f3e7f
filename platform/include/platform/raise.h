// Raising a status, bug checks and assertions.
//
// A raise has two phases. First the thread's active filters are asked, innermost first, while every frame is
// still intact. Only when one accepts is the stack unwound to it, running guards and TryFinally blocks.
#pragma once

#include <optional>

#include "platform/base.h"

struct EXCEPTION_RECORD {
    NTSTATUS ExceptionCode;
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[3];  // an in-page error has the paging read's status in the third
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;  // the raiser's stack frame

    NTSTATUS Code() const { return ExceptionRecord->ExceptionCode; }

    // The same, except that an in-page error gives the status of the read that failed.
    NTSTATUS Cause() const {
        const bool InPage = Code() == STATUS_IN_PAGE_ERROR && ExceptionRecord->NumberParameters > 2;
        return InPage ? static_cast<NTSTATUS>(ExceptionRecord->ExceptionInformation[2]) : Code();
    }
};

enum FILTER_VERDICT { EXCEPTION_CONTINUE_SEARCH, EXCEPTION_EXECUTE_HANDLER };

constexpr FILTER_VERDICT HandleIf(bool Accept) {
    return Accept ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

// Any status may be raised, also a warning or a success. A raise that no filter accepts is a bug check.
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);
[[noreturn]] void ExRaiseException(EXCEPTION_RECORD Record);
[[noreturn]] void ExRaiseAccessViolation(const void* Address);
[[noreturn]] void ExRaiseInPageError(NTSTATUS IoStatus, int64_t FileOffset);

// False for the faults of a broken program (access violation, misalignment, illegal instruction), else true.
bool FsRtlIsNtstatusExpected(NTSTATUS Status);
NTSTATUS FsRtlNormalizeNtstatus(NTSTATUS Status, NTSTATUS Generic);

// The two filters that need no context.
inline FILTER_VERDICT HandleEverything(const EXCEPTION_POINTERS&) { return EXCEPTION_EXECUTE_HANDLER; }
inline FILTER_VERDICT HandleExpected(const EXCEPTION_POINTERS& Exception) {
    return HandleIf(FsRtlIsNtstatusExpected(Exception.Code()));
}

// A link in the thread's chain of active filters.
struct FILTER_FRAME : NOT_COPYABLE {
    using ROUTINE = FILTER_VERDICT(void* Filter, const EXCEPTION_POINTERS&);
    static inline constinit thread_local FILTER_FRAME* Innermost = nullptr;

    FILTER_FRAME(ROUTINE* Routine, void* Filter) : Outer(Innermost), Routine(Routine), Filter(Filter) {
        Innermost = this;
    }
    ~FILTER_FRAME() { Innermost = Outer; }

    FILTER_FRAME* const Outer;
    ROUTINE* const Routine;
    void* const Filter;
};

// What travels up the stack once a filter has accepted.
struct UNWIND {
    const FILTER_FRAME* Target;
    NTSTATUS Code;
};

// Runs Body(). On a raise inside it, Filter(const EXCEPTION_POINTERS&) is asked before anything is unwound; if it
// accepts, the result is Handler(NTSTATUS Code). Body and Handler return the same type, which may be void.
template <class BODY, class FILTER, class HANDLER>
auto TryExcept(BODY&& Body, FILTER Filter, HANDLER&& Handler) -> decltype(Body()) {
    NTSTATUS Code;
    {
        FILTER_FRAME Frame(
            [](void* Context, const EXCEPTION_POINTERS& Exception) -> FILTER_VERDICT {
                return (*static_cast<FILTER*>(Context))(Exception);
            },
            &Filter);
        try {
            return Body();
        } catch (const UNWIND& Unwind) {
            if (Unwind.Target != &Frame) throw;
            Code = Unwind.Code;
        }
    }
    return Handler(Code);
}

// Runs a Body that returns nothing. Gives the status that Filter accepted, or STATUS_SUCCESS.
template <class BODY, class FILTER>
NTSTATUS TryStatus(BODY&& Body, FILTER Filter) {
    return TryExcept(
        [&] {
            Body();
            return STATUS_SUCCESS;
        },
        std::move(Filter), [](NTSTATUS Code) { return Code; });
}

// Runs Body(), then Finally(bool Abnormal) however Body ended. A raise inside Finally replaces the one in flight.
template <class BODY, class FINALLY>
auto TryFinally(BODY&& Body, FINALLY&& Finally) -> decltype(Body()) {
    using RESULT = decltype(Body());
    std::optional<UNWIND> InFlight;
    [[maybe_unused]] std::conditional_t<std::is_void_v<RESULT>, bool, RESULT> Result{};
    try {
        if constexpr (std::is_void_v<RESULT>) {
            Body();
        } else {
            Result = Body();
        }
    } catch (const UNWIND& Unwind) {
        InFlight = Unwind;
    }
    Finally(InFlight.has_value());
    if (InFlight) throw UNWIND(*InFlight);
    if constexpr (!std::is_void_v<RESULT>) return Result;
}

// ---- Stopping and diagnostics

constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr uint32_t REFERENCE_BY_POINTER = 0x18;
constexpr uint32_t KMODE_EXCEPTION_NOT_HANDLED = 0x1E;
constexpr uint32_t FILE_SYSTEM = 0x22;
constexpr uint32_t NTFS_FILE_SYSTEM = 0x24;
constexpr uint32_t CACHE_MANAGER = 0x34;
constexpr uint32_t NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr uint32_t MUST_SUCCEED_POOL_EMPTY = 0x41;
constexpr uint32_t MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr uint32_t BAD_POOL_CALLER = 0xC2;
constexpr uint32_t RESOURCE_NOT_OWNED = 0xE3;

// Prints the code and its parameters and ends the process. No filter sees it.
[[noreturn]] void KeBugCheckEx(uint32_t Code, uintptr_t Parameter1, uintptr_t Parameter2, uintptr_t Parameter3,
                               uintptr_t Parameter4);
[[noreturn]] inline void KeBugCheck(uint32_t Code) { KeBugCheckEx(Code, 0, 0, 0, 0); }

// Formats like printf, except that the `l` size means 32 bits, as in the system's own message texts.
void DbgPrint(const char* Format, ...);

// Reports to the sink and returns.
[[gnu::cold]] void RtlAssert(const char* Expression, const char* File, uint32_t Line, const char* Message);

#define ASSERTMSG(Message, Expression) \
    (__builtin_expect(!(Expression), 0) ? RtlAssert(#Expression, __FILE__, __LINE__, Message) : void())
#define ASSERT(Expression) ASSERTMSG(nullptr, Expression)
