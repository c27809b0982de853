#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "keycodes.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/utf8.hpp"
#include "tavik/macos/macos_impl.hpp"

namespace tavik::macos::macos_impl {

using namespace mac_platform;

namespace {

constexpr const char* kTarget = "tavik::macos::macos_impl";
// The options the layout pass translates with.
constexpr std::uint32_t kTranslateOptions = 0x80000000;

// The first character of UTF-16 text; none for empty or invalid text.
std::optional<char32_t> first_character(const UniChar* units, std::size_t count) {
    if (count == 0) return std::nullopt;
    std::optional<char32_t> first;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (!first) first = c;
    }
    return first;
}

// The current layout's source: the first of the three current sources that has layout
// data; each one passed over is released.
TISInputSourceRef current_layout_source() {
    using Copy = TISInputSourceRef (*)();
    constexpr std::array<Copy, 3> copies = {TISCopyCurrentKeyboardInputSource,
                                            TISCopyCurrentKeyboardLayoutInputSource,
                                            TISCopyCurrentASCIICapableKeyboardLayoutInputSource};
    for (Copy copy : copies) {
        TISInputSourceRef source = copy();
        if (!source) continue;
        if (TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData)) return source;
        CFRelease(source);
    }
    return nullptr;
}

// The source's id as UTF-8; none when missing, too long for the buffer or not UTF-8.
std::optional<std::string> input_source_id(TISInputSourceRef source) {
    auto id =
        static_cast<CFStringRef>(TISGetInputSourceProperty(source, kTISPropertyInputSourceID));
    if (!id) return std::nullopt;
    std::array<char, 255> buffer{};
    if (!CFStringGetCString(id, buffer.data(), buffer.size(), kCFStringEncodingUTF8))
        return std::nullopt;
    std::string text(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (!qtx_common::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The layout's answer for c; none when no layout is usable or it lacks c.
std::optional<std::uint16_t> layout_keycode(Tavik& tavik, char32_t c) {
    TISInputSourceRef source = current_layout_source();
    if (!source) return std::nullopt;
    auto data =
        static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    const std::uint8_t* bytes = data ? CFDataGetBytePtr(data) : nullptr;
    std::optional<std::string> id;
    if (bytes) id = input_source_id(source);
    if (!id) {
        CFRelease(source);
        return std::nullopt;
    }
    std::optional<std::uint16_t> code;
    auto cached = tavik.keyboard_map_cache.find(*id);
    if (cached == tavik.keyboard_map_cache.end()) {
        CharMap map = create_keyboard_map(reinterpret_cast<const UCKeyboardLayout*>(bytes), *id);
        if (auto found = map.find(c); found != map.end()) code = found->second;
        tavik.keyboard_map_cache.emplace(std::move(*id), std::move(map));
    } else if (auto found = cached->second.find(c); found != cached->second.end()) {
        code = found->second;
    }
    CFRelease(source);
    return code;
}

}  // namespace

std::uint16_t keycode_for_char(Tavik& tavik, char32_t c) {
    if (!is_layout_independent(c)) {
        if (auto code = layout_keycode(tavik, c)) return *code;
    }
    return us_ansi_keycode(c);
}

CharMap create_keyboard_map(const UCKeyboardLayout* layout, const std::string& input_source_id) {
    LOG_INFO(kTarget, "Create keyboard map for {}", input_source_id);
    CharMap map;
    const std::uint32_t keyboard_type = LMGetKbdType() & 0xFF;
    for (std::uint16_t keycode = 0; keycode < 128; ++keycode) {
        // Each key starts from no pending dead key, so a dead key does not change what the
        // next code types.
        std::uint32_t dead_key_state = 0;
        std::array<UniChar, 4> units{};
        UniCharCount length = 0;
        UCKeyTranslate(layout, keycode, kUCKeyActionDisplay, 0, keyboard_type, kTranslateOptions,
                       &dead_key_state, units.size(), &length, units.data());
        if (length == 0) continue;
        auto c = first_character(units.data(), std::min<std::size_t>(length, units.size()));
        if (!c) continue;
        map[*c] = keycode;
    }
    return map;
}

}  // namespace tavik::macos::macos_impl
