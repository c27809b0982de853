// Processes and peers: Linux stand-ins for the target platform's process facilities.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/result.hpp"

namespace libhalvoran::platform {

struct PeerCredentials {
    std::optional<std::uint32_t> uid;  // effective uid of the peer
    std::optional<std::int32_t> pid;
};
// SO_PEERCRED of a connected Unix-domain socket.
PeerCredentials peer_credentials(int socket_fd);

// The owner of "/dev/console" (following links); none when it cannot be examined.
std::optional<std::uint32_t> console_owner_uid();

// The path a process's executable was started from (/proc/PID/exe), also once that file has
// been replaced or removed; an error when the process is gone.
qtx_common::Result<std::string> process_executable(std::int32_t pid);
// The same for this process.
qtx_common::Result<std::string> current_executable();

struct ProcessInfo {
    std::int32_t pid = 0;
    std::string name;                       // the executable's file name
    std::vector<std::string> command_line;  // program path, then the arguments
    std::string executable;                 // as process_executable; empty when unreadable
    std::optional<std::uint32_t> uid;       // real uid; none when unreadable
};
// A fresh snapshot of the process list.
std::vector<ProcessInfo> process_snapshot();

}  // namespace libhalvoran::platform
