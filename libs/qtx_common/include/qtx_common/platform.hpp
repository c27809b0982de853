// Small stand-ins for the facilities of the target platform, one function each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/result.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::platform {

// A stable identifier of this machine; on failure error says why.
bool read_machine_uid(std::string& uid, std::string& error);

// The first link-layer address of six bytes that is not all zero, in the system's order.
std::optional<std::array<std::uint8_t, 6>> first_mac_address();

// gethostname: the text up to the first NUL, which must be UTF-8 ("Hostname not valid UTF-8").
bool host_name(std::string& name, std::string& error);

// Login name of the effective user, trailing NULs removed; empty when it cannot be read.
std::string effective_user_name();

// ---- Processes and peers -------------------------------------------------------------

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
Result<std::string> process_executable(std::int32_t pid);
// The same for this process.
Result<std::string> current_executable();

struct ProcessInfo {
    std::int32_t pid = 0;
    std::string name;                       // the executable's file name
    std::vector<std::string> command_line;  // program path, then the arguments
    std::string executable;                 // as process_executable; empty when unreadable
    std::optional<std::uint32_t> uid;       // real uid; none when unreadable
};
// A fresh snapshot of the process list.
std::vector<ProcessInfo> process_snapshot();

// ---- Names ---------------------------------------------------------------------------

// Why the system resolver found nothing, where its failure is no system error.
enum class LookupErrc {
    host_not_found = 1,
    try_again,  // a temporary failure of the name server
    no_recovery,
    service_not_found,
};
using qtx_common::make_error_code;

// The addresses of a host name for a TCP connection to port, from the system resolver in its
// order (IPv4 and IPv6 ones; possibly none). Blocks the calling thread until the resolver
// answers. A failure is a LookupErrc or the system's error, with "failed to lookup address
// information: " and the resolver's reason as its message.
Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port);

namespace testing {
// What lookup_host answers from now on instead of the system resolver; process-wide, for
// tests only.
using HostLookup =
    std::function<Result<std::vector<SocketAddress>>(const std::string& host, std::uint16_t port)>;
void set_host_lookup(HostLookup lookup);
// Back to the system resolver.
void reset_host_lookup();
// Where read_machine_uid looks, in order; process-wide, for tests only.
void set_machine_uid_paths(std::string first, std::string second);
// Back to /etc/machine-id, then /var/lib/dbus/machine-id.
void reset_machine_uid_paths();
// What host_name reads from now on instead of gethostname (the text up to the first NUL);
// process-wide, for tests only.
void set_host_name(std::string name);
// Back to gethostname.
void reset_host_name();
}  // namespace testing

}  // namespace qtx_common::platform

template <>
struct qtx_common::ErrorTable<qtx_common::platform::LookupErrc> {
    using Errc = qtx_common::platform::LookupErrc;
    static constexpr const char* name = "host lookup";
    static constexpr ErrorEntry<Errc> entries[] = {
        {Errc::host_not_found, "host not found"},
        {Errc::try_again, "host not found for now, try again later"},
        {Errc::no_recovery, "the host lookup failed"},
        {Errc::service_not_found, "service not found"},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::platform::LookupErrc> : std::true_type {};
