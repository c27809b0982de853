// Where a root process finds the main IPC socket of the console user's "--server" process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/platform.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::ipc {

// Per thread; when set, a root connect to the empty postfix goes to the user main IPC.
extern thread_local bool REDIRECT_TO_USER_MAIN_IPC;

// The uid of the "--server" process of this executable that should be used.
qtx_common::Result<std::uint32_t> user_main_uid(
    const std::vector<qtx_common::platform::ProcessInfo>& processes, std::int32_t self_pid,
    const std::string& own_canonical_exe, std::optional<std::uint32_t> console_uid);

// /tmp/<app>-<uid>/ipc for that uid.
qtx_common::Result<std::string> user_main_ipc_path();

}  // namespace libhalvoran::ipc
