// What the tests of opens, listings and watches have in common.
#pragma once

#include "platform/security.h"
#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {

using Utf8Names = std::vector<std::string>;

// A descriptor that gives everyone these rights and no others, in as many entries as asked, to make it large.
inline std::vector<uint8_t> GrantingOnly(ACCESS_MASK Rights, uint32_t Entries = 1) {
    std::vector<uint8_t> List(sizeof(ACL) + Entries * sizeof(KNOWN_ACE));
    auto* const Dacl = reinterpret_cast<ACL*>(List.data());
    RtlCreateAcl(Dacl, static_cast<uint32_t>(List.size()), ACL_REVISION);
    for (uint32_t Entry = 0; Entry < Entries; ++Entry) RtlAddAccessAllowedAce(Dacl, ACL_REVISION, Rights, &SeWorldSid);
    const SECURITY_DESCRIPTOR Absolute{
        .Revision = SECURITY_DESCRIPTOR_REVISION, .Control = SE_DACL_PRESENT, .Dacl = Dacl};
    uint32_t Length = RtlLengthSecurityDescriptor(&Absolute);
    std::vector<uint8_t> Descriptor(Length);
    RtlMakeSelfRelativeSD(&Absolute, Descriptor.data(), &Length);
    return Descriptor;
}

// Of directory entries or streams.
template <class Entry>
Utf8Names NamesIn(const std::vector<Entry>& Entries) {
    Utf8Names Names;
    for (const Entry& Next : Entries) Names.push_back(ToUtf8(Next.Name));
    return Names;
}

// A handle's watch, from the first request on.
class Watch {
public:
    Watch(const Volume& On, std::u16string_view Path, uint32_t Filter, bool Tree = false, uint32_t Length = 1024)
        : Buffer(Length), Filter(Filter), Tree(Tree), Directory(On.Open(Path, {.Asynchronous = true})) {
        Ask();
    }

    NTSTATUS Ask() {
        return SysNotifyChangeDirectoryFile(Directory.Handle(), Call, Buffer.data(), Buffer.size(), Filter, Tree);
    }

    // All that has been reported, as "action name", leaving a request pending.
    Utf8Names Changes() {
        static constexpr const char* Actions[] = {"", "+", "-", "~", "<", ">", "+", "-", "~"};
        Utf8Names Seen;
        for (; Call.IsDone() && Call.Wait() == STATUS_SUCCESS; Ask()) {
            const auto* Record = Add2Ptr<FILE_NOTIFY_INFORMATION>(Buffer.data(), 0);
            for (;; Record = Add2Ptr<FILE_NOTIFY_INFORMATION>(Record, Record->NextEntryOffset)) {
                Seen.push_back(Actions[Record->Action] + ToUtf8({Record->FileName, Record->FileNameLength / 2}));
                if (Record->NextEntryOffset == 0) break;
            }
        }
        return Seen;
    }

    PendingCall Call;
    std::vector<uint8_t> Buffer;
    const uint32_t Filter;
    const bool Tree;
    File Directory;
};

}  // namespace orvane
