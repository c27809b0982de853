// The display side of the privacy mode: every online display blacked out through its gamma
// table and local hardware input swallowed by an event tap, for the whole machine.
//
// Messages go to the system log, not to the product's log files. The tap callback, the
// blackout monitor and the deferred shutdown run only when the main thread services its
// queue; turning on and off completes without that.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mac_platform/core_foundation.hpp"

// On or off; whether it succeeded. Off the main thread the whole call runs there.
extern "C" bool MacSetPrivacyMode(bool on);

namespace libhalvoran::platform::privacy_blackout {

namespace testing {
// A copy of the display side's state, taken under its lock.
struct Snapshot {
    std::map<std::string, std::vector<float>> saved_gamma;
    mac_platform::CFMachPortRef event_tap = nullptr;
    bool active = false;
    bool shutdown_requested = false;
    std::uint64_t monitor_start = 0;
    bool monitor_running = false;
};
Snapshot snapshot();
// The reconfiguration callback itself, as one already under way when the mode went off
// would run.
void reconfiguration_callback(std::uint32_t display, std::uint32_t flags);
}  // namespace testing

}  // namespace libhalvoran::platform::privacy_blackout
