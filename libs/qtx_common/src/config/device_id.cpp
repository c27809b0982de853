#include "qtx_common/config/device_id.hpp"

#include <algorithm>

#include "qtx_common/config/options.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"

namespace qtx_common::config {

namespace {
constexpr const char* kTarget = "qtx_common::config";
}

std::string id_from_mac_bytes(const std::array<std::uint8_t, 6>& mac) {
    // 29 bits: the first two bytes and the top of the third are the vendor part.
    const std::uint32_t number = (static_cast<std::uint32_t>(mac[2] & 0x1f) << 24) |
                                 (static_cast<std::uint32_t>(mac[3]) << 16) |
                                 (static_cast<std::uint32_t>(mac[4]) << 8) | mac[5];
    return std::to_string(number);
}

std::optional<std::string> id_from_mac() {
    const auto mac = platform::first_mac_address();
    if (!mac) return std::nullopt;
    std::string id = id_from_mac_bytes(*mac);
    LOG_INFO(kTarget, "Generated id {}", id);
    return id;
}

std::optional<std::string> generate_id() {
    if (builtin_switch("allow-hostname-as-id")) {
        std::string name;
        std::string error;
        bool ok = platform::host_name(name, error);
        // An empty ID would be stored and kept, so an empty name counts as no name.
        if (ok && name.empty()) {
            ok = false;
            error = "Hostname is empty";
        }
        if (ok) {
            std::replace(name.begin(), name.end(), ' ', '-');
            return name;
        }
        LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", error);
    }
    return id_from_mac();
}

}  // namespace qtx_common::config
