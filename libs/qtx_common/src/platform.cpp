#include "qtx_common/platform.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include "qtx_common/os_error.hpp"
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

// A resolver set by a test in place of the system's.
struct InjectedHostLookup {
    std::mutex lock;
    testing::HostLookup lookup;
};

constinit process_state::Global<InjectedHostLookup> g_injected_host_lookup;

InjectedHostLookup& injected_host_lookup() {
    return g_injected_host_lookup.get();
}

// getaddrinfo's failures as error codes.
std::error_code lookup_error_code(int rc, int saved_errno) {
    switch (rc) {
        case EAI_AGAIN:
            return make_error_code(LookupErrc::try_again);
        case EAI_FAMILY:
            return os_error(EAFNOSUPPORT);
        case EAI_MEMORY:
            return os_error(ENOMEM);
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return make_error_code(LookupErrc::host_not_found);
        case EAI_SERVICE:
            return make_error_code(LookupErrc::service_not_found);
        case EAI_SOCKTYPE:
            return os_error(ESOCKTNOSUPPORT);
        case EAI_SYSTEM:
            return os_error(saved_errno);
        default:
            return make_error_code(LookupErrc::no_recovery);
    }
}

SocketAddress from_sockaddr(const addrinfo& entry, std::uint16_t port) {
    if (entry.ai_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, entry.ai_addr, std::min<std::size_t>(entry.ai_addrlen, sizeof v6));
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return SocketAddress::v6(bytes, port, v6.sin6_scope_id);
    }
    sockaddr_in v4{};
    std::memcpy(&v4, entry.ai_addr, std::min<std::size_t>(entry.ai_addrlen, sizeof v4));
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return SocketAddress::v4(bytes, port);
}

Result<std::vector<SocketAddress>> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    const int saved_errno = errno;
    if (rc != 0) {
        const std::string reason =
            rc == EAI_SYSTEM ? std::strerror(saved_errno) : ::gai_strerror(rc);
        return make_error("failed to lookup address information: " + reason,
                          lookup_error_code(rc, saved_errno));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    std::vector<SocketAddress> found;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            found.push_back(from_sockaddr(*entry, port));
    }
    return found;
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

Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port) {
    testing::HostLookup injected;
    {
        auto& hook = injected_host_lookup();
        std::lock_guard guard(hook.lock);
        injected = hook.lookup;
    }
    if (injected) return injected(host, port);
    return system_lookup(host, port);
}

namespace testing {

void set_host_lookup(HostLookup lookup) {
    auto& hook = injected_host_lookup();
    std::lock_guard guard(hook.lock);
    hook.lookup = std::move(lookup);
}

void reset_host_lookup() {
    g_injected_host_lookup.reset();
}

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
