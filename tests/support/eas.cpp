#include "support/eas.h"

#include "platform/fileinfo.h"

namespace orvane {

constexpr size_t EaHeaderSize = offsetof(FILE_FULL_EA_INFORMATION, EaName);

std::vector<uint8_t> PackEas(const std::vector<Ea>& Eas) {
    std::vector<uint8_t> List;
    size_t Left = Eas.size();
    for (const auto& [Name, Value, Flags] : Eas) {
        const size_t Start = List.size();
        const std::string Body = Name + '\0' + Value;
        const auto Size = static_cast<uint32_t>(AlignUp(EaHeaderSize + Body.size(), sizeof(uint32_t)));
        const FILE_FULL_EA_INFORMATION Header{--Left == 0 ? 0 : Size, Flags, static_cast<uint8_t>(Name.size()),
                                              static_cast<uint16_t>(Value.size())};
        List.resize(Start + Size);
        RtlCopyMemory(&List[Start], &Header, EaHeaderSize);
        RtlCopyMemory(&List[Start + EaHeaderSize], Body.data(), Body.size());
    }
    return List;
}

std::vector<Ea> UnpackEas(std::span<const uint8_t> List) {
    std::vector<Ea> Eas;
    for (size_t Start = 0; Start + EaHeaderSize < List.size();) {
        const auto* Entry = Add2Ptr<FILE_FULL_EA_INFORMATION>(List.data(), Start);
        const std::string Body(
            Add2Ptr<char>(Entry, EaHeaderSize),
            Min(List.size() - Start - EaHeaderSize, Entry->EaNameLength + 1u + Entry->EaValueLength));
        Eas.push_back({Body.substr(0, Entry->EaNameLength), Body.substr(Entry->EaNameLength + 1), Entry->Flags});
        if (Entry->NextEntryOffset == 0) break;
        Start += Entry->NextEntryOffset;
    }
    return Eas;
}

}  // namespace orvane
