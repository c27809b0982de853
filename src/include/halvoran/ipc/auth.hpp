// Who may use a protected IPC channel: root or the console user, running our executable.
#pragma once

#include <chrono>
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

namespace testing {
// The limiter's clock; the monotonic clock when unset. The limiter and its clock go back to
// their start with qtx_common::process_state::testing::reset_all.
void set_clock(std::chrono::steady_clock::time_point (*now)());
}  // namespace testing

}  // namespace libhalvoran::ipc::ipc_auth
