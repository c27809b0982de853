// The socket address of a Unix-domain socket path, for connect and bind.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "qtx_common/result.hpp"

namespace libhalvoran::ipc {

// Refuses a path that does not fit sun_path with its terminator, or that holds a NUL byte
// (which would cut it short).
inline qtx_common::Result<sockaddr_un> unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
        return qtx_common::make_error("path must be shorter than SUN_LEN",
                                      std::make_error_code(std::errc::invalid_argument));
    std::copy(path.begin(), path.end(), addr.sun_path);
    return addr;
}

}  // namespace libhalvoran::ipc
