#include "qtx_common/platform.hpp"

#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/file.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <sstream>
#include <system_error>

namespace qtx_common::platform {

namespace {

Result<std::string> read_link(const std::string& path) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 1) {
        return make_error(last_os_error());
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The path a process was started from. Once that file is removed or replaced (an upgrade
// renames a new file over it) the kernel appends " (deleted)" to the link's target. A real
// name may end so too, hence the mark is taken off only when no file has the marked name.
Result<std::string> executable_of(const std::string& exe_link) {
    constexpr std::string_view kDeleted = " (deleted)";
    auto target = read_link(exe_link);
    if (!target || !target.value().ends_with(kDeleted)) return target;
    struct stat st {};
    if (::lstat(target.value().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        target.value().resize(target.value().size() - kDeleted.size());
    return target;
}

// Whatever could be read; a process that ends while it is read (ESRCH) gives
// what was read so far, never an exception.
std::string read_file(const std::string& path) {
    return posix::read_regular_file(path).text;
}

std::optional<std::uint32_t> real_uid_of(std::int32_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        std::uint32_t uid;
        if (fields >> uid) return uid;
    }
    return std::nullopt;
}

}  // namespace

PeerCredentials peer_credentials(int socket_fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return {};
    PeerCredentials out;
    out.uid = cred.uid;
    if (cred.pid > 0) out.pid = cred.pid;
    return out;
}

std::optional<std::uint32_t> console_owner_uid() {
    struct stat st {};
    if (::stat("/dev/console", &st) != 0) return std::nullopt;
    return st.st_uid;
}

Result<std::string> process_executable(std::int32_t pid) {
    return executable_of("/proc/" + std::to_string(pid) + "/exe");
}

Result<std::string> current_executable() {
    return executable_of("/proc/self/exe");
}

std::vector<ProcessInfo> process_snapshot() {
    std::vector<ProcessInfo> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::int32_t pid = 0;
        std::string_view name(entry->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        ProcessInfo info;
        info.pid = pid;
        std::string base = "/proc/" + std::string(name);
        std::string cmdline = read_file(base + "/cmdline");
        for (std::size_t start = 0; start < cmdline.size();) {
            std::size_t stop = cmdline.find('\0', start);
            if (stop == std::string::npos) stop = cmdline.size();
            info.command_line.push_back(cmdline.substr(start, stop - start));
            start = stop + 1;
        }
        if (auto exe = executable_of(base + "/exe")) info.executable = std::move(exe.value());
        // The name of the executable when it can be read, else the kernel's short name.
        if (!info.executable.empty()) {
            info.name = info.executable.substr(info.executable.rfind('/') + 1);
        } else {
            info.name = read_file(base + "/comm");
            if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
        }
        info.uid = real_uid_of(pid);
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace qtx_common::platform
