// Which connection owns the privacy mode, and the one process-wide implementation object.
//
// Everything that can reach the display side (turn_on, turn_off, clear, a switch, releasing
// an object) runs on the main thread: a caller elsewhere hands the whole operation over with
// one synchronous dispatch before PRIVACY_MODE is taken, because the display side's
// main-queue work takes its own lock while it occupies the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvoran/ipc/portable_messages.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::privacy_mode {

using ipc::PrivacyModeState;

class PrivacyMode {
public:
    PrivacyMode() = default;
    PrivacyMode(const PrivacyMode&) = delete;
    PrivacyMode& operator=(const PrivacyMode&) = delete;
    // Releasing an implementation turns the privacy mode off.
    virtual ~PrivacyMode() = default;

    // Hooks no caller uses yet; 0 means nothing to report.
    virtual std::int32_t init() = 0;
    virtual std::int32_t prepare() = 0;
    virtual void clear() = 0;
    virtual qtx_common::Result<bool> turn_on(std::int32_t conn_id) = 0;
    virtual qtx_common::Status turn_off(std::int32_t conn_id,
                                        std::optional<PrivacyModeState> state) = 0;
    virtual std::int32_t owner_conn_id() const = 0;
    virtual std::string_view impl_key() const = 0;
    // The tests of turn_on and turn_off, without their effects.
    virtual qtx_common::Result<bool> check_turn_on(std::int32_t conn_id) const = 0;
    virtual qtx_common::Status check_turn_off(std::int32_t conn_id) const = 0;
};

// Blackout and input blocking through the display side's one entry.
class MacPrivacyMode final : public PrivacyMode {
public:
    explicit MacPrivacyMode(std::string_view impl_key);
    ~MacPrivacyMode() override;

    std::int32_t init() override { return 0; }
    std::int32_t prepare() override { return 0; }
    void clear() override;
    qtx_common::Result<bool> turn_on(std::int32_t conn_id) override;
    qtx_common::Status turn_off(std::int32_t conn_id,
                                std::optional<PrivacyModeState> state) override;
    std::int32_t owner_conn_id() const override { return owner_conn_id_; }
    std::string_view impl_key() const override { return impl_key_; }
    qtx_common::Result<bool> check_turn_on(std::int32_t conn_id) const override;
    qtx_common::Status check_turn_off(std::int32_t conn_id) const override;

private:
    std::string impl_key_;
    std::int32_t owner_conn_id_ = 0;
};

inline constexpr std::string_view kMacImplKey = "privacy_mode_impl_macos";

// The key the current object is built with when the options name no known one.
const std::string& DEFAULT_PRIVACY_MODE_IMPL();

using PrivacyModeConstructor = std::unique_ptr<PrivacyMode> (*)(std::string_view key);
struct PrivacyModeImpls {
    std::mutex lock;
    std::unordered_map<std::string_view, PrivacyModeConstructor> map;
};
// One entry: kMacImplKey.
PrivacyModeImpls& PRIVACY_MODE_IMPLS();

// The current object; once it holds one, nothing empties it.
struct CurrentPrivacyMode {
    std::mutex lock;
    std::unique_ptr<PrivacyMode> object;
};
CurrentPrivacyMode& PRIVACY_MODE();

// Runs op on the main thread with PRIVACY_MODE locked (built at first use); op gets the
// current object, or null when there is none.
void with_privacy_mode(const std::function<void(PrivacyMode*)>& op);

// The close case's turn-off: nothing when there is no object, else the object's result.
std::optional<qtx_common::Status> turn_off_privacy(std::int32_t conn_id,
                                                   std::optional<PrivacyModeState> state);

// Replaces the current object by a new one of the key, unless the current one has that key
// or the key is not registered. The old object's release turns the privacy mode off.
void switch_privacy_mode_impl(std::string_view key);

}  // namespace libhalvoran::privacy_mode
