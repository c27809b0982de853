#include "qtx_common/platform.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qtx_common/json.hpp"
#include "qtx_common/posix/file.hpp"
#include "qtx_common/process_state.hpp"

namespace qtx_common::platform {

namespace {

constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr const char* kDbusMachineIdPath = "/var/lib/dbus/machine-id";
// A machine id is 32 hex digits; anything far larger is not one.
constexpr std::size_t kMaxMachineIdFile = 4096;

struct MachineUidPaths {
    std::mutex lock;
    std::string first = kMachineIdPath;
    std::string second = kDbusMachineIdPath;
};

constinit process_state::Global<MachineUidPaths> g_machine_uid_paths;

MachineUidPaths& machine_uid_paths() {
    return g_machine_uid_paths.get();
}

// A host name set by a test in place of the system's.
struct InjectedHostName {
    std::mutex lock;
    std::optional<std::string> name;
};

constinit process_state::Global<InjectedHostName> g_injected_host_name;

InjectedHostName& injected_host_name() {
    return g_injected_host_name.get();
}

// ASCII white space only, not the Unicode trim: a machine id is plain hex digits.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The trimmed text of a regular file; empty when it cannot be read or holds only white space.
std::string read_id_file(const std::string& path) {
    // Non-blocking open so that a FIFO in place of the file cannot stall the caller.
    const auto file =
        posix::read_regular_file(path, {.max_bytes = kMaxMachineIdFile + 1, .non_blocking = true});
    if (!file || file.text.size() > kMaxMachineIdFile) return {};
    return trimmed(file.text);
}

}  // namespace

bool read_machine_uid(std::string& uid, std::string& error) {
    std::string first;
    std::string second;
    {
        auto& paths = machine_uid_paths();
        std::lock_guard guard(paths.lock);
        first = paths.first;
        second = paths.second;
    }
    for (const std::string* path : {&first, &second}) {
        std::string text = read_id_file(*path);
        if (!text.empty()) {
            uid = std::move(text);
            return true;
        }
    }
    error = "No machine id in " + first + " or " + second;
    return false;
}

std::optional<std::array<std::uint8_t, 6>> first_mac_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);

    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll link{};
        std::memcpy(&link, it->ifa_addr, sizeof link);
        if (link.sll_halen != 6) continue;
        std::array<std::uint8_t, 6> mac{};
        std::copy_n(link.sll_addr, mac.size(), mac.begin());
        if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
        return mac;
    }
    return std::nullopt;
}

bool host_name(std::string& name, std::string& error) {
    std::optional<std::string> injected;
    {
        auto& hook = injected_host_name();
        std::lock_guard guard(hook.lock);
        injected = hook.name;
    }
    std::string text;
    if (injected) {
        text = std::move(*injected);
    } else {
        char buf[256] = {};
        if (::gethostname(buf, 255) != 0) {
            error = std::strerror(errno);
            return false;
        }
        text.assign(buf, ::strnlen(buf, sizeof buf));
    }
    if (!json::is_valid_utf8(text)) {
        error = "Hostname not valid UTF-8";
        return false;
    }
    name = std::move(text);
    return true;
}

std::string effective_user_name() {
    // At least 16 KiB: the system's hint (-1 when it has none) can be too small for an entry.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(std::max(hint, 16384L)));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr)
        return {};
    // A C string carries no trailing NULs of its own.
    std::string name(found->pw_name);
    if (!json::is_valid_utf8(name)) return {};
    return name;
}

namespace testing {

void set_machine_uid_paths(std::string first, std::string second) {
    auto& paths = machine_uid_paths();
    std::lock_guard guard(paths.lock);
    paths.first = std::move(first);
    paths.second = std::move(second);
}

void reset_machine_uid_paths() {
    g_machine_uid_paths.reset();
}

void set_host_name(std::string name) {
    auto& hook = injected_host_name();
    std::lock_guard guard(hook.lock);
    hook.name = std::move(name);
}

void reset_host_name() {
    g_injected_host_name.reset();
}

}  // namespace testing

}  // namespace qtx_common::platform
