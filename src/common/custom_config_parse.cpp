// The pure half of the customisation file: decoding, parsing and routing. It needs only
// qtx_common, so the fuzz targets can link it.
#include <array>
#include <cstdint>
#include <unordered_map>

#include "halvoran/common/custom_config.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/json.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::common {

namespace {

using qtx_common::json::Container;
using qtx_common::json::TextReader;
using qtx_common::json::Type;

constexpr std::array<std::string_view, 29> kDisplayKeys = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

constexpr std::array<std::string_view, 39> kLocalKeys = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "keep-awake-during-outgoing-sessions",
    "disable-group-panel",
    "disable-discovery-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-auto-record-outgoing",
    "video-save-directory",
    "enable-udp-punch",
    "enable-ipv6-punch",
    "touch-mode",
    "show-virtual-mouse",
    "show-virtual-joystick",
    "enable-ui-http-on-core",
    "allow-ask-for-note",
};

constexpr std::array<std::string_view, 57> kSettingsKeys = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "allow-linux-headless",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
};

constexpr std::array<std::string_view, 34> kBuiltinKeys = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

std::string replace_all(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c == from) c = to;
    return out;
}

// Matching form ("_" as "-") to canonical key; a later key replaces an earlier one.
using MatchingMap = std::unordered_map<std::string, std::string_view>;

template <std::size_t N>
MatchingMap matching_map(const std::array<std::string_view, N>& keys) {
    MatchingMap out;
    for (std::string_view key : keys)
        out.insert_or_assign(replace_all(key, '_', '-'), key);
    return out;
}

using MatchingMaps = std::array<MatchingMap, 4>;

MatchingMaps make_matching_maps() {
    return {matching_map(kDisplayKeys), matching_map(kLocalKeys), matching_map(kSettingsKeys),
            matching_map(kBuiltinKeys)};
}

// A constant, built once and never destroyed; nothing for tests to reset.
constinit qtx_common::process_state::Global<MatchingMaps> g_matching_maps{
    make_matching_maps, qtx_common::process_state::Reset::never};

const MatchingMaps& matching_maps() {
    return g_matching_maps.get();
}

// A section's string entries; a member whose last value is another type is dropped.
bool read_section(TextReader& r, SectionEntries& out) {
    out.clear();
    if (r.peek() != Type::Object) return r.skip_value();
    Container c;
    if (!r.begin_object(c, "")) return false;
    for (;;) {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) return false;
        if (!has) return r.end_object(c);
        std::string name(key);
        if (r.peek() == Type::String) {
            std::string value;
            if (!r.read_string(value, "")) return false;
            out.insert_or_assign(std::move(name), std::move(value));
        } else {
            if (!r.skip_value()) return false;
            out.erase(name);
        }
    }
}

}  // namespace

std::optional<std::string> decode_custom_client_config(std::string_view text) {
    auto bytes = qtx_common::crypto::base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<CustomClientConfig> parse_custom_client_json(std::string_view json) {
    // Outside strings only ASCII is valid JSON, so checking the whole text checks the strings.
    if (!qtx_common::is_valid_utf8(json)) return std::nullopt;
    TextReader r(json);
    Container c;
    if (!r.begin_object(c, "")) return std::nullopt;
    CustomClientConfig out;
    for (;;) {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) return std::nullopt;
        if (!has) break;
        std::string name(key);
        bool ok = true;
        if (name == "default-settings") {
            ok = read_section(r, out.default_settings);
        } else if (name == "override-settings") {
            ok = read_section(r, out.override_settings);
        } else if (r.peek() == Type::String) {
            std::string value;
            ok = r.read_string(value, "");
            if (ok && name == "app-name")
                out.app_name = std::move(value);
            else if (ok)
                out.presets.insert_or_assign(std::move(name), std::move(value));
        } else {
            ok = r.skip_value();
            if (name == "app-name")
                out.app_name.reset();
            else
                out.presets.erase(name);
        }
        if (!ok) return std::nullopt;
    }
    if (!r.end_object(c) || !r.finish()) return std::nullopt;
    return out;
}

std::optional<CustomClientConfig> parse_custom_client_config(std::string_view text) {
    auto json = decode_custom_client_config(text);
    if (!json) return std::nullopt;
    return parse_custom_client_json(*json);
}

SectionTargets route_section_entries(const SectionEntries& entries) {
    const auto& maps = matching_maps();
    SectionTargets out;
    std::array<Insertions*, 4> targets = {&out.display, &out.local, &out.settings, &out.builtin};
    for (const auto& [key, value] : entries) {
        bool matched = false;
        for (std::size_t i = 0; i < maps.size() && !matched; ++i) {
            auto it = maps[i].find(key);
            if (it == maps[i].end()) continue;
            targets[i]->emplace_back(std::string(it->second), value);
            matched = true;
        }
        if (matched) continue;
        std::string dashed = replace_all(key, '_', '-');
        std::string underscored = replace_all(dashed, '-', '_');
        for (Insertions* target : targets) {
            target->emplace_back(underscored, value);
            if (dashed != underscored) target->emplace_back(dashed, value);
        }
    }
    return out;
}

}  // namespace libhalvoran::common
