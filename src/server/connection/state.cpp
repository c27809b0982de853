#include "halvoran/server/connection/state.hpp"

#include "qtx_common/process_state.hpp"

namespace libhalvoran::server::connection {

namespace {
constinit qtx_common::process_state::Global<SwitchSidesMap> g_switch_sides_requests;
constinit qtx_common::process_state::Global<SwitchSidesMap> g_switch_sides_uuids;
constinit qtx_common::process_state::Global<VideoConnections> g_video_connections;
constinit qtx_common::process_state::Global<ControlPermissionsList> g_control_permissions;
}  // namespace

SwitchSidesMap& SWITCH_SIDES_REQUESTS() {
    return g_switch_sides_requests.get();
}

SwitchSidesMap& SWITCH_SIDES_UUIDS() {
    return g_switch_sides_uuids.get();
}

VideoConnections& VIDEO_CONNECTIONS() {
    return g_video_connections.get();
}

ControlPermissionsList& CONTROL_PERMISSIONS() {
    return g_control_permissions.get();
}

}  // namespace libhalvoran::server::connection
