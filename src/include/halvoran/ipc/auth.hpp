// Who may use a protected IPC channel: root or the console user, running our executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/result.hpp"

namespace libhalvoran::ipc::ipc_auth {

// Admits or rejects the peer of an accepted connection; logs its own warnings.
bool authorize_peer(int socket_fd, std::string_view postfix);

// The executable rule alone, against the given executable of this process.
qtx_common::Status check_peer_executable(std::optional<std::int32_t> peer_pid,
                                         std::string_view postfix, const std::string& current_exe);

}  // namespace libhalvoran::ipc::ipc_auth
