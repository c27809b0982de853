// File-system steps of listener creation: the socket directory and the pid file, always
// through descriptors and never following a symbolic link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/result.hpp"

namespace libhalvoran::ipc::ipc_fs {

// The parent directory of a socket path; an error when it has none.
qtx_common::Result<std::string> socket_dir_of(const std::string& socket_path);

// Creates the socket directory when missing, gives it the required owner and exact mode.
// The value is true when its owner or mode had to be changed.
qtx_common::Result<bool> secure_socket_dir(std::string_view postfix, const std::string& dir);

// The pid recorded in the pid file; none when it is missing, unreadable or meaningless.
std::optional<std::uint32_t> read_pid_file(const std::string& path);

// Removes one entry of the directory through its descriptor, never following a link.
qtx_common::Status remove_socket_dir_entry(int dir_fd, std::string_view dir_path,
                                           std::string_view name);

// Removes the socket entry left by a server that has gone; a failure is only logged.
void remove_stale_socket(std::string_view postfix, const std::string& dir, std::string_view name);

// Removes the socket entry and the pid file of a repaired directory.
qtx_common::Status scrub_socket_dir(std::string_view postfix, const std::string& dir,
                                    std::string_view socket_name, std::string_view pid_name);

// Records this process's id; a failure is only logged.
void write_pid_file(std::string_view postfix, const std::string& path);

}  // namespace libhalvoran::ipc::ipc_fs
