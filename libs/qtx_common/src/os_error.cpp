#include "qtx_common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace qtx_common {

namespace {

struct KindOf {
    int code;
    std::string_view kind;
};

// Every number not listed here is "Uncategorized".
constexpr KindOf kKinds[] = {
    {E2BIG, "ArgumentListTooLong"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {EBUSY, "ResourceBusy"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
    {EDEADLK, "Deadlock"},
    {EDQUOT, "FilesystemQuotaExceeded"},
    {EEXIST, "AlreadyExists"},
    {EFBIG, "FileTooLarge"},
    {EHOSTUNREACH, "HostUnreachable"},
    {EINTR, "Interrupted"},
    {EINVAL, "InvalidInput"},
    {EISDIR, "IsADirectory"},
    {ELOOP, "FilesystemLoop"},
    {ENOENT, "NotFound"},
    {ENOMEM, "OutOfMemory"},
    {ENOSPC, "StorageFull"},
    {ENOSYS, "Unsupported"},
    {EMLINK, "TooManyLinks"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ENOTCONN, "NotConnected"},
    {ENOTDIR, "NotADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {EPIPE, "BrokenPipe"},
    {EROFS, "ReadOnlyFilesystem"},
    {ESPIPE, "NotSeekable"},
    {ESTALE, "StaleNetworkFileHandle"},
    {ETIMEDOUT, "TimedOut"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EXDEV, "CrossesDevices"},
    {EINPROGRESS, "InProgress"},
    {EACCES, "PermissionDenied"},
    {EPERM, "PermissionDenied"},
    {EAGAIN, "WouldBlock"},
    {EWOULDBLOCK, "WouldBlock"},
};

}  // namespace

std::string_view os_error_kind(int code) {
    for (const auto& entry : kKinds)
        if (entry.code == code) return entry.kind;
    return "Uncategorized";
}

std::string os_error_diagnostic(int code) {
    // Quoted, with a quote or backslash in the text escaped.
    std::string message;
    for (char c : std::generic_category().message(code)) {
        if (c == '"' || c == '\\') message.push_back('\\');
        message.push_back(c);
    }
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, os_error_kind(code),
                       message);
}

}  // namespace qtx_common
