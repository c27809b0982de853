// What the product's connections share with the IPC handler: the switch-sides handshake,
// the video connections and the control permissions. Other parts of the product fill them;
// the handler answers from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvoran/server/connection/uuid.hpp"
#include "qtx_common/clock.hpp"

namespace libhalvoran::server::connection {

struct SwitchSidesEntry {
    qtx_common::clock::MonotonicTime time;
    Uuid uuid{};
};

// Peer id to the identifier handed out for it, and when.
struct SwitchSidesMap {
    std::mutex lock;
    std::unordered_map<std::string, SwitchSidesEntry> map;
};
// Requests made here; the other side of the handshake consumes them.
SwitchSidesMap& SWITCH_SIDES_REQUESTS();
// Identifiers the other side announced; checked, pruned and consumed here.
SwitchSidesMap& SWITCH_SIDES_UUIDS();
// An announced identifier this old or older is no longer taken.
inline constexpr std::chrono::seconds kSwitchSidesUuidLifetime{10};

struct VideoConnection {
    std::int32_t conn_id = 0;
    // Set by the connection that owns the record; only records without it are counted.
    bool flag = false;
};
struct VideoConnections {
    std::mutex lock;
    std::vector<VideoConnection> list;
};
VideoConnections& VIDEO_CONNECTIONS();

// A connection's permission word; bits 22 and 23 hold the remote-modify state.
struct ControlPermissions {
    std::int32_t conn_id = 0;
    std::uint32_t permissions = 0;

    static constexpr unsigned kRemoteModifyShift = 22;
    // 0: no state, 1: answered false, 2: answered true (3 counts as no state).
    std::uint32_t remote_modify_state() const { return (permissions >> kRemoteModifyShift) & 3; }
};
struct ControlPermissionsList {
    std::mutex lock;
    std::vector<ControlPermissions> list;
};
ControlPermissionsList& CONTROL_PERMISSIONS();

}  // namespace libhalvoran::server::connection
