// Trusted devices: remote devices remembered for 90 days, kept sealed inside Config2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/config/records.hpp"

namespace qtx_common::config {

struct TrustedDevice {
    Bytes hwid;             // the key for removal
    std::int64_t time = 0;  // when it was trusted, in milliseconds since the Unix epoch
    std::string id;
    std::string name;
    std::string platform;
    bool operator==(const TrustedDevice&) const = default;
};

// 90 days; a device older than that is dropped.
inline constexpr std::int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;
// The JSON text of a stored list may be at most this many bytes.
inline constexpr std::size_t kTrustedDevicesMaxBytes = 0x100000;

// Drops the expired devices and stores the rest, even when nothing changed.
void set_trusted_devices(std::vector<TrustedDevice> devices);
// The unexpired devices; empty when the stored list cannot be opened or read.
std::vector<TrustedDevice> get_trusted_devices();
std::string get_trusted_devices_json();
// Removes every device whose hwid is one of these, then stores the list, also when none matched.
void remove_trusted_devices(const std::vector<Bytes>& hwids);
// Compact JSON: [{"hwid":[..],"time":..,"id":"..","name":"..","platform":".."},...].
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// One JSON array of devices (objects or five-element arrays) and nothing after it; none on
// any fault.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);

}  // namespace qtx_common::config
