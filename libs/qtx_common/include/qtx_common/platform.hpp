// Small stand-ins for the facilities of the target platform, one function each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qtx_common::platform {

// A stable identifier of this machine; on failure error says why.
bool read_machine_uid(std::string& uid, std::string& error);

// The first link-layer address of six bytes that is not all zero, in the system's order.
std::optional<std::array<std::uint8_t, 6>> first_mac_address();

// gethostname: the text up to the first NUL, which must be UTF-8 ("Hostname not valid UTF-8").
bool host_name(std::string& name, std::string& error);

// Login name of the effective user, trailing NULs removed; empty when it cannot be read.
std::string effective_user_name();

namespace testing {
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
