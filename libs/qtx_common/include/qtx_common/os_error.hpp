// System errors as error codes, and in the diagnostic form log lines show.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace qtx_common {

// A system error number as an error code.
inline std::error_code os_error(int code) {
    return {code, std::generic_category()};
}

// errno as an error code: read it before anything else can change it.
inline std::error_code last_os_error() {
    return os_error(errno);
}

// The kind a system error number falls into, by name ("NotFound", "PermissionDenied", ...);
// "Uncategorized" for a number that has no kind of its own.
std::string_view os_error_kind(int code);

// The number, its kind and the system's message for it:
// Os { code: 24, kind: Uncategorized, message: "Too many open files" }
std::string os_error_diagnostic(int code);

}  // namespace qtx_common
