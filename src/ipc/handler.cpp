#include "halvoran/ipc/handler.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include "halvoran/ipc/restart.hpp"
#include "halvoran/qtxs_http/sync/hide_cm.hpp"
#include "halvoran/server/audio_service/state.hpp"
#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/one_time_password.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/permanent_password.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "qtx_common/log.hpp"

namespace libhalvoran {

namespace ipc {

namespace cfg = qtx_common::config;

std::string key_fingerprint(std::span<const std::uint8_t> key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(key.size() * 2 + key.size() / 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(kHex[key[i] >> 4]);
        out.push_back(kHex[key[i] & 0xf]);
    }
    return out;
}

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";

// A reply that cannot be written is noted and dropped; the case goes on. Columns are not
// tracked, so the place reads "<file>:<line>:1".
void note_dropped(const Error& error, const char* file, unsigned line) {
    LOG_DEBUG(kTarget, "{}, libhalvoran::ipc:{}:{}:1", error.message, file, line);
}

// The reply is a named value: GCC 12 mishandles temporaries that live across a co_await.
#define HALVORAN_REPLY(connection, message)                              \
    do {                                                                 \
        const Data reply_ = (message);                                   \
        Status status_ = co_await (connection).send(reply_);             \
        if (!status_) note_dropped(status_.error(), __FILE__, __LINE__); \
    } while (0)

asio::awaitable<void> sync_config(IpcConnection& connection, data::SyncConfig message) {
    if (!message.value) {
        HALVORAN_REPLY(connection,
                       Data(data::SyncConfig{SyncConfigPair{qtx_common::config::get_config(),
                                                            qtx_common::config::get_config2()}}));
        co_return;
    }
    // Released after the acknowledgement, or when the task is dropped while it is pending:
    // the restart check runs either way.
    RestartOptionsSnapshot snapshot;
    qtx_common::config::set_config(std::move(message.value->config));
    qtx_common::config::set_config2(std::move(message.value->config2));
    HALVORAN_REPLY(connection, sync_config_query());
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out.push_back(',');
        out.append(item);
    }
    return out;
}

std::optional<std::string> yes_no(bool v) {
    return v ? "Y" : "N";
}

// The value of a named setting; none for an unknown name or one that does not apply.
std::optional<std::string> read_setting(std::string_view name) {
    if (name == "id") return cfg::get_id();
    if (name == "salt") return cfg::get_salt();
    if (name == "hide_cm") {
        bool flag;
        {
            auto& hide = qtxs_http::sync::HIDE_CM_FLAG();
            std::lock_guard guard(hide.lock);
            flag = hide.value;
        }
        if (!flag && qtx_common::config::app_name() == "Halvoran") return std::nullopt;
        return cfg::cm_window_may_hide() ? "true" : "false";
    }
    if (name == "unlock-pin") return cfg::get_unlock_pin();
    if (name == "fingerprint") {
        if (!cfg::get_key_confirmed()) return std::nullopt;
        return key_fingerprint(cfg::get_key_pair().public_key);
    }
    if (name == "trusted-devices") return cfg::get_trusted_devices_json();
    if (name == "voice-call-input") {
        auto& input = server::audio_service::VOICE_CALL_INPUT();
        std::lock_guard guard(input.lock);
        return input.name;
    }
    if (name == "rendezvous_server")
        return cfg::get_rendezvous_server() + "," + joined(cfg::get_rendezvous_servers());
    if (name == "temporary-password") return cfg::current_one_time_password();
    if (name == "rendezvous_servers") return joined(cfg::get_rendezvous_servers());
    if (name == "permanent-password-set") return yes_no(cfg::has_permanent_password());
    if (name == "permanent-password-is-preset") return yes_no(cfg::preset_password_in_use());
    if (name == "permanent-password-storage-and-salt") {
        auto [storage, salt] = cfg::get_permanent_password_storage();
        return storage + "\n" + salt;
    }
    return std::nullopt;
}

// Applies a write of a named setting other than "permanent-password"; whether the name
// is one that can be written.
bool write_setting(std::string_view name, std::string value) {
    if (name == "id") {
        cfg::set_key_confirmed(false);
        cfg::set_id(std::move(value));
    } else if (name == "salt") {
        cfg::set_salt(std::move(value));
    } else if (name == "unlock-pin") {
        cfg::set_unlock_pin(std::move(value));
    } else if (name == "voice-call-input") {
        server::audio_service::set_voice_call_input(std::move(value), true);
    } else if (name == "temporary-password") {
        // A new one is made; the text sent is not used.
        cfg::refresh_one_time_password();
    } else {
        return false;
    }
    return true;
}

asio::awaitable<void> config_case(IpcConnection& connection, data::Config message) {
    if (!message.value) {
        data::Config reply{message.name, read_setting(message.name)};
        HALVORAN_REPLY(connection, Data(std::move(reply)));
        co_return;
    }
    if (message.name == "permanent-password") {
        bool done = false;
        if (cfg::permanent_password_change_disabled())
            LOG_WARN(kTarget, "Changing permanent password is disabled");
        else
            done = cfg::set_permanent_password(std::move(*message.value));
        data::Config reply{message.name, yes_no(done)};
        HALVORAN_REPLY(connection, Data(std::move(reply)));
        if (done) LOG_INFO(kTarget, "{} updated", message.name);
        co_return;
    }
    if (write_setting(message.name, std::move(*message.value)))
        LOG_INFO(kTarget, "{} updated", message.name);
}

}  // namespace

asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data data) {
    switch (data.kind()) {
        case kind_index<data::SyncConfig>:
            co_await sync_config(connection, std::move(std::get<data::SyncConfig>(data.payload)));
            break;
        case kind_index<data::Config>:
            co_await config_case(connection, std::move(std::get<data::Config>(data.payload)));
            break;
        // Served kinds whose cases are not built yet: released without effect for now.
        case kind_index<data::SystemInfo>:
        case kind_index<data::ClickTime>:
        case kind_index<data::MouseMoveTime>:
        case kind_index<data::Close>:
        case kind_index<data::OnlineStatus>:
        case kind_index<data::Options>:
        case kind_index<data::NatType>:
        case kind_index<data::ConfirmedKey>:
        case kind_index<data::Socks>:
        case kind_index<data::TestRendezvousServer>:
        case kind_index<data::Deployed>:
        case kind_index<data::SwitchSidesRequest>:
        case kind_index<data::SwitchSidesUuid>:
        case kind_index<data::CheckHwcodec>:
        case kind_index<data::VideoConnCount>:
        case kind_index<data::WaylandScreencastRestoreToken>:
        case kind_index<data::HwCodecConfig>:
        case kind_index<data::RemoveTrustedDevices>:
        case kind_index<data::ClearTrustedDevices>:
        case kind_index<data::InstallOption>:
        case kind_index<data::SocksWs>:
        case kind_index<data::ControlPermissionsRemoteModify>:
        default:
            break;
    }
}

}  // namespace ipc
}  // namespace libhalvoran
