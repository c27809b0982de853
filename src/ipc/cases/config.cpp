#include "halvoran/ipc/cases/config.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "halvoran/qtxs_http/sync/hide_cm.hpp"
#include "halvoran/server/audio_service/state.hpp"
#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/one_time_password.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/permanent_password.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "qtx_common/log.hpp"
#include "reply.hpp"

namespace libhalvoran::ipc {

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

}  // namespace

asio::awaitable<void> handle_config(IpcConnection& connection, data::Config message) {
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

}  // namespace libhalvoran::ipc
