// The registry: keys and values in memory. A key exists once it has a value, and is never removed, so a key's
// handle is simply its place in the list.
#include "platform/registry.h"

#include <mutex>
#include <vector>

#include "platform/rtl.h"
#include "platform/system.h"

namespace {

struct VALUE {
    uint32_t Type;
    std::vector<uint8_t> Data;
};

struct KEY {
    std::u16string Name;
    // The names used as map keys are upcased as well, so lookups must upcase theirs first.
    std::map<std::u16string, VALUE> Values;
};

struct REGISTRY {
    // Find and KeyOf do not take this lock, so their callers must hold it already.
    std::mutex Mutex;
    std::vector<KEY> Keys;  // names are upcased

    HANDLE Find(const std::u16string& Name) const {
        // Places are counted from one, so the first key gets handle 1 and 0 never stands for a
        // key.
        for (size_t Index = 0; Index < Keys.size(); ++Index)
            if (Keys[Index].Name == Name) return static_cast<HANDLE>(Index + 1);
        return NO_HANDLE;
    }
    KEY* KeyOf(HANDLE Handle) {
        // Handle 0 wraps round to the largest index, so the one range check rejects it along with
        // handles past the end.
        const uintptr_t Index = static_cast<uintptr_t>(Handle) - 1;
        // The pointer is into the vector and may dangle once a key is added, so use it only under
        // the lock.
        return Index < Keys.size() ? &Keys[Index] : nullptr;
    }
};

std::u16string Upcased(std::u16string_view Name) {
    std::u16string Result(Name);
    for (char16_t& Character : Result) Character = RtlUpcaseUnicodeChar(Character);
    return Result;
}

}  // namespace

void SystemSetRegistryValue(std::u16string_view Key, std::u16string_view Name, uint32_t Type,
                            std::span<const uint8_t> Data) {
    auto& Registry = Everlasting<REGISTRY>();
    const std::lock_guard Hold(Registry.Mutex);
    KEY* Found = Registry.KeyOf(Registry.Find(Upcased(Key)));
    // Growth may move the keys in memory, but their places stay the same, so handles already given
    // out still hold.
    if (Found == nullptr) Found = &Registry.Keys.emplace_back(KEY{Upcased(Key), {}});
    // An existing value of that name, in whatever case, has both its type and its data replaced.
    Found->Values[Upcased(Name)] = {Type, {Data.begin(), Data.end()}};
}

void SystemSetRegistryDword(std::u16string_view Key, std::u16string_view Name, uint32_t Value) {
    // Takes no lock here, since the callee locks the same non-recursive mutex.
    SystemSetRegistryValue(Key, Name, REG_DWORD, {reinterpret_cast<const uint8_t*>(&Value), sizeof(Value)});
}

NTSTATUS ZwOpenKey(HANDLE* Key, ACCESS_MASK, const UNICODE_STRING& Name) {
    auto& Registry = Everlasting<REGISTRY>();
    const std::lock_guard Hold(Registry.Mutex);
    *Key = Registry.Find(Upcased(Name.View()));
    return *Key != NO_HANDLE ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwQueryValueKey(HANDLE Key, const UNICODE_STRING& ValueName, void* Buffer, uint32_t Length,
                         uint32_t* ResultLength) {
    auto& Registry = Everlasting<REGISTRY>();
    const std::lock_guard Hold(Registry.Mutex);
    const KEY* Found = Registry.KeyOf(Key);
    if (Found == nullptr) return STATUS_INVALID_HANDLE;
    const auto Entry = Found->Values.find(Upcased(ValueName.View()));
    if (Entry == Found->Values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;

    const auto& [Type, Data] = Entry->second;
    constexpr uint32_t NameOffset = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    // The data follows the name at the next multiple of four: if the name ends at offset 26, the
    // data starts at 28, and four bytes of it make a total of 32.
    const KEY_VALUE_FULL_INFORMATION Header{.Type = Type,
                                            .DataOffset = AlignUp(NameOffset + ValueName.Length, sizeof(uint32_t)),
                                            .DataLength = static_cast<uint32_t>(Data.size()),
                                            .NameLength = ValueName.Length};
    *ResultLength = Header.DataOffset + Header.DataLength;
    // The needed length is already stored, so a caller can retry with a larger buffer; this one is
    // left untouched.
    if (Length < *ResultLength) return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(Buffer, &Header, NameOffset);
    // The name goes back in the caller's own spelling, not upcased, and with no terminator.
    RtlCopyMemory(Add2Ptr(Buffer, NameOffset), ValueName.Buffer, ValueName.Length);
    RtlCopyMemory(Add2Ptr(Buffer, Header.DataOffset), Data.data(), Data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Key) {
    auto& Registry = Everlasting<REGISTRY>();
    const std::lock_guard Hold(Registry.Mutex);
    // Nothing is released, so the handle stays usable and closing it again succeeds too.
    return Registry.KeyOf(Key) != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
