// What the tests of cleanup and file information look at: names in a directory and oplock breaks.
#pragma once

#include "driver/requests/opening.h"

namespace orvane {

inline Utf8Names NamesIn(const Volume& On, std::u16string_view Directory) { return NamesIn(On.List(Directory)); }

// What the file's directory says of it.
inline DirectoryEntry EntryInRoot(const Volume& On, std::u16string_view Name) { return On.List(u"\\", Name).at(0); }

// A handle that is kept only for as long as nobody else wants the file.
struct BatchOplock {
    BatchOplock(const Volume& On, std::u16string_view Path) : Holder(On.Open(Path, {.Asynchronous = true})) {
        EXPECT_STATUS(SysFsControlFile(Holder.Handle(), Broken, FSCTL_REQUEST_BATCH_OPLOCK), STATUS_PENDING);
    }
    void CloseWhenAsked() {
        Broken.Wait();
        Holder.Close();
    }

    PendingCall Broken;
    File Holder;
};

inline std::vector<uint8_t> AllRightsBut(ACCESS_MASK Withheld) { return GrantingOnly(FILE_ALL_ACCESS & ~Withheld); }

}  // namespace orvane
