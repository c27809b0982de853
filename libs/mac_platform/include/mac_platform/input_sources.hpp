// Text input sources, their keyboard layouts and the keyboard type. Tests set the three
// current sources (testing.hpp); each copy is a reference of its own, and a source's
// properties live as long as the source.
#pragma once

#include <cstdint>

#include "mac_platform/core_foundation.hpp"

namespace mac_platform {

struct TISInputSource : CFObject {};
using TISInputSourceRef = TISInputSource*;

enum class TISPropertyKey : std::uint8_t { unicode_key_layout_data, input_source_id };
// A CFDataRef whose bytes are a UCKeyboardLayout.
inline constexpr TISPropertyKey kTISPropertyUnicodeKeyLayoutData =
    TISPropertyKey::unicode_key_layout_data;
// A CFStringRef.
inline constexpr TISPropertyKey kTISPropertyInputSourceID = TISPropertyKey::input_source_id;

// The current source of each kind, or null when there is none.
TISInputSourceRef TISCopyCurrentKeyboardInputSource();
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource();
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
// The property, or null when the source has none; not a reference the caller owns.
CFTypeRef TISGetInputSourceProperty(TISInputSourceRef source, TISPropertyKey key);

// The layout data's contents; only the model reads them.
struct UCKeyboardLayout;
using UniChar = char16_t;
using UniCharCount = std::uint64_t;
using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

inline constexpr std::uint16_t kUCKeyActionDown = 0;
inline constexpr std::uint16_t kUCKeyActionUp = 1;
inline constexpr std::uint16_t kUCKeyActionAutoKey = 2;
inline constexpr std::uint16_t kUCKeyActionDisplay = 3;
inline constexpr std::uint32_t kUCKeyTranslateNoDeadKeysMask = 1;

// What the key types in the dead-key state *dead_key_state: up to max_string_length UTF-16
// units, and the state after it (0 for a key the layout does not have). The key action and
// modifier state do not change the result; with kUCKeyTranslateNoDeadKeysMask the state
// stays 0.
OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code,
                        std::uint16_t key_action, std::uint32_t modifier_key_state,
                        std::uint32_t keyboard_type, std::uint32_t key_translate_options,
                        std::uint32_t* dead_key_state, UniCharCount max_string_length,
                        UniCharCount* actual_string_length, UniChar unicode_string[]);

// The keyboard type as the test set it, all 32 bits; layouts match it exactly.
std::uint32_t LMGetKbdType();

}  // namespace mac_platform
