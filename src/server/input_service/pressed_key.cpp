#include "halvoran/server/input_service/pressed_key.hpp"

#include "qtx_common/process_state.hpp"

namespace libhalvoran::server::input_service {

namespace {
constinit qtx_common::process_state::Global<KeysDown> g_keys_down;
}  // namespace

std::size_t PressedKey::hash() const noexcept {
    const std::size_t payload =
        is_raw() ? std::hash<event_synth::RawKey>{}(raw()) : std::hash<std::int64_t>{}(code());
    return payload * 31 + key_.index();
}

KeysDown& KEYS_DOWN() {
    return g_keys_down.get();
}

void update_keys_down(const PressedKey& key, bool down) {
    auto& keys_down = KEYS_DOWN();
    std::lock_guard guard(keys_down.lock);
    if (down)
        keys_down.keys[key] = qtx_common::clock::monotonic_now();
    else
        keys_down.keys.erase(key);
}

}  // namespace libhalvoran::server::input_service
