#include "halvoran/ipc/auth.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "qtx_common/clock.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::ipc::ipc_auth {

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc::ipc_auth";

using qtx_common::make_error;

// Keeps a flood of rejected peers from flooding the log; serves only the uid warning.
struct WarningLimiter {
    std::mutex lock;
    std::optional<qtx_common::clock::MonotonicTime> last_written;
    std::uint64_t suppressed = 0;
};

constinit qtx_common::process_state::Global<WarningLimiter> g_warning_limiter;

WarningLimiter& WARNING_LIMITER() {
    return g_warning_limiter.get();
}

// The suppressed count to report when the warning is due; nothing when it is not.
std::optional<std::uint64_t> take_warning_slot() {
    auto& l = WARNING_LIMITER();
    std::lock_guard guard(l.lock);
    const auto at = qtx_common::clock::monotonic_now();
    // A clock that went back gives a negative count: not due.
    const bool due =
        !l.last_written ||
        std::chrono::duration_cast<std::chrono::seconds>(at - *l.last_written).count() > 4;
    if (!due) {
        ++l.suppressed;
        return std::nullopt;
    }
    const std::uint64_t taken = l.suppressed;
    l.suppressed = 0;
    l.last_written = at;
    return taken;
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string shown(const std::filesystem::path& path) {
    return qtx_common::utf8_lossy(path.native());
}

void warn_uid_rejection(std::string_view postfix, std::optional<std::uint32_t> peer_uid,
                        std::optional<std::uint32_t> active_uid) {
    const auto slot = take_warning_slot();
    if (!slot) return;
    if (*slot == 0) {
        LOG_WARN(kTarget,
                 "Rejected unauthorized connection on protected service-scoped IPC channel: "
                 "postfix={}, peer_uid={}, active_uid={}",
                 postfix, optional_text(peer_uid), optional_text(active_uid));
    } else {
        LOG_WARN(kTarget,
                 "Rejected unauthorized connection on protected service-scoped IPC channel: "
                 "postfix={}, peer_uid={}, active_uid={} (suppressed {} similar events)",
                 postfix, optional_text(peer_uid), optional_text(active_uid), *slot);
    }
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) return true;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_product_name(const std::filesystem::path& path, std::string_view app) {
    const std::string name = qtx_common::utf8_lossy(path.filename().native());
    return equal_ignoring_ascii_case(name, app) || equal_ignoring_ascii_case(name, "service");
}

// A sibling program of the service in its own directory, allowed on "_service" only.
bool is_service_sibling(const std::filesystem::path& peer, const std::filesystem::path& own) {
    // The root directory has no parent and no file name.
    if (!peer.has_relative_path() || !own.has_relative_path()) return false;
    if (!same_file(peer.parent_path(), own.parent_path())) return false;
    const std::string app = qtx_common::config::app_name();
    return is_product_name(peer, app) && is_product_name(own, app);
}

// The own executable is asked for only once the peer's side has been resolved.
qtx_common::Status check_executable(
    std::optional<std::int32_t> peer_pid, std::string_view postfix,
    const std::function<qtx_common::Result<std::string>()>& own_executable) {
    if (!peer_pid || *peer_pid <= 0)
        return make_error(fmt::format("Failed to resolve peer pid on ipc channel '{}'", postfix));
    const std::int32_t pid = *peer_pid;

    auto peer_raw = qtx_common::platform::process_executable(pid);
    if (!peer_raw)
        return make_error(fmt::format("Failed to query peer process path from pid {}", pid));
    std::error_code ec;
    const std::filesystem::path peer = std::filesystem::canonical(peer_raw.value(), ec);
    if (ec)
        return make_error(fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                      qtx_common::utf8_lossy(peer_raw.value()), ec.message()),
                          ec);

    auto own_raw = own_executable();
    if (!own_raw)
        return make_error(
            fmt::format("Failed to resolve current executable path: {}", own_raw.error().message),
            own_raw.error().code);
    const std::filesystem::path own = std::filesystem::canonical(own_raw.value(), ec);
    if (ec)
        return make_error(fmt::format("Failed to canonicalize current executable path '{}': {}",
                                      qtx_common::utf8_lossy(own_raw.value()), ec.message()),
                          ec);

    if (same_file(peer, own)) return qtx_common::success();
    if (postfix == "_service" && is_service_sibling(peer, own)) return qtx_common::success();
    return make_error(fmt::format(
        "Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', "
        "current_exe='{}'",
        postfix, pid, shown(peer), shown(own)));
}

}  // namespace

bool authorize_peer(int socket_fd, std::string_view postfix) {
    const auto peer = qtx_common::platform::peer_credentials(socket_fd);
    const auto active_uid = qtx_common::platform::console_owner_uid();
    const bool uid_allowed =
        peer.uid && (*peer.uid == 0 || (active_uid && *peer.uid == *active_uid));
    if (!uid_allowed) {
        warn_uid_rejection(postfix, peer.uid, active_uid);
        return false;
    }
    auto status = check_executable(peer.pid, postfix,
                                   [] { return qtx_common::platform::current_executable(); });
    if (!status) {
        LOG_WARN(kTarget,
                 "Rejected unauthorized connection on protected service-scoped IPC channel due to "
                 "executable mismatch: postfix={}, peer_pid={}, err={}",
                 postfix, optional_text(peer.pid), status.error().message);
        return false;
    }
    return true;
}

qtx_common::Status check_peer_executable(std::optional<std::int32_t> peer_pid,
                                         std::string_view postfix, const std::string& current_exe) {
    return check_executable(peer_pid, postfix,
                            [&]() -> qtx_common::Result<std::string> { return current_exe; });
}

}  // namespace libhalvoran::ipc::ipc_auth
