/*
 * Turns NTSTATUS codes and errno values into one exception type that carries a status. Check is
 * for calls that return a status, FromErrno for those that set errno.
 */
#include "host/client/error.h"

#include <fmt/core.h>

#include <system_error>

#include "host/client/text.h"

namespace orvane {
namespace {

NTSTATUS StatusFromErrno(int Number) {
    switch (Number) {
        case ENOENT:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case EEXIST:
            return STATUS_OBJECT_NAME_COLLISION;
        case EACCES:
        case EPERM:
            return STATUS_ACCESS_DENIED;
        // FromErrno gives no reason for this number, so the message uses the words for a sharing
        // violation instead of errno's.
        case EWOULDBLOCK:
            return STATUS_SHARING_VIOLATION;
        case EISDIR:
            return STATUS_FILE_IS_A_DIRECTORY;
        case ENOTDIR:
            return STATUS_NOT_A_DIRECTORY;
        case ENAMETOOLONG:
            return STATUS_NAME_TOO_LONG;
        case ENOSPC:
        case EFBIG:
        case EDQUOT:
            return STATUS_DISK_FULL;
        case EROFS:
            return STATUS_MEDIA_WRITE_PROTECTED;
        case EINVAL:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_UNEXPECTED_IO_ERROR;
    }
}

}  // namespace

Error::Error(NTSTATUS Status, std::string_view Subject, std::string_view Reason)
    : runtime_error(
          fmt::format("{}: {} ({})", Subject, Reason.empty() ? StatusWords(Status) : Reason, StatusName(Status))),
      Status(Status) {}

Error Error::FromErrno(const std::filesystem::path& Path) {
    // Copied first, because building the path string may itself change errno.
    const int Number = errno;
    return {StatusFromErrno(Number), Path.string(),
            Number == EWOULDBLOCK ? "" : std::generic_category().message(Number)};
}

void Check(NTSTATUS Status, std::u16string_view Subject) {
    // NT_SUCCESS also accepts informational codes. The subject is converted to UTF-8 only on
    // failure.
    if (!NT_SUCCESS(Status)) throw Error(Status, ToUtf8(Subject));
}

}  // namespace orvane
