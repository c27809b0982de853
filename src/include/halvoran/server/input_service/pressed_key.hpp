// The keys held down through input injection, with the instant of their press.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "event_synth/key.hpp"
#include "qtx_common/clock.hpp"

namespace libhalvoran::server::input_service {

// A held key: a raw key of the input hardware, or a number: up to 9998 a control-key
// number of KEY_MAP, from 9999 on a character's scalar value plus 9999.
class PressedKey {
public:
    static PressedKey Raw(event_synth::RawKey key) { return PressedKey(key); }
    static PressedKey Code(std::int64_t number) { return PressedKey(number); }

    bool is_raw() const { return std::holds_alternative<event_synth::RawKey>(key_); }
    // Only for a Raw key.
    event_synth::RawKey raw() const { return std::get<event_synth::RawKey>(key_); }
    // Only for a Code key.
    std::int64_t code() const { return std::get<std::int64_t>(key_); }

    bool operator==(const PressedKey&) const = default;
    std::size_t hash() const noexcept;

private:
    explicit PressedKey(event_synth::RawKey key) : key_(key) {}
    explicit PressedKey(std::int64_t number) : key_(number) {}
    std::variant<event_synth::RawKey, std::int64_t> key_;
};

struct PressedKeyHash {
    std::size_t operator()(const PressedKey& key) const noexcept { return key.hash(); }
};

using KeyMap = std::unordered_map<PressedKey, qtx_common::clock::MonotonicTime, PressedKeyHash>;

struct KeysDown {
    std::mutex lock;
    KeyMap keys;  // pressed and not yet released
    // Releases queued on the main queue and not yet posted, with the press instant each was
    // queued for: a key stays in `keys` until its release is posted, and is not queued twice.
    KeyMap releasing;
};

KeysDown& KEYS_DOWN();

// down: the key is held from now on (a later press refreshes the instant); up: it is gone.
void update_keys_down(const PressedKey& key, bool down);

}  // namespace libhalvoran::server::input_service
