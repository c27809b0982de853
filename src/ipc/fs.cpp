#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/fd.hpp"
#include "qtx_common/posix/file.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::ipc::ipc_fs {

namespace {

using qtx_common::Error;
using qtx_common::make_error;
using qtx_common::Result;
using qtx_common::Status;

constexpr std::string_view kTarget = "libhalvoran::ipc::ipc_fs";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kPidFileMaxRead = 64;

using qtx_common::posix::UniqueFd;

std::error_code invalid_input() {
    return std::make_error_code(std::errc::invalid_argument);
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// open(2) would silently cut a path at its first NUL byte, so such a path is refused.
int open_no_nul(const std::string& path, int flags, mode_t mode = 0) {
    if (has_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), flags, mode);
}

std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Status write_pid_file_checked(const std::string& path) {
    if (has_nul(path))
        return make_error(fmt::format("invalid pid file path '{}': path contains a NUL byte", path),
                          invalid_input());
    // Non-blocking so that a FIFO planted in its place cannot hang the start.
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(
            fmt::format("failed to open pid file with no-follow '{}': {}", path, ec.message()), ec);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to stat pid file '{}': {}", path, ec.message()), ec);
    }
    if (!S_ISREG(st.st_mode))
        return make_error(fmt::format("pid file path is not a regular file: '{}'", path),
                          invalid_input());
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid)
        return make_error(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'",
                                      euid, st.st_uid, path),
                          std::make_error_code(std::errc::permission_denied));
    if (::fchmod(fd.get(), 0600) != 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to chmod pid file '{}': {}", path, ec.message()), ec);
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to truncate pid file '{}': {}", path, ec.message()),
                          ec);
    }
    using qtx_common::posix::WriteEnd;
    const WriteEnd end = qtx_common::posix::write_all(fd.get(), std::to_string(::getpid()));
    if (end == WriteEnd::Failed) {
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to write pid file '{}': {}", path, ec.message()), ec);
    }
    if (end == WriteEnd::WroteNothing)
        return make_error(
            fmt::format("failed to write pid file '{}': write returned 0 bytes", path),
            std::make_error_code(std::errc::io_error));
    return qtx_common::success();
}

}  // namespace

Result<std::string> socket_dir_of(const std::string& socket_path) {
    auto slash = socket_path.rfind('/');
    if (socket_path.empty() || slash == std::string::npos || socket_path == "/")
        return make_error(fmt::format("invalid ipc path: {}", socket_path), invalid_input());
    if (slash == 0) return std::string("/");
    return socket_path.substr(0, slash);
}

Result<bool> secure_socket_dir(std::string_view postfix, const std::string& dir) {
    const bool protect = qtx_common::config::is_protected_postfix(postfix);
    const mode_t want = protect ? 0711 : 0700;

    int raw = open_no_nul(dir, kDirFlags);
    if (raw < 0 && errno == ENOENT) {
        // The umask may narrow the mode here; the exact mode is set below through the fd.
        if (::mkdir(dir.c_str(), want) != 0 && errno != EEXIST) {
            auto ec = qtx_common::last_os_error();
            return make_error(
                fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                            postfix, dir, ec.message()),
                ec);
        }
        raw = open_no_nul(dir, kDirFlags);
    }
    if (raw < 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(
            fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                        postfix, dir, ec.message()),
            ec);
    }
    UniqueFd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(
            fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                        dir, ec.message()),
            ec);
    }
    if (!S_ISDIR(st.st_mode))
        return make_error(
            fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, dir),
            std::make_error_code(std::errc::not_a_directory));

    bool repaired = false;
    const uid_t euid = ::geteuid();
    if (euid == 0 && protect && st.st_uid != 0) {
        int rc = ::fchown(fd.get(), 0, static_cast<gid_t>(-1));
        if (rc != 0) {
            auto ec = qtx_common::last_os_error();
            LOG_WARN(kTarget,
                     "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, "
                     "rc={}, err={}",
                     dir, postfix, euid, rc, qtx_common::os_error_diagnostic(ec.value()));
        } else {
            struct stat again {};
            if (::fstat(fd.get(), &again) == 0) st = again;
            repaired = true;
        }
    }
    if (st.st_uid != euid)
        return make_error(
            fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix,
                        euid, st.st_uid, dir),
            std::make_error_code(std::errc::permission_denied));
    if ((st.st_mode & 07777) != want) {
        if (::fchmod(fd.get(), want) != 0) {
            auto ec = qtx_common::last_os_error();
            return make_error(
                fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                            postfix, dir, ec.message()),
                ec);
        }
        repaired = true;
    }
    return repaired;
}

std::optional<std::uint32_t> read_pid_file(const std::string& path) {
    const auto file = qtx_common::posix::read_regular_file(
        path, {.max_bytes = kPidFileMaxRead, .no_follow = true, .non_blocking = true});
    if (!file || file.text.empty()) return std::nullopt;
    const std::string text = qtx_common::utf8_lossy(file.text);
    auto pid = parse_unsigned(qtx_common::trim_white_space(text));
    if (!pid || *pid == 0) return std::nullopt;
    return pid;
}

void remove_stale_socket(std::string_view postfix, const std::string& dir, std::string_view name) {
    Status removed = [&]() -> Status {
        int raw = open_no_nul(dir, kDirFlags);
        if (raw < 0) {
            if (errno == ENOENT) return qtx_common::success();
            auto ec = qtx_common::last_os_error();
            return make_error(fmt::format("failed to open ipc parent dir for stale socket cleanup "
                                          "(no-follow): postfix={}, parent={}, err={}",
                                          postfix, dir, ec.message()),
                              ec);
        }
        UniqueFd fd(raw);
        return remove_socket_dir_entry(fd.get(), dir, name);
    }();
    if (!removed)
        LOG_DEBUG(kTarget,
                  "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                  postfix, removed.error().message);
}

Status scrub_socket_dir(std::string_view postfix, const std::string& dir,
                        std::string_view socket_name, std::string_view pid_name) {
    UniqueFd fd(open_no_nul(dir, kDirFlags));
    if (fd.get() < 0) {
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to open ipc parent dir for scrub (no-follow): "
                                      "postfix={}, parent={}, err={}",
                                      postfix, dir, ec.message()),
                          ec);
    }
    if (auto removed = remove_socket_dir_entry(fd.get(), dir, socket_name); !removed)
        return removed;
    return remove_socket_dir_entry(fd.get(), dir, pid_name);
}

void write_pid_file(std::string_view postfix, const std::string& path) {
    if (auto written = write_pid_file_checked(path); !written)
        LOG_WARN(kTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
                 path, written.error().message);
}

Status remove_socket_dir_entry(int dir_fd, std::string_view dir_path, std::string_view name) {
    if (name.find('/') != std::string_view::npos)
        return make_error(
            fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                        dir_path, name),
            invalid_input());
    if (has_nul(name))
        return make_error(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}",
                                      dir_path, name, "name contains a NUL byte"),
                          invalid_input());
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return qtx_common::success();
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to stat preexisting ipc parent dir entry by fd: "
                                      "parent={}, entry={}, err={}",
                                      dir_path, name, ec.message()),
                          ec);
    }
    // A link is removed itself, never what it points to.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd, entry.c_str(), flags) != 0) {
        if (errno == ENOENT) return qtx_common::success();
        auto ec = qtx_common::last_os_error();
        return make_error(fmt::format("failed to remove preexisting ipc parent dir entry by fd: "
                                      "parent={}, entry={}, err={}",
                                      dir_path, name, ec.message()),
                          ec);
    }
    return qtx_common::success();
}

}  // namespace libhalvoran::ipc::ipc_fs
