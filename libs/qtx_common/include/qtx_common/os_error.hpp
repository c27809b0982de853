// The diagnostic form of a system error, as log lines show it.
#pragma once

#include <string>
#include <string_view>

namespace qtx_common {

// The kind a system error number falls into, by name ("NotFound", "PermissionDenied", ...);
// "Uncategorized" for a number that has no kind of its own.
std::string_view os_error_kind(int code);

// The number, its kind and the system's message for it:
// Os { code: 24, kind: Uncategorized, message: "Too many open files" }
std::string os_error_diagnostic(int code);

}  // namespace qtx_common
