#include "halvoran/privacy_mode/privacy_mode.hpp"

#include <utility>

#include "halvoran/platform/privacy_blackout/privacy_blackout.hpp"
#include "halvoran/ui_interface/options.hpp"
#include "mac_platform/dispatch.hpp"
#include "qtx_common/process_state.hpp"

namespace libhalvoran::privacy_mode {

namespace {

using qtx_common::make_error;
using qtx_common::Result;
using qtx_common::Status;

constexpr const char* kOccupied = "Privacy occupied by another one.";
constexpr const char* kTurnOnFailed = "Failed to turn on privacy mode";
constexpr const char* kNotOwner = "Failed to turn off privacy mode that belongs to someone else.";
constexpr const char* kTurnOffFailed = "Failed to turn off privacy mode";

// The whole operation on the main thread; a caller elsewhere waits for it there.
void on_main_thread(const std::function<void()>& op) {
    if (mac_platform::NSThread::isMainThread())
        op();
    else
        mac_platform::dispatch_sync(mac_platform::dispatch_get_main_queue(), op);
}

std::unique_ptr<PrivacyMode> make_mac_privacy_mode(std::string_view key) {
    return std::make_unique<MacPrivacyMode>(key);
}

PrivacyModeImpls make_impls() {
    return PrivacyModeImpls{{}, {{kMacImplKey, make_mac_privacy_mode}}};
}

std::unique_ptr<PrivacyMode> construct(std::string_view key) {
    auto& impls = PRIVACY_MODE_IMPLS();
    std::lock_guard guard(impls.lock);
    auto it = impls.map.find(key);
    return it == impls.map.end() ? nullptr : it->second(key);
}

CurrentPrivacyMode make_current() {
    std::string key = ui_interface::cached_option("privacy-mode-impl-key");
    if (key != kMacImplKey) key = DEFAULT_PRIVACY_MODE_IMPL();
    return CurrentPrivacyMode{{}, construct(key)};
}

constinit qtx_common::process_state::Global<std::string> g_default_privacy_mode_impl(
    [] { return std::string(kMacImplKey); }, qtx_common::process_state::Reset::never);
constinit qtx_common::process_state::Global<PrivacyModeImpls> g_privacy_mode_impls(make_impls);
constinit qtx_common::process_state::Global<CurrentPrivacyMode> g_privacy_mode(make_current);

}  // namespace

MacPrivacyMode::MacPrivacyMode(std::string_view impl_key) : impl_key_(impl_key) {}

MacPrivacyMode::~MacPrivacyMode() {
    MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
}

void MacPrivacyMode::clear() {
    MacSetPrivacyMode(false);
    owner_conn_id_ = 0;
}

Result<bool> MacPrivacyMode::turn_on(std::int32_t conn_id) {
    // Connection id 0 stands for "anyone" when turning off; it never owns the mode.
    if (conn_id == 0) return make_error(kTurnOnFailed);
    if (owner_conn_id_ != 0 && owner_conn_id_ != conn_id) return make_error(kOccupied);
    // The owner asks again too: the display side may have ended the mode by itself, and
    // the answer must not be success while the displays are visible. While active this
    // returns true without touching the platform.
    if (!MacSetPrivacyMode(true)) return make_error(kTurnOnFailed);
    owner_conn_id_ = conn_id;
    return true;
}

Status MacPrivacyMode::turn_off(std::int32_t conn_id, std::optional<PrivacyModeState>) {
    if (auto check = check_turn_off(conn_id); !check) return check;
    if (!MacSetPrivacyMode(false)) return make_error(kTurnOffFailed);
    owner_conn_id_ = 0;
    return qtx_common::success();
}

Result<bool> MacPrivacyMode::check_turn_on(std::int32_t conn_id) const {
    if (conn_id == 0) return make_error(kTurnOnFailed);
    if (owner_conn_id_ == conn_id) return true;
    if (owner_conn_id_ == 0) return false;
    return make_error(kOccupied);
}

Status MacPrivacyMode::check_turn_off(std::int32_t conn_id) const {
    if (conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0)
        return make_error(kNotOwner);
    return qtx_common::success();
}

const std::string& DEFAULT_PRIVACY_MODE_IMPL() {
    return g_default_privacy_mode_impl.get();
}

PrivacyModeImpls& PRIVACY_MODE_IMPLS() {
    return g_privacy_mode_impls.get();
}

CurrentPrivacyMode& PRIVACY_MODE() {
    return g_privacy_mode.get();
}

void with_privacy_mode(const std::function<void(PrivacyMode*)>& op) {
    on_main_thread([&] {
        auto& current = PRIVACY_MODE();
        std::lock_guard guard(current.lock);
        op(current.object.get());
    });
}

std::optional<Status> turn_off_privacy(std::int32_t conn_id,
                                       std::optional<PrivacyModeState> state) {
    std::optional<Status> result;
    with_privacy_mode([&](PrivacyMode* object) {
        if (object) result = object->turn_off(conn_id, state);
    });
    return result;
}

void switch_privacy_mode_impl(std::string_view key) {
    on_main_thread([&] {
        auto& current = PRIVACY_MODE();
        std::lock_guard guard(current.lock);
        if (current.object && current.object->impl_key() == key) return;
        auto replacement = construct(key);
        if (!replacement) return;
        // New first, then the old one goes (turning the mode off), then the new one is held.
        current.object.reset();
        current.object = std::move(replacement);
    });
}

}  // namespace libhalvoran::privacy_mode
