// The vocabulary of every layer: counted strings, flags, alignment, relaxed atomics, guards and intrusive lists.
// Everything here is valid when zeroed, because the driver's records are zeroed raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/status.h"

constexpr uint32_t PAGE_SIZE = 0x1000;
constexpr uint32_t PAGE_SHIFT = 12;
constexpr int64_t MAXLONGLONG = INT64_MAX;
constexpr uint32_t MAXULONG = UINT32_MAX;
constexpr uint16_t MAXUSHORT = UINT16_MAX;

enum class HANDLE : uintptr_t {};
constexpr HANDLE NO_HANDLE{};

enum KPROCESSOR_MODE : uint8_t { KernelMode, UserMode };

// ---- Access rights that every kind of object has

using ACCESS_MASK = uint32_t;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};

using SECURITY_INFORMATION = uint32_t;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

// ---- Counted strings. Lengths are in bytes and no terminator is kept.

struct UNICODE_STRING {
    uint16_t Length;
    uint16_t MaximumLength;
    char16_t* Buffer;

    constexpr uint32_t Characters() const { return Length / sizeof(char16_t); }
    constexpr std::u16string_view View() const { return {Buffer, Characters()}; }
};

struct STRING {
    uint16_t Length;
    uint16_t MaximumLength;
    char* Buffer;
};
using ANSI_STRING = STRING;
using OEM_STRING = STRING;

constexpr uint16_t UNICODE_STRING_MAX_BYTES = 0xFFFE;

// Describes characters that stay where they are. A string made of constant text must not be written through.
constexpr UNICODE_STRING CountedString(std::u16string_view Text) {
    const auto Bytes = static_cast<uint16_t>(Text.size() * sizeof(char16_t));
    return {Bytes, Bytes, const_cast<char16_t*>(Text.data())};
}

// ---- A value that some path reads without the lock under which it changes.
// Every access is atomic and orders nothing.

template <class T>
class RELAXED {
public:
    RELAXED() = default;
    constexpr explicit RELAXED(T Initial) : Value(Initial) {}
    RELAXED(const RELAXED& Other) : Value(Other.Load()) {}

    T Load() const { return __atomic_load_n(&Value, __ATOMIC_RELAXED); }
    operator T() const { return Load(); }
    T operator->() const { return Load(); }

    RELAXED& operator=(T New) {
        __atomic_store_n(&Value, New, __ATOMIC_RELAXED);
        return *this;
    }
    RELAXED& operator=(const RELAXED& Other) { return *this = Other.Load(); }

    T operator+=(T Amount) { return __atomic_add_fetch(&Value, Amount, __ATOMIC_RELAXED); }
    T operator-=(T Amount) { return __atomic_sub_fetch(&Value, Amount, __ATOMIC_RELAXED); }
    T operator++() { return *this += 1; }
    T operator--() { return *this -= 1; }
    T operator++(int) { return __atomic_fetch_add(&Value, 1, __ATOMIC_RELAXED); }
    T operator--(int) { return __atomic_fetch_sub(&Value, 1, __ATOMIC_RELAXED); }

    // Bits that already have the wanted value cost no bus lock.
    void operator|=(T Bits) {
        if ((Load() & Bits) != Bits) __atomic_fetch_or(&Value, Bits, __ATOMIC_RELAXED);
    }
    void operator&=(T Bits) {
        if (const T Old = Load(); (Old & Bits) != Old) __atomic_fetch_and(&Value, Bits, __ATOMIC_RELAXED);
    }

    // The interlocked forms do order: a count that reaches zero may free what it counts.
    T InterlockedAdd(T Amount) { return __atomic_add_fetch(&Value, Amount, __ATOMIC_ACQ_REL); }
    T InterlockedIncrement() { return InterlockedAdd(1); }
    T InterlockedDecrement() { return __atomic_sub_fetch(&Value, 1, __ATOMIC_ACQ_REL); }
    T InterlockedExchange(T New) { return __atomic_exchange_n(&Value, New, __ATOMIC_ACQ_REL); }
    bool InterlockedCompareExchange(T Expected, T New) {
        return __atomic_compare_exchange_n(&Value, &Expected, New, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }

    // For a value that announces others: whoever acquires it sees what was written before it was published.
    void Publish(T New) { __atomic_store_n(&Value, New, __ATOMIC_RELEASE); }
    T Acquire() const { return __atomic_load_n(&Value, __ATOMIC_ACQUIRE); }

private:
    T Value;
};

template <class T>
struct PLAIN_TYPE {
    using Type = T;
};
template <class T>
struct PLAIN_TYPE<RELAXED<T>> {
    using Type = T;
};
template <class T>
using PLAIN = typename PLAIN_TYPE<T>::Type;

// ---- Flags and arithmetic

// True when any of Bits is set.
constexpr bool FlagOn(uint64_t Flags, uint64_t Bits) { return (Flags & Bits) != 0; }

template <class T>
constexpr void SetFlag(T& Flags, uint64_t Bits) {
    Flags |= static_cast<PLAIN<T>>(Bits);
}
template <class T>
constexpr void ClearFlag(T& Flags, uint64_t Bits) {
    Flags &= static_cast<PLAIN<T>>(~Bits);
}
template <class T>
constexpr void AssignFlag(T& Flags, uint64_t Bits, bool On) {
    On ? SetFlag(Flags, Bits) : ClearFlag(Flags, Bits);
}

// These take their operands by value, so packed fields and relaxed values may be given.
template <class A, class B>
constexpr auto Min(A First, B Second) {
    const std::common_type_t<PLAIN<A>, PLAIN<B>> X = First, Y = Second;
    return X < Y ? X : Y;
}
template <class A, class B>
constexpr auto Max(A First, B Second) {
    const std::common_type_t<PLAIN<A>, PLAIN<B>> X = First, Y = Second;
    return X < Y ? Y : X;
}

// Unit is a power of two. The result has the width of Value, and wraps instead of overflowing.
template <class T>
constexpr PLAIN<T> AlignDown(T Value, uint64_t Unit) {
    return static_cast<PLAIN<T>>(static_cast<uint64_t>(static_cast<PLAIN<T>>(Value)) & ~(Unit - 1));
}
template <class T>
constexpr PLAIN<T> AlignUp(T Value, uint64_t Unit) {
    return static_cast<PLAIN<T>>((static_cast<uint64_t>(static_cast<PLAIN<T>>(Value)) + Unit - 1) & ~(Unit - 1));
}
constexpr bool IsAligned(uint64_t Value, uint64_t Unit) { return (Value & (Unit - 1)) == 0; }

// ---- Raw memory

template <class T = void>
T* Add2Ptr(void* Base, int64_t Offset) {
    return static_cast<T*>(static_cast<void*>(static_cast<uint8_t*>(Base) + Offset));
}
template <class T = void>
const T* Add2Ptr(const void* Base, int64_t Offset) {
    return Add2Ptr<T>(const_cast<void*>(Base), Offset);
}
inline uint32_t PtrOffset(const void* Base, const void* Inside) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(Inside) - static_cast<const uint8_t*>(Base));
}

// Unlike the C library's routines, these accept a null address with a length of zero.
inline void RtlFillMemory(void* To, size_t Length, uint8_t Byte) {
    if (Length != 0) std::memset(To, Byte, Length);
}
inline void RtlZeroMemory(void* To, size_t Length) { RtlFillMemory(To, Length, 0); }
inline void RtlCopyMemory(void* To, const void* From, size_t Length) {
    if (Length != 0) std::memcpy(To, From, Length);
}
inline void RtlMoveMemory(void* To, const void* From, size_t Length) {
    if (Length != 0) std::memmove(To, From, Length);
}
inline bool RtlEqualMemory(const void* First, const void* Second, size_t Length) {
    return Length == 0 || std::memcmp(First, Second, Length) == 0;
}

template <class T>
T ReadUnaligned(const void* From) {
    T Value;
    std::memcpy(&Value, From, sizeof(T));
    return Value;
}
template <class T>
void WriteUnaligned(void* To, T Value) {
    std::memcpy(To, &Value, sizeof(T));
}

// Four characters as the 32-bit word that holds them in that order: a pool tag or a block's signature.
constexpr uint32_t PoolTag(const char (&Text)[5]) {
    uint32_t Tag = 0;
    for (int Index = 3; Index >= 0; --Index) Tag = Tag << 8 | static_cast<uint8_t>(Text[Index]);
    return Tag;
}

// ---- Guards

struct NOT_COPYABLE {
    NOT_COPYABLE() = default;
    NOT_COPYABLE(const NOT_COPYABLE&) = delete;
    NOT_COPYABLE& operator=(const NOT_COPYABLE&) = delete;
};

// Runs an action that cannot raise when the scope ends: `ScopeExit Unlock([&] { ... });`
template <class Action>
class [[nodiscard]] ScopeExit : NOT_COPYABLE {
public:
    explicit ScopeExit(Action AtExit) : AtExit(std::move(AtExit)) {}
    ~ScopeExit() {
        if (Armed) AtExit();
    }
    void Dismiss() { Armed = false; }

private:
    Action AtExit;
    bool Armed = true;
};

// ---- Intrusive lists

// The link inside a listed record. Flink is null while the record is on no list.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;

    bool IsLinked() const { return Flink != nullptr; }
    void LinkAfter(LIST_ENTRY* Previous) {
        Flink = Previous->Flink;
        Blink = Previous;
        Flink->Blink = this;
        Previous->Flink = this;
    }
    void Unlink() {
        Blink->Flink = Flink;
        Flink->Blink = Blink;
        Flink = Blink = nullptr;
    }
};

// Says where a list's link lies in its records. Where the record is not complete yet, name the link first
// and place it afterwards:
//     struct SCB_BY_FCB;
//     struct FCB { LIST<SCB, SCB_BY_FCB> ScbQueue; };
//     struct SCB_BY_FCB : LINK_AT<offsetof(SCB, FcbLinks)> {};
template <size_t Bytes>
struct LINK_AT {
    static constexpr size_t Offset = Bytes;
};

// The head of a circular list. It must be initialised before use and must not move afterwards.
template <class T, class Link>
struct LIST {
    LIST_ENTRY Head;

    void Initialize() { Head.Flink = Head.Blink = &Head; }
    bool IsEmpty() const { return Head.Flink == &Head; }

    // These four give null at the list's end.
    T* First() const { return RecordOrNull(Head.Flink); }
    T* Last() const { return RecordOrNull(Head.Blink); }
    T* Next(const T* Record) const { return RecordOrNull(LinkOf(Record)->Flink); }
    T* Previous(const T* Record) const { return RecordOrNull(LinkOf(Record)->Blink); }

    void InsertHead(T* Record) { LinkOf(Record)->LinkAfter(&Head); }
    void InsertTail(T* Record) { LinkOf(Record)->LinkAfter(Head.Blink); }
    static void InsertAfter(T* Listed, T* Record) { LinkOf(Record)->LinkAfter(LinkOf(Listed)); }
    static void InsertBefore(T* Listed, T* Record) { LinkOf(Record)->LinkAfter(LinkOf(Listed)->Blink); }
    static void Remove(T* Record) { LinkOf(Record)->Unlink(); }

    // Null when the list is empty.
    T* RemoveHead() {
        T* Record = First();
        if (Record != nullptr) Remove(Record);
        return Record;
    }

    // A loop may remove the record in hand, but no other.
    struct ITERATOR {
        LIST_ENTRY* Current;
        LIST_ENTRY* Following;
        T* operator*() const { return RecordOf(Current); }
        void operator++() { Current = std::exchange(Following, Following->Flink); }
        bool operator!=(const LIST_ENTRY* End) const { return Current != End; }
    };
    ITERATOR begin() const { return {Head.Flink, Head.Flink->Flink}; }
    const LIST_ENTRY* end() const { return &Head; }

    static LIST_ENTRY* LinkOf(const T* Record) { return Add2Ptr<LIST_ENTRY>(const_cast<T*>(Record), Link::Offset); }
    static T* RecordOf(LIST_ENTRY* Entry) { return Add2Ptr<T>(Entry, -static_cast<int64_t>(Link::Offset)); }
    T* RecordOrNull(LIST_ENTRY* Entry) const { return Entry == &Head ? nullptr : RecordOf(Entry); }
};
