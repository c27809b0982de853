// JSON of the keyboard, mouse and control payloads.
//
// The payload enums are tagged like Data itself ({"t":..,"c":..}, read by read_tagged);
// the keys and buttons they carry are externally tagged: "Name" or {"Name":<payload>}.
#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "data_json.hpp"
#include "qtx_common/utf8.hpp"
#include "tavik/key.hpp"

namespace libhalvoran::ipc {

namespace {

using enum VariantPayload;
using tavik::kTavikKeyNames;
using tavik::TavikKey;

constexpr std::string_view kKeyboardNames[] = {"Sequence", "KeyDown", "KeyUp", "KeyClick",
                                               "GetKeyState"};
constexpr VariantPayload kKeyboardPayloads[] = {Required, Required, Required, Required, Required};
constexpr TaggedEnum kKeyboardEnum{"DataKeyboard", "adjacently tagged enum DataKeyboard",
                                   kKeyboardNames, kKeyboardPayloads};
static_assert(std::size(kKeyboardNames) == std::variant_size_v<DataKeyboard>);

constexpr std::string_view kKeyboardResponseNames[] = {"GetKeyState"};
constexpr VariantPayload kKeyboardResponsePayloads[] = {Required};
constexpr TaggedEnum kKeyboardResponseEnum{"DataKeyboardResponse",
                                           "adjacently tagged enum DataKeyboardResponse",
                                           kKeyboardResponseNames, kKeyboardResponsePayloads};
static_assert(std::size(kKeyboardResponseNames) == std::variant_size_v<DataKeyboardResponse>);

constexpr std::string_view kMouseNames[] = {"MoveTo", "MoveRelative", "Down",    "Up",
                                            "Click",  "ScrollX",      "ScrollY", "Refresh"};
constexpr VariantPayload kMousePayloads[] = {Required, Required, Required, Required,
                                             Required, Required, Required, Unit};
constexpr TaggedEnum kMouseEnum{"DataMouse", "adjacently tagged enum DataMouse", kMouseNames,
                                kMousePayloads};
static_assert(std::size(kMouseNames) == std::variant_size_v<DataMouse>);

constexpr std::string_view kControlNames[] = {"Resolution"};
constexpr VariantPayload kControlPayloads[] = {Required};
constexpr TaggedEnum kControlEnum{"DataControl", "adjacently tagged enum DataControl",
                                  kControlNames, kControlPayloads};
static_assert(std::size(kControlNames) == std::variant_size_v<DataControl>);

constexpr std::size_t kLayoutIndex = static_cast<std::size_t>(TavikKey::Layout);
constexpr std::size_t kRawIndex = static_cast<std::size_t>(TavikKey::Raw);
static_assert(kLayoutIndex == 80 && kRawIndex == 81 && kTavikKeyNames.size() == 82);

const Field<control::Resolution> kResolutionFields[] = {
    field<&control::Resolution::minx>("minx"),
    field<&control::Resolution::maxx>("maxx"),
    field<&control::Resolution::miny>("miny"),
    field<&control::Resolution::maxy>("maxy"),
};

}  // namespace
}  // namespace libhalvoran::ipc

template <>
struct qtx_common::json::StructInfo<libhalvoran::ipc::control::Resolution> {
    static constexpr std::string_view expected = "struct variant DataControl::Resolution";
    static std::span<const Field<libhalvoran::ipc::control::Resolution>> fields() {
        return libhalvoran::ipc::kResolutionFields;
    }
};

namespace libhalvoran::ipc {
namespace {

// ---- Characters ----------------------------------------------------------------------

// The scalar value of s when s is exactly one, in well-formed UTF-8. The text of
// read_data_json need not be UTF-8, so nothing is assumed about s.
std::optional<char32_t> single_scalar(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    std::size_t len;
    char32_t c;
    if (lead < 0x80) {
        len = 1;
        c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() != len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((at(i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (at(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return c;
}

// ---- Keys and buttons ----------------------------------------------------------------

void write_tavik_key(std::string& out, const TavikKey& key) {
    if (key.kind() == TavikKey::Layout) {
        char buf[4];
        std::size_t n = qtx_common::encode_utf8(key.character(), buf);
        out.append("{\"Layout\":");
        json::write_string(out, std::string_view(buf, n));
        out.push_back('}');
    } else if (key.kind() == TavikKey::Raw) {
        out.append("{\"Raw\":");
        json::write_int(out, key.code());
        out.push_back('}');
    } else {
        json::write_string(out, key.name());
    }
}

void write_pointer_button(std::string& out, PointerButton b) {
    json::write_string(out, kPointerButtonNames[static_cast<std::size_t>(b)]);
}

template <class R>
bool read_layout_character(R& r, char32_t& out) {
    std::string_view s;
    if (!r.read_string_view(s, "a character")) return false;
    if (auto c = single_scalar(s)) {
        out = *c;
        return true;
    }
    return r.fail_data("invalid value: string \"" + std::string(s) + "\", expected a character");
}

template <class R>
bool read_tavik_key(R& r, TavikKey& key) {
    std::size_t index = 0;
    char32_t character = 0;
    std::uint16_t code = 0;
    auto payload = [&](R& reader, std::size_t i) {
        return i == kLayoutIndex ? read_layout_character(reader, character)
                                 : reader.read_int(code, "u16");
    };
    if (!read_single_key(r, kTavikKeyNames, kLayoutIndex, index, payload)) return false;
    if (index == kLayoutIndex)
        key = *TavikKey::layout(character);  // single_scalar gave a scalar value
    else if (index == kRawIndex)
        key = TavikKey::raw(code);
    else
        key = TavikKey(static_cast<TavikKey::Kind>(index));
    return true;
}

template <class R>
bool read_pointer_button(R& r, PointerButton& button) {
    std::size_t index = 0;
    auto no_payload = [](R&, std::size_t) { return false; };
    if (!read_single_key(r, kPointerButtonNames, kPointerButtonNames.size(), index, no_payload))
        return false;
    button = static_cast<PointerButton>(index);
    return true;
}

// ---- Payload enums -------------------------------------------------------------------

// Makes alternative i of v, default-constructed.
template <class Variant>
void emplace_index(Variant& v, std::size_t i) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (void)v.template emplace<I>() : void()), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>());
}

template <class R, class Pair>
bool read_i32_pair(R& r, Pair& v, std::string_view expected, std::string_view short_expected) {
    return ValueReader<R>{r}.tuple(
        expected, short_expected, [&] { return r.read_int(v.x, "i32"); },
        [&] { return r.read_int(v.y, "i32"); });
}

template <class R>
bool read_keyboard_content(R& r, std::size_t variant, DataKeyboard& out) {
    emplace_index(out, variant);
    return std::visit(
        [&](auto& v) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, keyboard::Sequence>)
                return r.read_string(v.text, "a string");
            else
                return read_tavik_key(r, v.key);
        },
        out);
}

template <class R>
bool read_mouse_content(R& r, std::size_t variant, DataMouse& out) {
    emplace_index(out, variant);
    return std::visit(
        [&](auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, mouse::MoveTo>)
                return read_i32_pair(r, v, "tuple variant DataMouse::MoveTo",
                                     "tuple variant DataMouse::MoveTo with 2 elements");
            else if constexpr (std::is_same_v<T, mouse::MoveRelative>)
                return read_i32_pair(r, v, "tuple variant DataMouse::MoveRelative",
                                     "tuple variant DataMouse::MoveRelative with 2 elements");
            else if constexpr (std::is_same_v<T, mouse::ScrollX> ||
                               std::is_same_v<T, mouse::ScrollY>)
                return r.read_int(v.delta, "i32");
            else if constexpr (std::is_same_v<T, mouse::Refresh>)
                return true;  // read_tagged has checked the null already
            else
                return read_pointer_button(r, v.button);
        },
        out);
}

}  // namespace

// ---- Data::Keyboard ------------------------------------------------------------------

void write_payload(std::string& out, const data::Keyboard& v) {
    std::visit(
        [&](const auto& k) {
            write_tagged(out, kKeyboardNames[v.value.index()], [&](std::string& o) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, keyboard::Sequence>)
                    json::write_string(o, k.text);
                else
                    write_tavik_key(o, k.key);
            });
        },
        v.value);
}
template <class R>
bool read_payload(R& r, data::Keyboard& out) {
    return read_tagged(r, kKeyboardEnum, [&](auto& reader, std::size_t variant) {
        return read_keyboard_content(reader, variant, out.value);
    });
}
template bool read_payload(TextReader&, data::Keyboard&);
template bool read_payload(ContentReader&, data::Keyboard&);

// ---- Data::KeyboardResponse ----------------------------------------------------------

void write_payload(std::string& out, const data::KeyboardResponse& v) {
    const auto& state = std::get<keyboard_response::GetKeyState>(v.value);
    write_tagged(out, kKeyboardResponseNames[0],
                 [&](std::string& o) { json::write_bool(o, state.pressed); });
}
template <class R>
bool read_payload(R& r, data::KeyboardResponse& out) {
    return read_tagged(r, kKeyboardResponseEnum, [&](auto& reader, std::size_t) {
        return reader.read_bool(out.value.template emplace<0>().pressed, "a boolean");
    });
}
template bool read_payload(TextReader&, data::KeyboardResponse&);
template bool read_payload(ContentReader&, data::KeyboardResponse&);

// ---- Data::Mouse ---------------------------------------------------------------------

void write_payload(std::string& out, const data::Mouse& v) {
    const std::string_view name = kMouseNames[v.value.index()];
    std::visit(
        [&](const auto& m) {
            using T = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<T, mouse::Refresh>) {
                write_tagged_unit(out, name);
            } else {
                write_tagged(out, name, [&](std::string& o) {
                    if constexpr (std::is_same_v<T, mouse::MoveTo> ||
                                  std::is_same_v<T, mouse::MoveRelative>) {
                        o.push_back('[');
                        json::write_int(o, m.x);
                        o.push_back(',');
                        json::write_int(o, m.y);
                        o.push_back(']');
                    } else if constexpr (std::is_same_v<T, mouse::ScrollX> ||
                                         std::is_same_v<T, mouse::ScrollY>) {
                        json::write_int(o, m.delta);
                    } else {
                        write_pointer_button(o, m.button);
                    }
                });
            }
        },
        v.value);
}
template <class R>
bool read_payload(R& r, data::Mouse& out) {
    return read_tagged(r, kMouseEnum, [&](auto& reader, std::size_t variant) {
        return read_mouse_content(reader, variant, out.value);
    });
}
template bool read_payload(TextReader&, data::Mouse&);
template bool read_payload(ContentReader&, data::Mouse&);

// ---- Data::Control -------------------------------------------------------------------

void write_payload(std::string& out, const data::Control& v) {
    const auto& resolution = std::get<control::Resolution>(v.value);
    write_tagged(out, kControlNames[0], [&](std::string& o) { write_struct(o, resolution); });
}
template <class R>
bool read_payload(R& r, data::Control& out) {
    return read_tagged(r, kControlEnum, [&](auto& reader, std::size_t) {
        return ValueReader<std::remove_cvref_t<decltype(reader)>>{reader}.read(
            out.value.template emplace<0>());
    });
}
template bool read_payload(TextReader&, data::Control&);
template bool read_payload(ContentReader&, data::Control&);

}  // namespace libhalvoran::ipc
