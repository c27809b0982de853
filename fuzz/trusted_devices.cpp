// Any text either reads as a trusted-device list or is refused; a list that reads writes
// back as JSON that reads again to an equal list and writes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/config/trusted_devices.hpp"

using fuzz::check;

using namespace qtx_common::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto devices = trusted_devices_from_json(text);
    if (!devices) return 0;
    std::string json = trusted_devices_to_json(*devices);
    auto again = trusted_devices_from_json(json);
    check(again && *again == *devices);
    check(trusted_devices_to_json(*again) == json);
    return 0;
}
