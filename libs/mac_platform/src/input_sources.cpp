/*
 * Answers the keyboard input-source calls and the key translation built on them from specs that a
 * test installs. A copy call turns the spec in its slot into new objects, the property call hands
 * out the layout data or id inside, CFDataGetBytePtr turns that data into a layout pointer, and
 * UCKeyTranslate looks keys up through the pointer. The state lives in the one shared model, so
 * the platform calls here take its lock and count themselves before they look at their arguments.
 */
#include "mac_platform/input_sources.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "mac_platform/testing.hpp"
#include "model.hpp"

namespace mac_platform {

namespace {

using detail::ObjectKind;

// Builds a new source on every call, holding one reference for the caller; changing the slot later
// does not alter sources already handed out. An empty slot gives null, though the call is still
// counted.
TISInputSourceRef copy_source(testing::InputSourceSlot slot, const char* call) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, call);
    const auto& spec = m.input_sources[static_cast<std::size_t>(slot)];
    if (!spec) return nullptr;
    auto* source = new detail::InputSourceObject;
    std::vector<const CFObject*> properties;
    if (spec->layout_data) {
        auto* data = new detail::DataObject;
        data->layout.layout = *spec->layout_data;
        // Entered as internal, with count 1 and base 1: the reference is the model's, so a caller
        // who releases the property without having retained it ends the process.
        source->layout_data = detail::enter(m, data, ObjectKind::data, true);
        // Keyed by the very address CFDataGetBytePtr returns, which lets UCKeyTranslate get from a
        // bare layout pointer back to the object that holds it.
        m.layouts[&data->layout] = data;
        properties.push_back(data);
    }
    if (spec->id) {
        auto* id = new detail::StringObject;
        id->bytes = *spec->id;
        source->id = detail::enter(m, id, ObjectKind::string, true);
        properties.push_back(id);
    }
    // The last CFRelease of the source walks this list to give back the model's reference to each
    // property.
    m.owned[source] = std::move(properties);
    return detail::enter(m, source, ObjectKind::input_source);
}

}  // namespace

TISInputSourceRef TISCopyCurrentKeyboardInputSource() {
    return copy_source(testing::InputSourceSlot::keyboard, "TISCopyCurrentKeyboardInputSource");
}

TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() {
    return copy_source(testing::InputSourceSlot::keyboard_layout,
                       "TISCopyCurrentKeyboardLayoutInputSource");
}

TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource() {
    return copy_source(testing::InputSourceSlot::ascii_capable_layout,
                       "TISCopyCurrentASCIICapableKeyboardLayoutInputSource");
}

// The property comes back without a new reference, so a caller that needs it after releasing the
// source must retain it first. Any key other than the layout-data one selects the id.
CFTypeRef TISGetInputSourceProperty(TISInputSourceRef source, TISPropertyKey key) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "TISGetInputSourceProperty");
    auto& object = detail::as<detail::InputSourceObject>(m, source, ObjectKind::input_source,
                                                         "TISGetInputSourceProperty");
    if (key == kTISPropertyUnicodeKeyLayoutData) return object.layout_data;
    return object.id;
}

const std::uint8_t* CFDataGetBytePtr(CFDataRef data) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "CFDataGetBytePtr");
    auto& object = detail::as<detail::DataObject>(m, data, ObjectKind::data, "CFDataGetBytePtr");
    // Asked only after the object has passed its check, so a misuse ends the process without using
    // up a planned failure.
    if (detail::should_fail(m, testing::Call::CFDataGetBytePtr)) return nullptr;
    // The bytes are the layout itself; UCKeyTranslate takes them back.
    return reinterpret_cast<const std::uint8_t*>(&object.layout);
}

OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code,
                        std::uint16_t /*key_action*/, std::uint32_t /*modifier_key_state*/,
                        std::uint32_t keyboard_type, std::uint32_t key_translate_options,
                        std::uint32_t* dead_key_state, UniCharCount max_string_length,
                        UniCharCount* actual_string_length, UniChar unicode_string[]) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "UCKeyTranslate");
    // A null output buffer is accepted only when there is room for 0 units, since nothing is then
    // written through it.
    if (layout == nullptr || dead_key_state == nullptr || actual_string_length == nullptr ||
        (unicode_string == nullptr && max_string_length > 0)) {
        return paramErr;
    }
    // CFRelease leaves this map alone, so a pointer kept past its source is still found here and
    // then stopped by the check on its count.
    auto known = m.layouts.find(layout);
    if (known == m.layouts.end()) detail::fatal("UCKeyTranslate: not layout data of the model");
    // The bytes belong to their input source: it must still be held.
    detail::checked(m, known->second, ObjectKind::data, "UCKeyTranslate");

    const auto& keys = layout->layout.keys;
    // The first match wins: an entry without a keyboard type fits all types, so it hides a more
    // specific entry listed after it.
    auto key = std::find_if(keys.begin(), keys.end(), [&](const testing::KeyTranslation& k) {
        return k.key_code == virtual_key_code && k.dead_key_state == *dead_key_state &&
               (!k.keyboard_type || *k.keyboard_type == keyboard_type);
    });
    // A key without an entry is no error: it yields no units and drops a pending dead key.
    if (key == keys.end()) {
        *actual_string_length = 0;
        *dead_key_state = 0;
        return noErr;
    }
    // Longer translations are cut to the buffer: 3 units with room for 2 write 2 and report 2.
    const UniCharCount n = std::min<UniCharCount>(key->units.size(), max_string_length);
    std::copy_n(key->units.begin(), n, unicode_string);
    *actual_string_length = n;
    *dead_key_state =
        (key_translate_options & kUCKeyTranslateNoDeadKeysMask) != 0 ? 0 : key->next_state;
    return noErr;
}

std::uint32_t LMGetKbdType() {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    detail::count_call(m, "LMGetKbdType");
    return m.keyboard_type;
}

namespace detail {

// Expects the lock to be held. Sources copied earlier and their entries in layouts stay, so they
// can still be used for translation after a reset.
void reset_input(Model& m) {
    m.input_sources = {};
    m.keyboard_type = 40;
    m.double_click_interval = 0.5;
    m.double_click_exception.reset();
}

}  // namespace detail

namespace testing {

void set_input_source(InputSourceSlot slot, std::optional<InputSourceSpec> source) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.input_sources[static_cast<std::size_t>(slot)] = std::move(source);
}

void set_keyboard_type(std::uint32_t keyboard_type) {
    auto& m = detail::model();
    std::lock_guard guard(m.lock);
    m.keyboard_type = keyboard_type;
}

}  // namespace testing

}  // namespace mac_platform
