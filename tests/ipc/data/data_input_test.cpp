// Keyboard, mouse and control messages through the public reader and writer of Data.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "support/ipc_data.hpp"
#include "tavik/key.hpp"

namespace {

using namespace data_test;
namespace keyboard = libhalvoran::ipc::keyboard;
namespace mouse = libhalvoran::ipc::mouse;
using ipc::PointerButton;
using tavik::TavikKey;

// The key names as the message set defines them, in index order.
constexpr std::string_view kKeyNames[] = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw",
};
static_assert(std::size(kKeyNames) == 82);

constexpr std::string_view kButtonNames[] = {"Left",       "Middle",     "Right",
                                             "Back",       "Forward",    "ScrollUp",
                                             "ScrollDown", "ScrollLeft", "ScrollRight"};

std::string one_of(std::span<const std::string_view> names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// ---- Values --------------------------------------------------------------------------

TavikKey layout(char32_t c) {
    return *TavikKey::layout(c);
}
Data kb(ipc::DataKeyboard v) {
    return data::Keyboard{std::move(v)};
}
Data key_down(TavikKey k) {
    return kb(keyboard::KeyDown{k});
}
Data key_state(bool pressed) {
    return data::KeyboardResponse{ipc::keyboard_response::GetKeyState{pressed}};
}
Data ms(ipc::DataMouse v) {
    return data::Mouse{v};
}
Data resolution(std::int32_t minx, std::int32_t maxx, std::int32_t miny, std::int32_t maxy) {
    return data::Control{ipc::control::Resolution{minx, maxx, miny, maxy}};
}

// ---- Reading helpers -----------------------------------------------------------------

// The content of one variant. direct: read straight from the text (every tag before its
// content, or the array forms); buffered: held before a tag at either level.
struct ContentCase {
    std::string_view kind;
    std::string_view variant;
    std::string content;
    Expect direct;
    Expect buffered;

    ContentCase(std::string_view k, std::string_view v, std::string c, Expect both)
        : kind(k), variant(v), content(std::move(c)), direct(both), buffered(std::move(both)) {}
    ContentCase(std::string_view k, std::string_view v, std::string c, Expect d, Expect b)
        : kind(k),
          variant(v),
          content(std::move(c)),
          direct(std::move(d)),
          buffered(std::move(b)) {}
};

void check_contents(const std::vector<ContentCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.content);
        check_read(tag_first(c.kind, tag_first(c.variant, c.content)), c.direct);
        check_read(tag_first(c.kind, array_form(c.variant, c.content)), c.direct);
        check_read(array_form(c.kind, tag_first(c.variant, c.content)), c.direct);
        check_read(tag_first(c.kind, content_first(c.variant, c.content)), c.buffered);
        check_read(content_first(c.kind, tag_first(c.variant, c.content)), c.buffered);
        check_read(content_first(c.kind, content_first(c.variant, c.content)), c.buffered);
        check_read(content_first(c.kind, array_form(c.variant, c.content)), c.buffered);
    }
}

// ---- Writing -------------------------------------------------------------------------

std::vector<WriteCase> write_cases() {
    return {
        {kb(keyboard::Sequence{""}), R"({"t":"Keyboard","c":{"t":"Sequence","c":""}})"},
        {kb(keyboard::Sequence{"a\"b\\\n\x01/\xC3\xA9"}),
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"Sequence\",\"c\":\"a\\\"b\\\\\\n\\u0001/\xC3\xA9\"}}"},
        {key_down(TavikKey::Alt), R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
        {kb(keyboard::KeyUp{TavikKey::F10}), R"({"t":"Keyboard","c":{"t":"KeyUp","c":"F10"}})"},
        {kb(keyboard::KeyClick{TavikKey::RightAlt}),
         R"({"t":"Keyboard","c":{"t":"KeyClick","c":"RightAlt"}})"},
        {kb(keyboard::GetKeyState{TavikKey::CapsLock}),
         R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"CapsLock"}})"},
        {key_down(TavikKey::raw(0)), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":0}}})"},
        {key_down(TavikKey::raw(65535)),
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})"},
        {key_down(layout(U'a')), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"},
        {key_down(layout(U'"')), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\""}}})"},
        {key_down(layout(U'\\')), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\\"}}})"},
        {key_down(layout(U'\n')), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\n"}}})"},
        {key_down(layout(0x1F)), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\u001f"}}})"},
        {key_down(layout(0)), R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\u0000"}}})"},
        {key_down(layout(0xE9)),
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xC3\xA9\"}}}"},
        {key_down(layout(0x20AC)),
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xE2\x82\xAC\"}}}"},
        {key_down(layout(0x1F600)),
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF0\x9F\x98\x80\"}}}"},
        {key_down(layout(0x10FFFF)),
         "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xF4\x8F\xBF\xBF\"}}}"},
        {key_state(true), R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        {key_state(false), R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})"},
        {ms(mouse::MoveTo{10, 20}), R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20]}})"},
        {ms(mouse::MoveRelative{-1, kI32Min}),
         R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-1,-2147483648]}})"},
        {ms(mouse::Down{PointerButton::Left}), R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})"},
        {ms(mouse::Up{PointerButton::ScrollRight}),
         R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})"},
        {ms(mouse::Click{PointerButton::Middle}),
         R"({"t":"Mouse","c":{"t":"Click","c":"Middle"}})"},
        {ms(mouse::ScrollX{kI32Max}), R"({"t":"Mouse","c":{"t":"ScrollX","c":2147483647}})"},
        {ms(mouse::ScrollY{-3}), R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})"},
        {ms(mouse::Refresh{}), R"({"t":"Mouse","c":{"t":"Refresh"}})"},
        {resolution(1, 2, 3, 4),
         R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})"},
        {resolution(kI32Min, kI32Max, -1, 0),
         R"({"t":"Control","c":{"t":"Resolution","c":)"
         R"({"minx":-2147483648,"maxx":2147483647,"miny":-1,"maxy":0}}})"},
    };
}

TEST(DataInputWriter, ByteExactForms) {
    for (const auto& c : write_cases())
        EXPECT_EQ(write(c.value), c.text);
}

TEST(DataInputWriter, EveryKeyAndButtonByName) {
    for (std::size_t i = 0; i < 80; ++i) {
        TavikKey key(static_cast<TavikKey::Kind>(i));
        EXPECT_EQ(write(key_down(key)), R"({"t":"Keyboard","c":{"t":"KeyDown","c":")" +
                                            std::string(kKeyNames[i]) + "\"}}");
    }
    for (std::size_t i = 0; i < std::size(kButtonNames); ++i) {
        auto button = static_cast<PointerButton>(i);
        EXPECT_EQ(write(ms(mouse::Click{button})),
                  R"({"t":"Mouse","c":{"t":"Click","c":")" + std::string(kButtonNames[i]) + "\"}}");
    }
}

// ---- Round trips ---------------------------------------------------------------------

// {"t":"<tag>","c":<content>} or {"t":"<tag>"} as written: the tag and the content.
std::pair<std::string, std::string> split_written(const std::string& text) {
    auto tag_end = text.find('"', 6);
    std::string tag = text.substr(6, tag_end - 6);
    std::string rest = text.substr(tag_end + 1);
    if (rest == "}") return {tag, "null"};
    return {tag, rest.substr(5, rest.size() - 6)};
}

std::vector<Data> round_trip_values() {
    std::vector<Data> values;
    for (const auto& c : write_cases())
        values.push_back(c.value);
    for (std::size_t i = 0; i < 80; ++i) {
        TavikKey key(static_cast<TavikKey::Kind>(i));
        values.push_back(key_down(key));
        values.push_back(kb(keyboard::KeyUp{key}));
        values.push_back(kb(keyboard::KeyClick{key}));
        values.push_back(kb(keyboard::GetKeyState{key}));
    }
    for (std::size_t i = 0; i < std::size(kButtonNames); ++i) {
        auto button = static_cast<PointerButton>(i);
        values.push_back(ms(mouse::Down{button}));
        values.push_back(ms(mouse::Up{button}));
        values.push_back(ms(mouse::Click{button}));
    }
    for (char32_t c : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u})
        values.push_back(key_down(layout(c)));
    return values;
}

// Written text reads back equal as written, and with either level's content moved first
// or put in the array form.
TEST(DataInputRoundTrip, EveryVariantOnAllForms) {
    for (const Data& d : round_trip_values()) {
        const std::string text = write(d);
        SCOPED_TRACE(text);
        auto [kind, nested] = split_written(text);
        auto [variant, content] = split_written(nested);
        check_read(text, ok(d));
        for (const std::string& n :
             {nested, content_first(variant, content), array_form(variant, content)}) {
            check_read(tag_first(kind, n), ok(d));
            check_read(content_first(kind, n), ok(d));
            check_read(array_form(kind, n), ok(d));
        }
    }
}

// ---- Keys and buttons ----------------------------------------------------------------

TEST(DataInputKeys, NamesAndIndices) {
    ASSERT_EQ(tavik::kTavikKeyNames.size(), std::size(kKeyNames));
    for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
        EXPECT_EQ(tavik::kTavikKeyNames[i], kKeyNames[i]);
        TavikKey key(static_cast<TavikKey::Kind>(i));
        EXPECT_EQ(key.index(), i);
        EXPECT_EQ(key.name(), kKeyNames[i]);
    }
    EXPECT_EQ(TavikKey(TavikKey::F10).index(), 10u);
    EXPECT_EQ(TavikKey(TavikKey::F2).index(), 13u);
    EXPECT_EQ(TavikKey(TavikKey::Numpad0).index(), 35u);
    EXPECT_EQ(TavikKey(TavikKey::RightAlt).index(), 79u);
    for (std::size_t i = 0; i < std::size(kButtonNames); ++i)
        EXPECT_EQ(ipc::kPointerButtonNames[i], kButtonNames[i]);
}

TEST(DataInputKeys, SingleKeyForms) {
    const std::string unknown = "unknown variant `alt`, expected " + one_of(kKeyNames);
    auto kd = [](std::string content, Expect both) {
        return ContentCase("Keyboard", "KeyDown", std::move(content), std::move(both));
    };
    auto kd2 = [](std::string content, Expect direct, Expect buffered) {
        return ContentCase("Keyboard", "KeyDown", std::move(content), std::move(direct),
                           std::move(buffered));
    };
    const std::string_view not_single = "invalid value: map, expected map with a single key";
    check_contents({
        kd(R"("F10")", ok(key_down(TavikKey::F10))),
        kd(R"("Raw")", refused("invalid type: unit variant, expected newtype variant")),
        kd(R"("Layout")", refused("invalid type: unit variant, expected newtype variant")),
        kd(R"("\u0041lt")", ok(key_down(TavikKey::Alt))),
        kd(R"("alt")", refused(unknown)),
        kd(R"("")", refused("unknown variant ``")),
        kd(R"({"Alt":null})", ok(key_down(TavikKey::Alt))),
        kd(R"({ "Tab" : null })", ok(key_down(TavikKey::Tab))),
        kd2(R"({"Alt":{}})", refused("invalid type: map, expected unit"),
            ok(key_down(TavikKey::Alt))),
        kd(R"({"Alt":1})", refused("invalid type: integer `1`, expected unit")),
        kd(R"({"Alt":[]})", refused("invalid type: sequence, expected unit")),
        kd(R"({"alt":null})", refused(unknown)),
        kd2("{}", refused("expected value"), refused(not_single)),
        kd2(R"({"Alt":null,"Tab":null})", refused("expected value"), refused(not_single)),
        kd2(R"({"Layout":"a","x":1})", refused("expected value"), refused(not_single)),
        kd2("5", refused("expected value"),
            refused("invalid type: integer `5`, expected string or map")),
        kd2("null", refused("expected value"),
            refused("invalid type: null, expected string or map")),
        kd2(R"(["Alt"])", refused("expected value"),
            refused("invalid type: sequence, expected string or map")),
        kd2("true", refused("expected value"),
            refused("invalid type: boolean `true`, expected string or map")),
        // Layout: exactly one Unicode scalar value.
        kd(R"({"Layout":"a"})", ok(key_down(layout(U'a')))),
        kd("{\"Layout\":\"\xC3\xA9\"}", ok(key_down(layout(0xE9)))),
        kd("{\"Layout\":\"\xE2\x82\xAC\"}", ok(key_down(layout(0x20AC)))),
        kd("{\"Layout\":\"\xF0\x9F\x98\x80\"}", ok(key_down(layout(0x1F600)))),
        kd(R"({"Layout":"\u00e9"})", ok(key_down(layout(0xE9)))),
        kd(R"({"Layout":"\ud83d\ude00"})", ok(key_down(layout(0x1F600)))),
        kd(R"({"Layout":"\""})", ok(key_down(layout(U'"')))),
        kd(R"({"Layout":"\u0000"})", ok(key_down(layout(0)))),
        kd(R"({"Layout":""})", refused("invalid value: string \"\", expected a character")),
        kd(R"({"Layout":"ab"})", refused("invalid value: string \"ab\", expected a character")),
        kd(R"({"Layout":"e\u0301"})", refused("expected a character")),
        kd("{\"Layout\":\"\xF0\x9F\x98\x80x\"}", refused("expected a character")),
        kd(R"({"Layout":1})", refused("invalid type: integer `1`, expected a character")),
        kd(R"({"Layout":null})", refused("invalid type: null, expected a character")),
        kd(R"({"Layout":["a"]})", refused("invalid type: sequence, expected a character")),
        // Raw: an integer 0 to 65535.
        kd(R"({"Raw":0})", ok(key_down(TavikKey::raw(0)))),
        kd(R"({"Raw":65535})", ok(key_down(TavikKey::raw(65535)))),
        kd(R"({"Raw":65536})", refused("invalid value: integer `65536`, expected u16")),
        kd(R"({"Raw":-1})", refused("invalid value: integer `-1`, expected u16")),
        kd(R"({"Raw":65.0})", refused("invalid type: floating point `65.0`, expected u16")),
        kd(R"({"Raw":-0})", refused("invalid type: floating point `-0.0`, expected u16")),
        kd(R"({"Raw":1e2})", refused("invalid type: floating point `100.0`, expected u16")),
        kd(R"({"Raw":"1"})", refused("invalid type: string \"1\", expected u16")),
        kd(R"({"Raw":null})", refused("invalid type: null, expected u16")),
        kd(R"({"Raw":{}})", refused("invalid type: map, expected u16")),
    });
}

// A Layout string that is no well-formed UTF-8 (read_data_json takes any bytes).
TEST(DataInputKeys, LayoutRefusesMalformedUtf8) {
    for (std::string_view bytes : {"\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                                   "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\x80", "a\xC3"}) {
        std::string key = "{\"Layout\":\"" + std::string(bytes) + "\"}";
        check_contents({ContentCase("Keyboard", "KeyDown", key, refused("expected a character"))});
    }
}

TEST(DataInputKeys, PointerButtonForms) {
    const std::string unknown = "unknown variant `left`, expected " + one_of(kButtonNames);
    const std::string_view not_single = "invalid value: map, expected map with a single key";
    auto down = [](PointerButton b) { return ok(ms(mouse::Down{b})); };
    auto c1 = [](std::string content, Expect both) {
        return ContentCase("Mouse", "Down", std::move(content), std::move(both));
    };
    auto c2 = [](std::string content, Expect direct, Expect buffered) {
        return ContentCase("Mouse", "Down", std::move(content), std::move(direct),
                           std::move(buffered));
    };
    check_contents({
        c1(R"("Left")", down(PointerButton::Left)),
        c1(R"("ScrollDown")", down(PointerButton::ScrollDown)),
        c1(R"({"ScrollRight":null})", down(PointerButton::ScrollRight)),
        c2(R"({"Back":{}})", refused("invalid type: map, expected unit"),
           down(PointerButton::Back)),
        c1(R"({"Back":false})", refused("invalid type: boolean `false`, expected unit")),
        c1(R"("left")", refused(unknown)),
        c1(R"({"left":null})", refused(unknown)),
        c2("{}", refused("expected value"), refused(not_single)),
        c2(R"({"Left":null,"Right":null})", refused("expected value"), refused(not_single)),
        c2("0", refused("expected value"),
           refused("invalid type: integer `0`, expected string or map")),
        c2(R"(["Left"])", refused("expected value"),
           refused("invalid type: sequence, expected string or map")),
    });
}

// ---- Payloads ------------------------------------------------------------------------

TEST(DataInputPayloads, KeyboardContents) {
    check_contents({
        {"Keyboard", "Sequence", R"("")", ok(kb(keyboard::Sequence{""}))},
        {"Keyboard", "Sequence", R"("a\u00e9\n")", ok(kb(keyboard::Sequence{"a\xC3\xA9\n"}))},
        {"Keyboard", "Sequence", "1", refused("invalid type: integer `1`, expected a string")},
        {"Keyboard", "Sequence", "null", refused("invalid type: null, expected a string")},
        {"Keyboard", "Sequence", R"(["a"])", refused("invalid type: sequence, expected a string")},
        {"Keyboard", "KeyUp", R"("Shift")", ok(kb(keyboard::KeyUp{TavikKey::Shift}))},
        {"Keyboard", "KeyClick", R"({"Raw":7})", ok(kb(keyboard::KeyClick{TavikKey::raw(7)}))},
        {"Keyboard", "GetKeyState", R"("NumLock")",
         ok(kb(keyboard::GetKeyState{TavikKey::NumLock}))},
        {"KeyboardResponse", "GetKeyState", "true", ok(key_state(true))},
        {"KeyboardResponse", "GetKeyState", "false", ok(key_state(false))},
        {"KeyboardResponse", "GetKeyState", "1",
         refused("invalid type: integer `1`, expected a boolean")},
        {"KeyboardResponse", "GetKeyState", "null",
         refused("invalid type: null, expected a boolean")},
        {"KeyboardResponse", "GetKeyState", R"("true")",
         refused("invalid type: string \"true\", expected a boolean")},
    });
}

TEST(DataInputPayloads, MouseContents) {
    const std::string_view move_to = "tuple variant DataMouse::MoveTo";
    check_contents({
        {"Mouse", "MoveTo", "[1,2]", ok(ms(mouse::MoveTo{1, 2}))},
        {"Mouse", "MoveTo", "[ -2147483648 , 2147483647 ]",
         ok(ms(mouse::MoveTo{kI32Min, kI32Max}))},
        {"Mouse", "MoveRelative", "[-5,6]", ok(ms(mouse::MoveRelative{-5, 6}))},
        {"Mouse", "MoveTo", "[]",
         refused("invalid length 0, expected tuple variant DataMouse::MoveTo with 2 elements")},
        {"Mouse", "MoveTo", "[1]",
         refused("invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements")},
        {"Mouse", "MoveRelative", "[1]",
         refused(
             "invalid length 1, expected tuple variant DataMouse::MoveRelative with 2 elements")},
        {"Mouse", "MoveTo", "[1,2,3]", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"Mouse", "MoveTo", "{}", refused("invalid type: map, expected " + std::string(move_to))},
        {"Mouse", "MoveRelative", "5",
         refused("invalid type: integer `5`, expected tuple variant DataMouse::MoveRelative")},
        {"Mouse", "MoveTo", "[2147483648,0]",
         refused("invalid value: integer `2147483648`, expected i32")},
        {"Mouse", "MoveTo", "[0,1.0]", refused("invalid type: floating point `1.0`, expected i32")},
        {"Mouse", "MoveTo", "[0,null]", refused("invalid type: null, expected i32")},
        {"Mouse", "ScrollX", "0", ok(ms(mouse::ScrollX{0}))},
        {"Mouse", "ScrollY", "-2147483648", ok(ms(mouse::ScrollY{kI32Min}))},
        {"Mouse", "ScrollY", "2147483648",
         refused("invalid value: integer `2147483648`, expected i32")},
        {"Mouse", "ScrollY", "-2147483649",
         refused("invalid value: integer `-2147483649`, expected i32")},
        {"Mouse", "ScrollY", "1.0", refused("invalid type: floating point `1.0`, expected i32")},
        {"Mouse", "ScrollY", "-0", refused("invalid type: floating point `-0.0`, expected i32")},
        {"Mouse", "ScrollX", R"("1")", refused("invalid type: string \"1\", expected i32")},
        {"Mouse", "ScrollX", "true", refused("invalid type: boolean `true`, expected i32")},
        {"Mouse", "ScrollX", "[1]", refused("invalid type: sequence, expected i32")},
        {"Mouse", "Up", R"("Forward")", ok(ms(mouse::Up{PointerButton::Forward}))},
        {"Mouse", "Click", R"({"Right":null})", ok(ms(mouse::Click{PointerButton::Right}))},
        // The one unit variant: null only, also as an empty object.
        {"Mouse", "Refresh", "null", ok(ms(mouse::Refresh{}))},
        {"Mouse", "Refresh", "{}",
         refused("invalid type: map, expected unit variant "
                 "DataMouse::Refresh")},
        {"Mouse", "Refresh", "0",
         refused("invalid type: integer `0`, expected unit variant DataMouse::Refresh")},
        {"Mouse", "Refresh", "[]",
         refused("invalid type: sequence, expected unit variant DataMouse::Refresh")},
    });
}

TEST(DataInputPayloads, ResolutionRecord) {
    const std::string_view expected = "struct variant DataControl::Resolution";
    auto res = [](std::string content, Expect both) {
        return ContentCase("Control", "Resolution", std::move(content), std::move(both));
    };
    check_contents({
        res(R"({"minx":1,"maxx":2,"miny":3,"maxy":4})", ok(resolution(1, 2, 3, 4))),
        res(R"({"maxy":4,"miny":3,"maxx":2,"minx":1})", ok(resolution(1, 2, 3, 4))),
        res(R"({"a":[{}],"maxy":4,"miny":3,"t":"x","maxx":2,"minx":1,"z":null})",
            ok(resolution(1, 2, 3, 4))),
        res(R"({"minx":-2147483648,"maxx":2147483647,"miny":0,"maxy":0})",
            ok(resolution(kI32Min, kI32Max, 0, 0))),
        res(R"({"maxx":2,"minx":1})", refused("missing field `miny`")),
        res(R"({"maxy":4,"miny":3,"maxx":2})", refused("missing field `minx`")),
        res("{}", refused("missing field `minx`")),
        res(R"({"minx":1,"minx":"x","maxx":2,"miny":3,"maxy":4})",
            refused("duplicate field `minx`")),
        res(R"({"minx":1,"maxx":2,"miny":3,"maxy":4,"maxy":4})", refused("duplicate field `maxy`")),
        res(R"({"minx":1.5,"maxx":2,"miny":3,"maxy":4})",
            refused("invalid type: floating point `1.5`, expected i32")),
        res(R"({"minx":1,"maxx":2147483648,"miny":3,"maxy":4})",
            refused("invalid value: integer `2147483648`, expected i32")),
        res(R"({"minx":1,"maxx":2,"miny":null,"maxy":4})",
            refused("invalid type: null, expected i32")),
        res("[1,2,3,4]", refused("invalid type: sequence, expected " + std::string(expected))),
        res("5", refused("invalid type: integer `5`, expected " + std::string(expected))),
        res("null", refused("invalid type: null, expected " + std::string(expected))),
    });
}

// ---- The nested tagged envelope ------------------------------------------------------

TEST(DataInputEnvelope, ObjectForm) {
    const std::string keyboard_names =
        "one of `Sequence`, `KeyDown`, `KeyUp`, `KeyClick`, `GetKeyState`";
    const std::string mouse_names =
        "one of `MoveTo`, `MoveRelative`, `Down`, `Up`, `Click`, `ScrollX`, `ScrollY`, `Refresh`";
    check_paths({
        // Content before its tag: the tag read first decides how the held value reads.
        {"Keyboard", R"({"c":"F10","t":"KeyDown"})", ok(key_down(TavikKey::F10))},
        {"Mouse", R"({"c":null,"t":"Refresh"})", ok(ms(mouse::Refresh{}))},
        {"Control", R"({"c":{"maxy":4,"minx":1,"maxx":2,"miny":3},"t":"Resolution"})",
         ok(resolution(1, 2, 3, 4))},
        // Other members anywhere, whatever they hold.
        {"Keyboard", R"({"x":[1,{"y":2}],"t":"KeyDown","z":null,"c":"Alt","w":{}})",
         ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"({"x":"\ud800","c":"Alt","y":-0.5,"t":"KeyDown","z":true})",
         ok(key_down(TavikKey::Alt)), refused("lone leading surrogate")},
        {"Keyboard", R"({"t":"KeyDown","c":"Alt","x":tru})", refused("expected ident")},
        // Refresh alone may go without "c".
        {"Mouse", R"({"t":"Refresh"})", ok(ms(mouse::Refresh{}))},
        {"Mouse", R"({"t":"Refresh","x":1})", ok(ms(mouse::Refresh{}))},
        {"Mouse", R"({"t":{"Refresh":null}})", ok(ms(mouse::Refresh{}))},
        {"Mouse", R"({"t":"Down"})", refused("missing field `c`")},
        {"Keyboard", R"({"t":"KeyDown"})", refused("missing field `c`")},
        {"Keyboard", R"({"t":"Sequence"})", refused("missing field `c`")},
        {"KeyboardResponse", R"({"t":"GetKeyState"})", refused("missing field `c`")},
        {"Control", R"({"t":"Resolution"})", refused("missing field `c`")},
        {"Keyboard", R"({"c":"Alt"})", refused("missing field `t`")},
        {"Keyboard", "{}", refused("missing field `t`")},
        {"Mouse", R"({"T":"Refresh"})", refused("missing field `t`")},
        {"Keyboard", R"({"t":"KeyDown","c":"Alt","t":"KeyUp"})", refused("duplicate field `t`")},
        {"Keyboard", R"({"t":"KeyDown","t":"KeyUp","c":"Alt"})", refused("duplicate field `t`")},
        {"Mouse", R"({"t":"Refresh","t":"Refresh"})", refused("duplicate field `t`")},
        {"Keyboard", R"({"c":"Alt","t":"KeyDown","t":"KeyUp"})", refused("duplicate field `t`")},
        {"Keyboard", R"({"c":"Alt","c":"Tab","t":"KeyDown"})", refused("duplicate field `c`")},
        {"Keyboard", R"({"t":"KeyDown","c":"Alt","c":"Tab"})", refused("duplicate field `c`")},
        {"Keyboard", R"({"c":"Alt","t":"KeyDown","c":"Tab"})", refused("duplicate field `c`")},
        // Names.
        {"Keyboard", R"({"t":"keydown","c":"Alt"})",
         refused("unknown variant `keydown`, expected " + keyboard_names)},
        {"Keyboard", R"({"c":"Alt","t":"keydown"})",
         refused("unknown variant `keydown`, expected " + keyboard_names)},
        {"Mouse", R"({"t":"Move","c":[1,2]})",
         refused("unknown variant `Move`, expected " + mouse_names)},
        {"KeyboardResponse", R"({"t":"KeyDown","c":true})",
         refused("unknown variant `KeyDown`, expected `GetKeyState`")},
        {"Control", R"({"t":"Refresh"})",
         refused("unknown variant `Refresh`, expected `Resolution`")},
        {"Keyboard", R"({"t":"Key\u0044own","c":"Alt"})", ok(key_down(TavikKey::Alt))},
        // The tag as an object of one member holding null.
        {"Mouse", R"({"t":{"MoveTo":null},"c":[1,2]})", ok(ms(mouse::MoveTo{1, 2}))},
        {"Mouse", R"({"c":[1,2],"t":{"MoveTo":null}})", ok(ms(mouse::MoveTo{1, 2}))},
        {"Keyboard", R"({"t":{"KeyDown":{}},"c":"Alt"})",
         refused("invalid type: map, expected unit"), ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"({"t":{"KeyDown":0},"c":"Alt"})",
         refused("invalid type: integer `0`, expected unit")},
        {"Keyboard", R"({"t":{},"c":"Alt"})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {"Keyboard", R"({"t":{"KeyDown":null,"KeyUp":null},"c":"Alt"})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {"Keyboard", R"({"t":5,"c":"Alt"})", refused("expected value"),
         refused("invalid type: integer `5`, expected string or map")},
        {"Keyboard", R"({"t":["KeyDown"],"c":"Alt"})", refused("expected value"),
         refused("invalid type: sequence, expected string or map")},
        // Only a nested value's content was held: its tag still reads directly.
        {"Keyboard", R"({"c":"Alt","t":{"KeyDown":{}}})",
         refused("invalid type: map, expected unit"), ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"({"c":{"Alt":{}},"t":"KeyDown"})", ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"({"t":"KeyDown","c":{"Alt":{}}})",
         refused("invalid type: map, expected unit"), ok(key_down(TavikKey::Alt))},
    });
}

TEST(DataInputEnvelope, ArrayFormAndShape) {
    check_paths({
        {"Keyboard", R"(["KeyDown","Alt"])", ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"(["KeyDown" , {"Raw":9}])", ok(key_down(TavikKey::raw(9)))},
        {"Mouse", R"(["Refresh",null])", ok(ms(mouse::Refresh{}))},
        {"Mouse", R"(["Refresh"])",
         refused("invalid length 1, expected adjacently tagged enum "
                 "DataMouse")},
        {"Mouse", R"(["Refresh",{}])",
         refused("invalid type: map, expected unit variant DataMouse::Refresh")},
        {"Keyboard", "[]",
         refused("invalid length 0, expected adjacently tagged enum DataKeyboard")},
        {"KeyboardResponse", R"(["GetKeyState"])",
         refused("invalid length 1, expected adjacently tagged enum DataKeyboardResponse")},
        {"Control", "[]", refused("invalid length 0, expected adjacently tagged enum DataControl")},
        {"Keyboard", R"(["KeyDown","Alt","Tab"])", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"Keyboard", R"(["KeyDown","Alt",])", refused("trailing comma")},
        {"Keyboard", R"(["KeyDown",])", refused("trailing comma")},
        // A variant index stands for the name only in buffered reading.
        {"Keyboard", R"([1,"Alt"])",
         refused("invalid type: integer `1`, expected variant identifier"),
         ok(key_down(TavikKey::Alt))},
        {"Keyboard", R"([5,"Alt"])",
         refused("invalid type: integer `5`, expected variant identifier"),
         refused("invalid value: integer `5`, expected variant index 0 <= i < 5")},
        {"Mouse", "[7,null]", refused("expected variant identifier"), ok(ms(mouse::Refresh{}))},
        {"Mouse", "[8,null]", refused("expected variant identifier"),
         refused("invalid value: integer `8`, expected variant index 0 <= i < 8")},
        {"KeyboardResponse", "[0,true]", refused("expected variant identifier"),
         ok(key_state(true))},
        {"KeyboardResponse", "[1,true]", refused("expected variant identifier"),
         refused("invalid value: integer `1`, expected variant index 0 <= i < 1")},
        {"Control", R"([0,{"minx":1,"maxx":2,"miny":3,"maxy":4}])",
         refused("expected variant identifier"), ok(resolution(1, 2, 3, 4))},
        {"Control", "[1,{}]", refused("expected variant identifier"),
         refused("invalid value: integer `1`, expected variant index 0 <= i < 1")},
        {"Keyboard", R"([-1,"Alt"])",
         refused("invalid type: integer `-1`, expected variant identifier")},
        {"Keyboard", R"([1.0,"Alt"])",
         refused("invalid type: floating point `1.0`, expected variant identifier")},
        {"Keyboard", R"([{"KeyDown":null},"Alt"])",
         refused("invalid type: map, expected variant identifier")},
        {"Keyboard", R"(["keydown","Alt"])", refused("unknown variant `keydown`")},
        // Neither object nor array.
        {"Keyboard", R"("KeyDown")",
         refused("invalid type: string \"KeyDown\", expected adjacently tagged enum DataKeyboard")},
        {"Mouse", "null", refused("invalid type: null, expected adjacently tagged enum DataMouse")},
        {"KeyboardResponse", "true",
         refused("invalid type: boolean `true`, expected adjacently tagged enum "
                 "DataKeyboardResponse")},
        {"Control", "4",
         refused("invalid type: integer `4`, expected adjacently tagged enum "
                 "DataControl")},
    });
}

}  // namespace
