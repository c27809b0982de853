#include "halvoran/ipc/cases/switch_sides.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "halvoran/server/connection/state.hpp"
#include "halvoran/server/connection/uuid.hpp"
#include "qtx_common/clock.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

namespace sides = server::connection;

namespace {

// Drops the stale announcements, then takes the peer's one when it is this identifier.
bool take_announced(std::string_view text, const std::string& id) {
    const auto uuid = sides::parse_uuid(text);
    if (!uuid) return false;
    const auto now = qtx_common::clock::monotonic_now();
    auto& announced = sides::SWITCH_SIDES_UUIDS();
    std::lock_guard guard(announced.lock);
    // One from the future is kept.
    std::erase_if(announced.map, [now](const auto& entry) {
        return now - entry.second.time >= sides::kSwitchSidesUuidLifetime;
    });
    const auto found = announced.map.find(id);
    if (found == announced.map.end() || found->second.uuid != *uuid) return false;
    announced.map.erase(found);
    return true;
}

}  // namespace

asio::awaitable<void> handle_switch_sides_request(IpcConnection& connection,
                                                  data::SwitchSidesRequest message) {
    const auto uuid = sides::new_uuid_v4();
    {
        auto& requests = sides::SWITCH_SIDES_REQUESTS();
        std::lock_guard guard(requests.lock);
        requests.map.insert_or_assign(
            std::move(message.value),
            sides::SwitchSidesEntry{qtx_common::clock::monotonic_now(), uuid});
    }
    HALVORAN_REPLY(connection, Data(data::SwitchSidesRequest{sides::uuid_text(uuid)}));
}

asio::awaitable<void> handle_switch_sides_uuid(IpcConnection& connection,
                                               data::SwitchSidesUuid message) {
    if (message.third) co_return;
    message.third = take_announced(message.first, message.second);
    HALVORAN_REPLY(connection, Data(std::move(message)));
}

}  // namespace libhalvoran::ipc
