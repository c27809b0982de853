#include "halvoran/server/input_service/input_service.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "mac_platform/dispatch.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/process_state.hpp"
#include "tavik/macos/macos_impl.hpp"

namespace libhalvoran::server::input_service {

using namespace mac_platform;

namespace {

constexpr const char* kTarget = "libhalvoran::server::input_service";

using qtx_common::clock::MonotonicTime;
using tavik::TavikKey;
namespace macos_impl = tavik::macos::macos_impl;

ControlKeyMap make_key_map() {
    // Numbers 1 to 75 in order; 45 is Alt again.
    constexpr std::array<TavikKey::Kind, 75> keys = {
        TavikKey::Alt,        TavikKey::Backspace,    TavikKey::CapsLock, TavikKey::Control,
        TavikKey::Delete,     TavikKey::DownArrow,    TavikKey::End,      TavikKey::Escape,
        TavikKey::F1,         TavikKey::F10,          TavikKey::F11,      TavikKey::F12,
        TavikKey::F2,         TavikKey::F3,           TavikKey::F4,       TavikKey::F5,
        TavikKey::F6,         TavikKey::F7,           TavikKey::F8,       TavikKey::F9,
        TavikKey::Home,       TavikKey::LeftArrow,    TavikKey::Meta,     TavikKey::Option,
        TavikKey::PageDown,   TavikKey::PageUp,       TavikKey::Return,   TavikKey::RightArrow,
        TavikKey::Shift,      TavikKey::Space,        TavikKey::Tab,      TavikKey::UpArrow,
        TavikKey::Numpad0,    TavikKey::Numpad1,      TavikKey::Numpad2,  TavikKey::Numpad3,
        TavikKey::Numpad4,    TavikKey::Numpad5,      TavikKey::Numpad6,  TavikKey::Numpad7,
        TavikKey::Numpad8,    TavikKey::Numpad9,      TavikKey::Cancel,   TavikKey::Clear,
        TavikKey::Alt,        TavikKey::Pause,        TavikKey::Kana,     TavikKey::Hangul,
        TavikKey::Junja,      TavikKey::Final,        TavikKey::Hanja,    TavikKey::Kanji,
        TavikKey::Convert,    TavikKey::Select,       TavikKey::Print,    TavikKey::Execute,
        TavikKey::Snapshot,   TavikKey::Insert,       TavikKey::Help,     TavikKey::Sleep,
        TavikKey::Separator,  TavikKey::Scroll,       TavikKey::NumLock,  TavikKey::RWin,
        TavikKey::Apps,       TavikKey::Multiply,     TavikKey::Add,      TavikKey::Subtract,
        TavikKey::Decimal,    TavikKey::Divide,       TavikKey::Equals,   TavikKey::NumpadEnter,
        TavikKey::RightShift, TavikKey::RightControl, TavikKey::RightAlt,
    };
    ControlKeyMap map;
    for (std::size_t i = 0; i < keys.size(); ++i)
        map.emplace(static_cast<std::int32_t>(i + 1), TavikKey(keys[i]));
    return map;
}

// The main queue, retained once and never released.
dispatch_queue_t make_main_queue() {
    dispatch_queue_t queue = dispatch_get_main_queue();
    dispatch_retain(queue);
    return queue;
}

constinit qtx_common::process_state::Global<ControlKeyMap> g_key_map{make_key_map};
constinit qtx_common::process_state::Global<EventPostTargetSlot> g_event_post_target;
constinit qtx_common::process_state::Global<std::atomic<bool>> g_at_exit_flag;
constinit qtx_common::process_state::Global<dispatch_queue_t> g_main_queue{make_main_queue};

dispatch_queue_t MAIN_QUEUE() {
    return g_main_queue.get();
}

// What a queued release carries: the key, and the press it releases.
struct QueuedRelease {
    PressedKey key;
    MonotonicTime pressed_at;
};

// The key to release for a Code number; none for a control-key number KEY_MAP lacks.
std::optional<TavikKey> key_of_code(std::int64_t number) {
    if (static_cast<std::uint64_t>(number) >= 9999) {
        const auto value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(number) - 9999);
        return TavikKey::layout(value).value_or(TavikKey(TavikKey::Layout));
    }
    const auto& map = KEY_MAP();
    const auto found = map.find(static_cast<std::int32_t>(number));
    if (found == map.end()) return std::nullopt;
    return found->second;
}

void release_tavik_key(const TavikKey& key) {
    {
        auto& shared = macos_impl::TAVIK();
        std::lock_guard guard(shared.lock);
        macos_impl::Tavik& tavik = shared.tavik;
        const std::uint16_t code = macos_impl::keycode_of_key(tavik, key);
        if (code != macos_impl::kNoKeyCode && tavik.event_source()) {
            CGEventSourceRef source = tavik.event_source();
            CFRetain(source);
            CGEventRef up = CGEventCreateKeyboardEvent(source, code, false);
            CFRelease(source);
            if (up) macos_impl::post_event(tavik.flags, tavik.keep_event_flags, up, code);
        }
    }
    LOG_DEBUG(kTarget, "Fixed {} timeout", tavik::debug_text(key));
}

// After the release was posted (or found impossible): the key leaves KEYS_DOWN, unless it
// was pressed again meanwhile.
void forget_released(const QueuedRelease& release) {
    auto& keys_down = KEYS_DOWN();
    std::lock_guard guard(keys_down.lock);
    if (auto held = keys_down.keys.find(release.key);
        held != keys_down.keys.end() && held->second == release.pressed_at)
        keys_down.keys.erase(held);
    keys_down.releasing.erase(release.key);
}

std::int64_t held_ms(MonotonicTime pressed_at, MonotonicTime now) {
    if (now < pressed_at) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - pressed_at).count();
}

}  // namespace

const ControlKeyMap& KEY_MAP() {
    return g_key_map.get();
}

EventPostTargetSlot& EVENT_POST_TARGET() {
    return g_event_post_target.get();
}

std::atomic<bool>& KEY_RELEASE_AT_EXIT_FLAG() {
    return g_at_exit_flag.get();
}

void fix_key_down_timeout(bool at_exit) {
    std::vector<std::pair<PressedKey, MonotonicTime>> held;
    {
        auto& keys_down = KEYS_DOWN();
        std::lock_guard guard(keys_down.lock);
        for (const auto& entry : keys_down.keys)
            if (!keys_down.releasing.contains(entry.first)) held.emplace_back(entry);
    }
    for (const auto& [key, pressed_at] : held) {
        if (!at_exit && held_ms(pressed_at, qtx_common::clock::monotonic_now()) < kKeyDownTimeoutMs)
            continue;
        {
            auto& keys_down = KEYS_DOWN();
            std::lock_guard guard(keys_down.lock);
            // Since the copy another pass may have queued it, or its release run, or the key
            // been pressed again.
            const auto still = keys_down.keys.find(key);
            if (still == keys_down.keys.end() || still->second != pressed_at) continue;
            if (!keys_down.releasing.emplace(key, pressed_at).second) continue;
        }
        auto release = std::make_unique<QueuedRelease>(QueuedRelease{key, pressed_at});
        dispatch_async_f(MAIN_QUEUE(), release.release(), release_key_on_main_queue);
    }
}

void fix_key_down_timeout_at_exit() {
    if (KEY_RELEASE_AT_EXIT_FLAG().exchange(true)) return;
    fix_key_down_timeout(true);
    LOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void release_key_on_main_queue(void* boxed_key) {
    const std::unique_ptr<QueuedRelease> release(static_cast<QueuedRelease*>(boxed_key));
    const PressedKey& key = release->key;
    if (key.is_raw()) {
        simulate_event(event_synth::KeyRelease{event_synth::SimKey::raw(key.raw())});
    } else if (const auto tavik_key = key_of_code(key.code())) {
        release_tavik_key(*tavik_key);
    }
    forget_released(*release);
}

void simulate_event(const event_synth::SimEventType& event) {
    auto& slot = EVENT_POST_TARGET();
    std::lock_guard guard(slot.lock);
    if (!slot.target) return;
    CFRetain(slot.target->source);
    auto made = event_synth::create_native_event(event, slot.target->source);
    if (auto* native = std::get_if<CGEventRef>(&made)) {
        CGEventPost(slot.target->location, *native);
        CFRelease(*native);
    }
}

}  // namespace libhalvoran::server::input_service
