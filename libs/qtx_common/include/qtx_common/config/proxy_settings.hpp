// The proxy and the unlock PIN, both kept in Config2.
#pragma once

#include <optional>
#include <string>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

// The override proxy, else the stored one, else the default one.
std::optional<Socks5Server> get_socks();
// Ignored while the override settings fix the proxy; none clears the stored proxy.
void set_socks(std::optional<Socks5Server> socks);
std::string get_unlock_pin();
void set_unlock_pin(std::string pin);

}  // namespace qtx_common::config
