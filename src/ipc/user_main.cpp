#include "halvoran/ipc/user_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "qtx_common/config/paths.hpp"

namespace libhalvoran::ipc {

namespace {

qtx_common::Result<std::string> canonical(const std::string& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return qtx_common::make_error(ec);
    return resolved.string();
}

}  // namespace

qtx_common::Result<std::uint32_t> user_main_uid(
    const std::vector<qtx_common::platform::ProcessInfo>& processes, std::int32_t self_pid,
    const std::string& own_canonical_exe, std::optional<std::uint32_t> console_uid) {
    using qtx_common::make_error;
    std::vector<std::uint32_t> uids;
    for (const auto& p : processes) {
        if (p.pid == self_pid || p.command_line.size() < 2 || p.command_line[1] != "--server")
            continue;
        auto exe = canonical(p.executable);
        if (!exe || exe.value() != own_canonical_exe) continue;
        if (!p.uid) return make_error("Failed to read --server process uid");
        uids.push_back(*p.uid);
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.empty()) {
        if (console_uid) return *console_uid;
        return make_error("No --server process found for user main IPC");
    }
    if (uids.size() == 1) return uids.front();
    if (console_uid && std::binary_search(uids.begin(), uids.end(), *console_uid))
        return *console_uid;
    return make_error("Multiple --server processes found for user main IPC");
}

qtx_common::Result<std::string> user_main_ipc_path() {
    auto exe = qtx_common::platform::current_executable();
    if (!exe) return exe.error();
    auto own = canonical(exe.value());
    if (!own) return own.error();
    auto uid = user_main_uid(qtx_common::platform::process_snapshot(),
                             static_cast<std::int32_t>(::getpid()), own.value(),
                             qtx_common::platform::console_owner_uid());
    if (!uid) return uid.error();
    return qtx_common::config::ipc_dir(uid.value(), "") + "/ipc";
}

}  // namespace libhalvoran::ipc
