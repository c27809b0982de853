// Portable-service, privacy-state and whiteboard messages, and the struct and tuple kinds
// of Data, through the public reader and writer of Data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/json.hpp"
#include "support/ipc_data.hpp"

namespace {

using namespace data_test;
namespace portable = libhalvoran::ipc::portable;
using ipc::Bytes;
using ipc::Cursor;
using ipc::PrivacyModeState;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFltMax = std::numeric_limits<float>::max();

// ---- Helpers -------------------------------------------------------------------------

// The "c" of a written message {"t":"<kind>","c":<content>}.
std::string content_of(const std::string& text, std::string_view kind) {
    std::string prefix = "{\"t\":\"" + std::string(kind) + "\",\"c\":";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.back(), '}');
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

// ---- Values --------------------------------------------------------------------------

Data portable_msg(ipc::DataPortableService v) {
    Data d;
    d.payload.emplace<data::DataPortableService>().value = std::move(v);
    return d;
}
Data privacy(std::int32_t number, PrivacyModeState state, std::string text) {
    return data::PrivacyModeState{number, state, std::move(text)};
}
Data board(std::string text, ipc::CustomEvent event) {
    return data::Whiteboard{std::move(text), std::move(event)};
}
Data cursor_msg(Cursor c) {
    return board("w", std::move(c));
}
Data mouse(Bytes b, std::int32_t i, std::string s, std::uint32_t u, bool p, bool q) {
    return portable_msg(portable::Mouse{{std::move(b), i, std::move(s), u, p, q}});
}

// The Cursor record as the content of a whiteboard cursor event.
std::string in_cursor(std::string_view record) {
    return R"(["w",{"t":"Cursor","c":)" + std::string(record) + "}]";
}
// A record object with one member's value replaced.
std::string cursor_with(std::string_view member, std::string_view value) {
    std::string x = "1", y = "2", argb = "3", btns = "4", text = "\"a\"";
    if (member == "x") x = value;
    if (member == "y") y = value;
    if (member == "argb") argb = value;
    if (member == "btns") btns = value;
    if (member == "text") text = value;
    return in_cursor(R"({"x":)" + x + R"(,"y":)" + y + R"(,"argb":)" + argb + R"(,"btns":)" + btns +
                     R"(,"text":)" + text + "}");
}
const Cursor kCursor1234{1, 2, 3, 4, "a"};

constexpr std::string_view kPortableList =
    "expected one of `Ping`, `Pong`, `AuthToken`, `AuthResult`, `ConnCount`, `Mouse`, "
    "`Pointer`, `Key`, `RequestStart`, `WillClose`, `CmShowElevation`";

// ---- Writer --------------------------------------------------------------------------

TEST(PortableWriter, ByteExactForms) {
    const WriteCase cases[] = {
        {portable_msg(portable::Ping{}), R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        {portable_msg(portable::Pong{}), R"({"t":"DataPortableService","c":{"t":"Pong"}})"},
        {portable_msg(portable::AuthToken{"tok\"\n/\xC3\xA9"}),
         "{\"t\":\"DataPortableService\",\"c\":{\"t\":\"AuthToken\",\"c\":\"tok\\\"\\n/"
         "\xC3\xA9\"}}"},
        {portable_msg(portable::AuthResult{false}),
         R"({"t":"DataPortableService","c":{"t":"AuthResult","c":false}})"},
        {portable_msg(portable::ConnCount{}),
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
        {portable_msg(portable::ConnCount{kU64Max}),
         R"({"t":"DataPortableService","c":{"t":"ConnCount","c":18446744073709551615}})"},
        {mouse({0, 17, 255}, kI32Min, "u\x01", kU32Max, true, false),
         R"({"t":"DataPortableService","c":{"t":"Mouse","c":)"
         R"([[0,17,255],-2147483648,"u\u0001",4294967295,true,false]}})"},
        {mouse({}, 0, "", 0, false, true),
         R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],0,"",0,false,true]}})"},
        {portable_msg(portable::Pointer{{{9}, -1}}),
         R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[9],-1]}})"},
        {portable_msg(portable::Key{}), R"({"t":"DataPortableService","c":{"t":"Key","c":[]}})"},
        {portable_msg(portable::Key{{1, 2}}),
         R"({"t":"DataPortableService","c":{"t":"Key","c":[1,2]}})"},
        {portable_msg(portable::RequestStart{}),
         R"({"t":"DataPortableService","c":{"t":"RequestStart"}})"},
        {portable_msg(portable::WillClose{}),
         R"({"t":"DataPortableService","c":{"t":"WillClose"}})"},
        {portable_msg(portable::CmShowElevation{true}),
         R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})"},
        {privacy(3, PrivacyModeState::OffByPeer, ""),
         R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},""]})"},
        {privacy(kI32Min, PrivacyModeState::OffSucceeded, "a\\b"),
         R"({"t":"PrivacyModeState","c":[-2147483648,{"t":"OffSucceeded"},"a\\b"]})"},
        {privacy(kI32Max, PrivacyModeState::OffUnknown, "x"),
         R"({"t":"PrivacyModeState","c":[2147483647,{"t":"OffUnknown"},"x"]})"},
        {board("w", ipc::custom_event::Clear{}), R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
        {board("", ipc::custom_event::Exit{}), R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})"},
        {board("w", Cursor{1.5f, 2, 255, 1, "a"}),
         R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":)"
         R"({"t":"Cursor","x":1.5,"y":2.0,"argb":255,"btns":1,"text":"a"}}]})"},
        {board("\t", Cursor{-0.0f, std::nanf(""), kU32Max, kI32Min, "\"\x1f"}),
         R"({"t":"Whiteboard","c":["\t",{"t":"Cursor","c":)"
         R"({"t":"Cursor","x":-0.0,"y":null,"argb":4294967295,"btns":-2147483648,)"
         R"("text":"\"\u001f"}}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write(c.value), c.text);
}

// Shortest digits; plain notation from 1e-6 up to below 1e13, exponent form outside.
TEST(PortableWriter, CursorFloatLayout) {
    const std::pair<float, std::string_view> cases[] = {
        {1.0f, "1.0"},
        {2.0f, "2.0"},
        {-1.5f, "-1.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {12.34f, "12.34"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {1e10f, "10000000000.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e13f, "1.5e13"},
        {1e20f, "1e20"},
        {0.001234f, "0.001234"},
        {1e-6f, "0.000001"},
        {-1e-6f, "-0.000001"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {kFltMax, "3.4028235e38"},
        {-kFltMax, "-3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {kInf, "null"},
        {-kInf, "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        std::string written = write(cursor_msg(Cursor{value, 0, 0, 0, ""}));
        std::string expected =
            R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":)" +
            std::string(text) + R"(,"y":0.0,"argb":0,"btns":0,"text":""}}]})";
        EXPECT_EQ(written, expected);
        // Finite values read back bit for bit, on both paths.
        if (!std::isfinite(value)) continue;
        for (const auto& form :
             {written, content_first("Whiteboard", content_of(written, "Whiteboard"))}) {
            auto d = ipc::read_data_json(form);
            ASSERT_TRUE(d) << form;
            const auto* wb = d->get<data::Whiteboard>();
            ASSERT_TRUE(wb);
            ASSERT_TRUE(std::holds_alternative<Cursor>(wb->event));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<Cursor>(wb->event).x),
                      std::bit_cast<std::uint32_t>(value));
        }
    }
}

// Any JSON number: integers straight to the nearest float, others narrowed from a double.
TEST(PortableReader, CursorFloatValues) {
    const std::pair<std::string_view, float> cases[] = {
        {"3", 3.0f},
        {"-3", -3.0f},
        {"0", 0.0f},
        {"-0", -0.0f},
        {"-0.0", -0.0f},
        {"1.5", 1.5f},
        {"15e-1", 1.5f},
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        // 2^54 + 2^30 + 1: a double would round it to the float midpoint first.
        {"18014399583223809", 18014400656965632.0f},
        {"18446744073709551615", 18446744073709551616.0f},
        {"-9223372036854775808", -9223372036854775808.0f},
        {"3.4028235e38", kFltMax},
        {"3.40282356e38", kFltMax},
        {"3.4028236e38", kInf},
        {"1e39", kInf},
        {"-1e39", -kInf},
        {"1e300", kInf},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"1e-50", 0.0f},
        {"-1e-50", -0.0f},
    };
    for (const auto& [number, value] : cases) {
        SCOPED_TRACE(number);
        std::string content = cursor_with("x", number);
        for (const auto& text :
             {tag_first("Whiteboard", content), array_form("Whiteboard", content),
              content_first("Whiteboard", content)}) {
            auto d = ipc::read_data_json(text);
            ASSERT_TRUE(d) << text;
            const auto& c = std::get<Cursor>(d->get<data::Whiteboard>()->event);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(c.x), std::bit_cast<std::uint32_t>(value))
                << text;
        }
    }
}

// ---- Reading: DataPortableService ----------------------------------------------------

TEST(PortableReader, DataPortableServiceForms) {
    const Data ping = portable_msg(portable::Ping{});
    const Data pong = portable_msg(portable::Pong{});
    const Data elevated = portable_msg(portable::CmShowElevation{true});
    const std::string kUnitPing = "expected unit variant DataPortableService::Ping";
    const std::string kShape = "expected adjacently tagged enum DataPortableService";
    check_paths_and_array({
        // Object form, tag before or after content, unit content null or absent.
        {"DataPortableService", R"({"t":"Ping"})", ok(ping)},
        {"DataPortableService", R"({"t":"Ping","c":null})", ok(ping)},
        {"DataPortableService", R"({"c":null,"t":"Ping"})", ok(ping)},
        {"DataPortableService", R"( { "t" : "Ping" , "c" : null } )", ok(ping)},
        {"DataPortableService", R"({"t":"Ping","c":0})",
         refused("invalid type: integer `0`, " + kUnitPing)},
        {"DataPortableService", R"({"c":1,"t":"Ping"})",
         refused("invalid type: integer `1`, " + kUnitPing)},
        {"DataPortableService", R"({"t":"Ping","c":{}})",
         refused("invalid type: map, " + kUnitPing)},
        {"DataPortableService", R"({"t":"Ping","x":[1,{"y":2}],"c":null})", ok(ping)},
        {"DataPortableService", R"({"x":{"t":"Pong"},"t":"Ping","y":"c","z":null})", ok(ping)},
        {"DataPortableService", R"({"t":"P\u0069ng"})", ok(ping)},
        // Tag forms.
        {"DataPortableService", R"({"t":{"Pong":null}})", ok(pong)},
        {"DataPortableService", R"({"c":null,"t":{"Pong":null}})", ok(pong)},
        {"DataPortableService", R"({"t":{"Pong":{}}})", refused("invalid type: map, expected unit"),
         ok(pong)},
        {"DataPortableService", R"({"t":{"Pong":1}})",
         refused("invalid type: integer `1`, expected unit")},
        {"DataPortableService", R"({"t":{}})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {"DataPortableService", R"({"t":{"Pong":null,"Ping":null}})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {"DataPortableService", R"({"t":5})", refused("expected value"),
         refused("invalid type: integer `5`, expected string or map")},
        {"DataPortableService", R"({"t":null})", refused("expected value"),
         refused("invalid type: null, expected string or map")},
        {"DataPortableService", R"({"t":{"Pang":null}})", refused("unknown variant `Pang`")},
        // Array form.
        {"DataPortableService", R"(["Pong",null])", ok(pong)},
        {"DataPortableService", R"(["Pong"])", refused("invalid length 1, " + kShape)},
        {"DataPortableService", "[]", refused("invalid length 0, " + kShape)},
        {"DataPortableService", R"(["Pong",1])",
         refused("expected unit variant DataPortableService::Pong")},
        {"DataPortableService", R"([{"Pong":null},null])",
         refused("invalid type: map, expected variant identifier")},
        {"DataPortableService", R"(["CmShowElevation",true])", ok(elevated)},
        {"DataPortableService", "[10,true]",
         refused("invalid type: integer `10`, expected variant identifier"), ok(elevated)},
        {"DataPortableService", "[0,null]", refused("expected variant identifier"), ok(ping)},
        {"DataPortableService", "[11,true]", refused("expected variant identifier"),
         refused("invalid value: integer `11`, expected variant index 0 <= i < 11")},
        {"DataPortableService", "[-1,true]", refused("expected variant identifier")},
        {"DataPortableService", R"(["CmShowElevation",true,1])", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"DataPortableService", R"(["CmShowElevation",true,])", refused("trailing comma")},
        // Members "t" and "c" once each.
        {"DataPortableService", R"({"t":"Ping","t":"Pong"})", refused("duplicate field `t`")},
        {"DataPortableService", R"({"t":"AuthToken","c":"a","t":"AuthToken"})",
         refused("duplicate field `t`")},
        {"DataPortableService", R"({"t":"AuthToken","c":"a","x":1,"c":"a"})",
         refused("duplicate field `c`")},
        {"DataPortableService", R"({"c":"a","c":"a","t":"AuthToken"})",
         refused("duplicate field `c`")},
        {"DataPortableService", R"({"c":"a","t":"AuthToken","t":"AuthToken"})",
         refused("duplicate field `t`")},
        {"DataPortableService", R"({"c":"a"})", refused("missing field `t`")},
        {"DataPortableService", R"({"x":"a"})", refused("missing field `t`")},
        {"DataPortableService", "{}", refused("missing field `t`")},
        {"DataPortableService", R"({"t":"AuthToken"})", refused("missing field `c`")},
        {"DataPortableService", R"({"t":"Mouse"})", refused("missing field `c`")},
        {"DataPortableService", R"({"t":"Key","x":1})", refused("missing field `c`")},
        // Names: exact, case included.
        {"DataPortableService", R"({"t":"ping"})",
         refused("unknown variant `ping`, " + std::string(kPortableList))},
        {"DataPortableService", R"({"t":"Pingg"})", refused("unknown variant `Pingg`")},
        {"DataPortableService", R"({"t":""})", refused("unknown variant ``")},
        // Shape.
        {"DataPortableService", R"("Ping")", refused("invalid type: string \"Ping\", " + kShape)},
        {"DataPortableService", "null", refused("invalid type: null, " + kShape)},
        {"DataPortableService", "5", refused(kShape)},
        {"DataPortableService", "true", refused(kShape)},
        {"DataPortableService", R"({"t":"Ping")", refused()},
        {"DataPortableService", R"({"t":"Ping","x":tru})", refused()},
    });
}

TEST(PortableReader, DataPortableServicePayloads) {
    check_paths_and_array({
        {"DataPortableService", R"({"t":"AuthToken","c":"x\u00e9"})",
         ok(portable_msg(portable::AuthToken{"x\xC3\xA9"}))},
        {"DataPortableService", R"({"c":"","t":"AuthToken"})",
         ok(portable_msg(portable::AuthToken{""}))},
        {"DataPortableService", R"({"t":"AuthToken","c":null})",
         refused("invalid type: null, expected a string")},
        {"DataPortableService", R"({"t":"AuthToken","c":5})", refused("expected a string")},
        {"DataPortableService", R"({"t":"AuthResult","c":true})",
         ok(portable_msg(portable::AuthResult{true}))},
        {"DataPortableService", R"({"t":"AuthResult","c":"true"})",
         refused("invalid type: string \"true\", expected a boolean")},
        {"DataPortableService", R"({"t":"AuthResult","c":1})", refused("expected a boolean")},
        {"DataPortableService", R"({"t":"CmShowElevation","c":false})",
         ok(portable_msg(portable::CmShowElevation{false}))},
        {"DataPortableService", R"({"t":"CmShowElevation","c":null})",
         refused("expected a boolean")},
        // An optional count: null or no "c" at all is no count.
        {"DataPortableService", R"({"t":"ConnCount"})", ok(portable_msg(portable::ConnCount{}))},
        {"DataPortableService", R"({"t":"ConnCount","c":null})",
         ok(portable_msg(portable::ConnCount{}))},
        {"DataPortableService", R"({"c":null,"t":"ConnCount"})",
         ok(portable_msg(portable::ConnCount{}))},
        {"DataPortableService", R"(["ConnCount",null])", ok(portable_msg(portable::ConnCount{}))},
        {"DataPortableService", R"({"t":"ConnCount","c":0})",
         ok(portable_msg(portable::ConnCount{0}))},
        {"DataPortableService", R"({"t":"ConnCount","c":18446744073709551615})",
         ok(portable_msg(portable::ConnCount{kU64Max}))},
        {"DataPortableService", R"({"t":"ConnCount","c":-1})",
         refused("invalid value: integer `-1`, expected usize")},
        {"DataPortableService", R"({"t":"ConnCount","c":18446744073709551616})",
         refused("invalid type: floating point `18446744073709551616.0`, expected usize")},
        {"DataPortableService", R"({"t":"ConnCount","c":1.0})",
         refused("invalid type: floating point `1.0`, expected usize")},
        {"DataPortableService", R"({"t":"ConnCount","c":"1"})", refused("expected usize")},
        // Key: a byte array only.
        {"DataPortableService", R"({"t":"Key","c":[]})", ok(portable_msg(portable::Key{}))},
        {"DataPortableService", R"({"t":"Key","c":[0, 255]})",
         ok(portable_msg(portable::Key{{0, 255}}))},
        {"DataPortableService", R"({"t":"Key","c":"abc"})",
         refused("invalid type: string \"abc\", expected a sequence")},
        {"DataPortableService", R"({"t":"Key","c":[256]})",
         refused("invalid value: integer `256`, expected u8")},
        {"DataPortableService", R"({"t":"Key","c":[-1]})", refused("expected u8")},
        {"DataPortableService", R"({"t":"Key","c":[1.0]})", refused("expected u8")},
        {"DataPortableService", R"({"t":"Key","c":null})", refused("expected a sequence")},
        // Mouse: six elements, in order.
        {"DataPortableService", R"({"t":"Mouse","c":[[1,2],-5,"n",4294967295,true,false]})",
         ok(mouse({1, 2}, -5, "n", kU32Max, true, false))},
        {"DataPortableService", R"({"c":[[],0,"",0,false,true],"t":"Mouse"})",
         ok(mouse({}, 0, "", 0, false, true))},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"",0,true]})",
         refused("invalid length 5, expected a tuple of size 6")},
        {"DataPortableService", R"({"t":"Mouse","c":[]})",
         refused("invalid length 0, expected a tuple of size 6")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"",0,true,true,1]})",
         refused("trailing characters"),
         refused("invalid length 7, expected 6 elements in sequence")},
        {"DataPortableService", R"({"t":"Mouse","c":[[256],0,"",0,true,false]})",
         refused("expected u8")},
        {"DataPortableService", R"({"t":"Mouse","c":["ab",0,"",0,true,false]})",
         refused("invalid type: string \"ab\", expected a sequence")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],2147483648,"",0,true,false]})",
         refused("invalid value: integer `2147483648`, expected i32")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],1.5,"",0,true,false]})",
         refused("invalid type: floating point `1.5`, expected i32")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,5,0,true,false]})",
         refused("expected a string")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"",4294967296,true,false]})",
         refused("invalid value: integer `4294967296`, expected u32")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"",-1,true,false]})",
         refused("expected u32")},
        {"DataPortableService", R"({"t":"Mouse","c":[[],0,"",0,true,0]})",
         refused("expected a boolean")},
        // The first faulty element is the one reported.
        {"DataPortableService", R"({"t":"Mouse","c":[[],"x","",-1,true,false]})",
         refused("expected i32")},
        {"DataPortableService", R"({"t":"Mouse","c":{"0":[]}})",
         refused("invalid type: map, expected a tuple of size 6")},
        {"DataPortableService", R"({"t":"Mouse","c":null})",
         refused("invalid type: null, expected a tuple of size 6")},
        // Pointer: two elements.
        {"DataPortableService", R"({"t":"Pointer","c":[[7],-1]})",
         ok(portable_msg(portable::Pointer{{{7}, -1}}))},
        {"DataPortableService", R"({"t":"Pointer","c":[[7]]})",
         refused("invalid length 1, expected a tuple of size 2")},
        {"DataPortableService", R"({"t":"Pointer","c":[[7],1,2]})", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"DataPortableService", R"({"t":"Pointer","c":"x"})",
         refused("expected a tuple of size 2")},
        {"DataPortableService", R"({"t":"Pointer","c":[[7],-2147483649]})",
         refused("expected i32")},
    });
}

// ---- Reading: PrivacyModeState -------------------------------------------------------

TEST(PortableReader, PrivacyModeStateTriple) {
    const Data peer = privacy(3, PrivacyModeState::OffByPeer, "x");
    const std::string kUnit = "expected unit variant PrivacyModeState::OffByPeer";
    check_paths_and_array({
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"},"x"])", ok(peer)},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer","c":null},"x"])", ok(peer)},
        {"PrivacyModeState", R"([3,{"c":null,"t":"OffByPeer"},"x"])", ok(peer)},
        {"PrivacyModeState", R"([3,{"x":[],"t":"OffByPeer","y":{}},"x"])", ok(peer)},
        {"PrivacyModeState", R"([3,["OffByPeer",null],"x"])", ok(peer)},
        {"PrivacyModeState", R"([-2147483648,{"t":"OffSucceeded"},""])",
         ok(privacy(kI32Min, PrivacyModeState::OffSucceeded, ""))},
        {"PrivacyModeState", R"([2147483647,{"t":"OffUnknown"},"\u00e9"])",
         ok(privacy(kI32Max, PrivacyModeState::OffUnknown, "\xC3\xA9"))},
        // The state is a tagged object, never a bare name.
        {"PrivacyModeState", R"([3,"OffByPeer","x"])",
         refused("invalid type: string \"OffByPeer\", expected adjacently tagged enum "
                 "PrivacyModeState")},
        {"PrivacyModeState", R"([3,null,"x"])",
         refused("invalid type: null, expected adjacently tagged enum PrivacyModeState")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer","c":{}},"x"])",
         refused("invalid type: map, " + kUnit)},
        {"PrivacyModeState", R"([3,{"c":{},"t":"OffByPeer"},"x"])",
         refused("invalid type: map, " + kUnit)},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer","c":false},"x"])",
         refused("invalid type: boolean `false`, " + kUnit)},
        {"PrivacyModeState", R"([3,["OffByPeer",0],"x"])", refused(kUnit)},
        // The tag object's member may hold {} only when the whole triple is buffered; a
        // nested "c" before its "t" buffers the nested content only, not the tag.
        {"PrivacyModeState", R"([3,{"t":{"OffByPeer":null}},"x"])", ok(peer)},
        {"PrivacyModeState", R"([3,{"t":{"OffByPeer":{}}},"x"])", refused("expected unit"),
         ok(peer)},
        {"PrivacyModeState", R"([3,{"c":null,"t":{"OffByPeer":{}}},"x"])", refused("expected unit"),
         ok(peer)},
        {"PrivacyModeState", R"([3,{"t":{"OffByPeer":{"a":1}}},"x"])", refused("expected unit")},
        // Array-form tag: an index only when buffered.
        {"PrivacyModeState", R"([3,[1,null],"x"])", refused("expected variant identifier"),
         ok(peer)},
        {"PrivacyModeState", R"([3,[3,null],"x"])", refused("expected variant identifier"),
         refused("invalid value: integer `3`, expected variant index 0 <= i < 3")},
        {"PrivacyModeState", R"([3,["OffByPeer"],"x"])",
         refused("invalid length 1, expected adjacently tagged enum PrivacyModeState")},
        {"PrivacyModeState", R"([3,[],"x"])",
         refused("invalid length 0, expected adjacently tagged enum PrivacyModeState")},
        {"PrivacyModeState", R"([3,{"t":"OffMaybe"},"x"])",
         refused("unknown variant `OffMaybe`, expected one of `OffSucceeded`, `OffByPeer`, "
                 "`OffUnknown`")},
        {"PrivacyModeState", R"([3,{"t":"offbypeer"},"x"])", refused("unknown variant")},
        {"PrivacyModeState", R"([3,{},"x"])", refused("missing field `t`")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer","t":"OffByPeer"},"x"])",
         refused("duplicate field `t`")},
        // The triple.
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"}])",
         refused("invalid length 2, expected a tuple of size 3")},
        {"PrivacyModeState", "[]", refused("invalid length 0, expected a tuple of size 3")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"},"x",1])", refused("trailing characters"),
         refused("invalid length 4, expected 3 elements in sequence")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"},"x",])", refused("trailing comma")},
        {"PrivacyModeState", R"([2147483648,{"t":"OffByPeer"},"x"])",
         refused("invalid value: integer `2147483648`, expected i32")},
        {"PrivacyModeState", R"([3.0,{"t":"OffByPeer"},"x"])", refused("expected i32")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"},5])", refused("expected a string")},
        {"PrivacyModeState", R"([3,{"t":"OffByPeer"},null])", refused("expected a string")},
        {"PrivacyModeState", R"({"0":3})",
         refused("invalid type: map, expected a tuple of size 3")},
        {"PrivacyModeState", "null", refused("invalid type: null, expected a tuple of size 3")},
    });
}

// ---- Reading: Whiteboard -------------------------------------------------------------

TEST(PortableReader, WhiteboardPairAndEvents) {
    const Data clear = board("w", ipc::custom_event::Clear{});
    const Data exit = board("w", ipc::custom_event::Exit{});
    const std::string kShape = "expected adjacently tagged enum CustomEvent";
    check_paths_and_array({
        {"Whiteboard", R"(["w",{"t":"Clear"}])", ok(clear)},
        {"Whiteboard", R"(["w",{"t":"Clear","c":null}])", ok(clear)},
        {"Whiteboard", R"(["w",{"c":null,"t":"Exit"}])", ok(exit)},
        {"Whiteboard", R"(["w",["Exit",null]])", ok(exit)},
        {"Whiteboard", R"(["w",{"t":{"Exit":null}}])", ok(exit)},
        {"Whiteboard", R"(["w",{"t":{"Exit":{}}}])", refused("expected unit"), ok(exit)},
        {"Whiteboard", R"(["w",[2,null]])", refused("expected variant identifier"), ok(exit)},
        {"Whiteboard", R"(["w",[3,null]])", refused("expected variant identifier"),
         refused("invalid value: integer `3`, expected variant index 0 <= i < 3")},
        {"Whiteboard", R"(["w",["Exit"]])", refused("invalid length 1, " + kShape)},
        {"Whiteboard", R"(["w",[]])", refused("invalid length 0, " + kShape)},
        {"Whiteboard", R"(["w",{"t":"Clear","c":{}}])",
         refused("invalid type: map, expected unit variant CustomEvent::Clear")},
        {"Whiteboard", R"(["w",{"c":0,"t":"Exit"}])",
         refused("invalid type: integer `0`, expected unit variant CustomEvent::Exit")},
        {"Whiteboard", R"(["w",{"t":"Cursor"}])", refused("missing field `c`")},
        {"Whiteboard", R"(["w",{"t":"clear"}])",
         refused("unknown variant `clear`, expected one of `Cursor`, `Clear`, `Exit`")},
        {"Whiteboard", R"(["w","Clear"])", refused("invalid type: string \"Clear\", " + kShape)},
        {"Whiteboard", R"(["w",null])", refused("invalid type: null, " + kShape)},
        {"Whiteboard", R"(["w",{"t":"Clear","t":"Exit"}])", refused("duplicate field `t`")},
        {"Whiteboard", R"(["w",{"t":"Clear","c":null,"c":null}])", refused("duplicate field `c`")},
        // The pair.
        {"Whiteboard", "null", refused("invalid type: null, expected a tuple of size 2")},
        {"Whiteboard", R"(["w"])", refused("invalid length 1, expected a tuple of size 2")},
        {"Whiteboard", "[]", refused("invalid length 0, expected a tuple of size 2")},
        {"Whiteboard", R"(["w",{"t":"Exit"},1])", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"Whiteboard", R"({"t":"Exit"})", refused("invalid type: map, expected a tuple of size 2")},
        {"Whiteboard", R"([5,{"t":"Exit"}])",
         refused("invalid type: integer `5`, expected a string")},
    });
}

TEST(PortableReader, CursorRecord) {
    const Data c1234 = cursor_msg(kCursor1234);
    check_paths_and_array({
        {"Whiteboard",
         in_cursor(R"({"t":"Cursor","x":1.5,"y":2.0,"argb":255,"btns":1,"text":"a"})"),
         ok(cursor_msg(Cursor{1.5f, 2, 255, 1, "a"}))},
        // The record's "t" is skipped whatever it holds; so is every other unknown member.
        {"Whiteboard", cursor_with("", ""), ok(c1234)},
        {"Whiteboard", in_cursor(R"({"text":"a","btns":4,"argb":3,"y":2,"x":1})"), ok(c1234)},
        {"Whiteboard",
         in_cursor(R"({"t":5,"x":1,"t":[{}],"y":2,"argb":3,"z":null,"btns":4,"text":"a"})"),
         ok(c1234)},
        {"Whiteboard", in_cursor(R"({"\u0078":1,"y":2,"argb":3,"btns":4,"text":"a"})"), ok(c1234)},
        {"Whiteboard", in_cursor(R"({"X":1,"x":1,"y":2,"argb":3,"btns":4,"text":"a"})"), ok(c1234)},
        // The record as its content before the event's tag.
        {"Whiteboard", R"(["w",{"c":{"x":1,"y":2,"argb":3,"btns":4,"text":"a"},"t":"Cursor"}])",
         ok(c1234)},
        {"Whiteboard", R"(["w",{"c":[1,2,3,4,"a"],"t":"Cursor"}])", ok(c1234)},
        {"Whiteboard", R"(["w",["Cursor",[1,2,3,4,"a"]]])", ok(c1234)},
        // Array form: exactly the five fields.
        {"Whiteboard", in_cursor(R"([1.5,2,4278190080,1,"a"])"),
         ok(cursor_msg(Cursor{1.5f, 2, 4278190080u, 1, "a"}))},
        {"Whiteboard", in_cursor(R"([1,2,3,4])"),
         refused("invalid length 4, expected struct Cursor with 5 elements")},
        {"Whiteboard", in_cursor("[]"),
         refused("invalid length 0, expected struct Cursor with 5 elements")},
        {"Whiteboard", in_cursor(R"([1,2,3,4,"a",6])"), refused("trailing characters"),
         refused("invalid length 6, expected 5 elements in sequence")},
        {"Whiteboard", in_cursor(R"([1,2,3,4,"a",])"), refused("trailing comma")},
        {"Whiteboard", in_cursor(R"([1,2,-3,4,"a"])"), refused("expected u32")},
        {"Whiteboard", in_cursor(R"(["1",2,3,4,"a"])"), refused("expected f32")},
        // Neither object nor array.
        {"Whiteboard", in_cursor(R"("x")"),
         refused("invalid type: string \"x\", expected struct Cursor")},
        {"Whiteboard", in_cursor("null"), refused("invalid type: null, expected struct Cursor")},
        {"Whiteboard", in_cursor("1"), refused("expected struct Cursor")},
        // Fields: all required, once each.
        {"Whiteboard", in_cursor(R"({"x":1,"argb":3,"btns":4})"), refused("missing field `y`")},
        {"Whiteboard", in_cursor(R"({"t":"Cursor"})"), refused("missing field `x`")},
        {"Whiteboard", in_cursor("{}"), refused("missing field `x`")},
        {"Whiteboard", in_cursor(R"({"x":1,"y":2,"argb":3,"btns":4})"),
         refused("missing field `text`")},
        {"Whiteboard", in_cursor(R"({"x":1,"x":1,"y":2,"argb":3,"btns":4,"text":"a"})"),
         refused("duplicate field `x`")},
        {"Whiteboard", in_cursor(R"({"x":1,"y":2,"argb":3,"btns":4,"text":"a","text":5})"),
         refused("duplicate field `text`")},
        // A member fault in document order comes before a missing field.
        {"Whiteboard", in_cursor(R"({"btns":"4"})"),
         refused("invalid type: string \"4\", expected i32")},
        // Field values.
        {"Whiteboard", cursor_with("x", "1e39"), ok(cursor_msg(Cursor{kInf, 2, 3, 4, "a"}))},
        {"Whiteboard", cursor_with("y", "-1e39"), ok(cursor_msg(Cursor{1, -kInf, 3, 4, "a"}))},
        {"Whiteboard", cursor_with("x", "null"), refused("invalid type: null, expected f32")},
        {"Whiteboard", cursor_with("y", "\"1\""),
         refused("invalid type: string \"1\", expected f32")},
        {"Whiteboard", cursor_with("x", "true"), refused("expected f32")},
        {"Whiteboard", cursor_with("x", "[1]"), refused("expected f32")},
        {"Whiteboard", cursor_with("argb", "4294967295"),
         ok(cursor_msg(Cursor{1, 2, kU32Max, 4, "a"}))},
        {"Whiteboard", cursor_with("argb", "4294967296"),
         refused("invalid value: integer `4294967296`, expected u32")},
        {"Whiteboard", cursor_with("argb", "-1"),
         refused("invalid value: integer `-1`, expected u32")},
        {"Whiteboard", cursor_with("argb", "1.0"),
         refused("invalid type: floating point `1.0`, expected u32")},
        {"Whiteboard", cursor_with("argb", "1e0"), refused("expected u32")},
        {"Whiteboard", cursor_with("btns", "-1"), ok(cursor_msg(Cursor{1, 2, 3, -1, "a"}))},
        {"Whiteboard", cursor_with("btns", "-2147483648"),
         ok(cursor_msg(Cursor{1, 2, 3, kI32Min, "a"}))},
        {"Whiteboard", cursor_with("btns", "2147483648"),
         refused("invalid value: integer `2147483648`, expected i32")},
        {"Whiteboard", cursor_with("btns", "null"), refused("expected i32")},
        {"Whiteboard", cursor_with("text", "\"\\u0000\\\"\""),
         ok(cursor_msg(Cursor{1, 2, 3, 4, std::string("\0\"", 2)}))},
        {"Whiteboard", cursor_with("text", "5"),
         refused("invalid type: integer `5`, expected a string")},
        {"Whiteboard", cursor_with("text", "null"), refused("expected a string")},
        {"Whiteboard", cursor_with("x", "01"), refused()},
        {"Whiteboard", cursor_with("x", "1."), refused()},
        {"Whiteboard", cursor_with("x", "1e400"), refused()},
    });
}

// A coordinate that is not finite is written as null, which no reader takes back.
TEST(PortableReader, NonFiniteCoordinateDoesNotComeBack) {
    for (float v : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
        for (const Cursor& c : {Cursor{v, 0, 0, 0, ""}, Cursor{0, v, 0, 0, ""}}) {
            std::string text = write(cursor_msg(c));
            EXPECT_THAT(text, HasSubstr(":null,"));
            check_read(text, refused("invalid type: null, expected f32"));
            check_read(content_first("Whiteboard", content_of(text, "Whiteboard")),
                       refused("invalid type: null, expected f32"));
        }
    }
}

TEST(PortableReader, KindsWithoutContent) {
    const std::pair<std::string_view, Expect> cases[] = {
        {R"({"t":"DataPortableService"})", refused("missing field `c`")},
        {R"({"t":"PrivacyModeState"})", refused("missing field `c`")},
        {R"({"t":"Whiteboard"})", refused("missing field `c`")},
        {R"(["Whiteboard"])", refused("invalid length 1, expected adjacently tagged enum Data")},
        {R"({"t":"DataPortableService","c":null})",
         refused("invalid type: null, expected adjacently tagged enum DataPortableService")},
        {R"({"t":"DataPortableService","c":{"t":"Ping"},"c":{"t":"Ping"}})",
         refused("duplicate field `c`")},
        {R"({"c":{"t":"Ping"},"t":"DataPortableService","c":1})", refused("duplicate field `c`")},
    };
    for (const auto& [text, expect] : cases)
        check_read(text, expect);
}

// ---- Write, then read ----------------------------------------------------------------

std::vector<Data> every_variant() {
    std::vector<Data> out = {
        portable_msg(portable::Ping{}),
        portable_msg(portable::Pong{}),
        portable_msg(portable::AuthToken{"a\"b\\c\n\x01/\xE2\x82\xAC"}),
        portable_msg(portable::AuthToken{}),
        portable_msg(portable::AuthResult{true}),
        portable_msg(portable::AuthResult{false}),
        portable_msg(portable::ConnCount{}),
        portable_msg(portable::ConnCount{0}),
        portable_msg(portable::ConnCount{kU64Max}),
        mouse({0, 128, 255}, kI32Min, "m\t", kU32Max, true, false),
        mouse({}, kI32Max, "", 0, false, true),
        portable_msg(portable::Pointer{{{}, 0}}),
        portable_msg(portable::Pointer{{Bytes(300, 7), -1}}),
        portable_msg(portable::Key{}),
        portable_msg(portable::Key{{0, 1, 255}}),
        portable_msg(portable::RequestStart{}),
        portable_msg(portable::WillClose{}),
        portable_msg(portable::CmShowElevation{true}),
        portable_msg(portable::CmShowElevation{false}),
        privacy(0, PrivacyModeState::OffSucceeded, ""),
        privacy(-1, PrivacyModeState::OffByPeer, "peer \"p\""),
        privacy(kI32Max, PrivacyModeState::OffUnknown, "\xC3\xA9\x1f"),
        board("", ipc::custom_event::Clear{}),
        board("w\\", ipc::custom_event::Exit{}),
        cursor_msg(Cursor{}),
        cursor_msg(Cursor{-0.0f, 1e-45f, kU32Max, kI32Min, "t\"x\""}),
        cursor_msg(Cursor{kFltMax, -kFltMax, 0, -1, "\n"}),
        cursor_msg(Cursor{0.1f, 1e13f, 1, 1, "\xF0\x9F\x98\x80"}),
        cursor_msg(Cursor{123.456f, -7.25e-7f, 0xFF00FF00u, 3, ""}),
    };
    return out;
}

TEST(PortableRoundTrip, EveryVariantOnEveryPath) {
    for (const Data& d : every_variant()) {
        std::string text = write(d);
        SCOPED_TRACE(text);
        EXPECT_TRUE(json::is_valid_utf8(text));
        std::string content = content_of(text, d.kind_name());
        check_read(text, ok(d));
        check_read(content_first(d.kind_name(), content), ok(d));
        check_read(array_form(d.kind_name(), content), ok(d));
    }
}

TEST(PortableRoundTrip, AppendsToWhatIsThere) {
    std::string out = "x";
    ipc::write_data_json(out, privacy(1, PrivacyModeState::OffUnknown, ""));
    EXPECT_EQ(out, R"(x{"t":"PrivacyModeState","c":[1,{"t":"OffUnknown"},""]})");
}

// ---- Struct and tuple kinds of Data: accepted forms and refusals ---------------------

constexpr std::string_view kLogin =
    R"({"id":1,"is_file_transfer":true,"is_view_camera":false,"is_terminal":true,)"
    R"("peer_id":"p","name":"n","avatar":"a","authorized":false,"port_forward":"f",)"
    R"("keyboard":true,"clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,)"
    R"("restart":false,"recording":true,"block_input":false,"privacy_mode":true,"from_switch":false})";

const data::Login kLoginValue{1,     true, false, true, "p",   "n",  "a",   false, "f",  true,
                              false, true, false, true, false, true, false, true,  false};

std::string erase(std::string text, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) {
        auto at = text.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        if (at != std::string::npos) text.erase(at, part.size());
    }
    return text;
}

std::string digest(std::string_view last_modified, std::string_view file_size,
                   std::string_view is_resume = "false") {
    return R"({"id":1,"file_num":2,"last_modified":)" + std::string(last_modified) +
           R"(,"file_size":)" + std::string(file_size) + R"(,"is_resume":)" +
           std::string(is_resume) + R"(,"conn_id":3})";
}
std::string done_id(std::string_view id) {
    return R"({"id":)" + std::string(id) + R"(,"file_num":2,"conn_id":3})";
}
std::string job(std::string_view result) {
    return R"({"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":)" +
           std::string(result) + "}";
}

TEST(DataStructTupleCheck, StructKinds) {
    const data::FileReadDone done{1, 2, 3};
    const data::FileBlockFromCM block{1, 2, {}, true, 3};
    check_paths_and_array({
        // Every field, any order, unknown members (repeated too) skipped.
        {"Login", std::string(kLogin), ok(kLoginValue)},
        {"Login", R"({"zz":1,)" + std::string(kLogin).substr(1), ok(kLoginValue)},
        {"Login", erase(std::string(kLogin), {R"(,"from_switch":false)"}),
         refused("missing field `from_switch`")},
        {"Login", erase(std::string(kLogin), {R"("peer_id":"p",)", R"(,"from_switch":false)"}),
         refused("missing field `peer_id`")},
        {"Login", "{}", refused("missing field `id`")},
        {"Login", "[]", refused("invalid type: sequence, expected struct variant Data::Login")},
        {"ChatMessage", R"({"text":"hi"})", ok(data::ChatMessage{"hi"})},
        {"ChatMessage", R"({"x":1,"text":"","x":2})", ok(data::ChatMessage{""})},
        {"ChatMessage", R"({"te\u0078t":"a"})", ok(data::ChatMessage{"a"})},
        {"ChatMessage", R"({"Text":"a"})", refused("missing field `text`")},
        {"ChatMessage", R"({"text":"a","text":"a"})", refused("duplicate field `text`")},
        {"ChatMessage", R"(["a"])",
         refused("invalid type: sequence, expected struct variant Data::ChatMessage")},
        {"ChatMessage", "null",
         refused("invalid type: null, expected struct variant Data::ChatMessage")},
        {"SwitchPermission", R"({"enabled":false,"name":"k"})",
         ok(data::SwitchPermission{"k", false})},
        {"SwitchPermission", "{}", refused("missing field `name`")},
        {"SwitchPermission", R"({"name":"k","enabled":1})", refused("expected a boolean")},
        {"SwitchPermission", R"({"name":"k","enabled":"true"})", refused("expected a boolean")},
        {"SwitchPermission", R"({"name":"k","enabled":null})", refused("expected a boolean")},
        {"SwitchPermission", R"(["k",true])",
         refused("invalid type: sequence, expected struct variant Data::SwitchPermission")},
        // Integer ranges.
        {"FileReadDone", done_id("2147483647"), ok(data::FileReadDone{kI32Max, 2, 3})},
        {"FileReadDone", done_id("-2147483648"), ok(data::FileReadDone{kI32Min, 2, 3})},
        {"FileReadDone", done_id("2147483648"),
         refused("invalid value: integer `2147483648`, expected i32")},
        {"FileReadDone", done_id("1.0"),
         refused("invalid type: floating point `1.0`, expected i32")},
        {"FileReadDone", done_id("1e0"),
         refused("invalid type: floating point `1.0`, expected i32")},
        {"FileReadDone", R"({"conn_id":3,"id":1,"file_num":2,"extra":[{}]})", ok(done)},
        {"FileReadDone", R"({"id":1,"file_num":2})", refused("missing field `conn_id`")},
        {"FileReadDone", R"({"id":1,"id":1,"file_num":2,"conn_id":3})",
         refused("duplicate field `id`")},
        {"FileReadDone", "[1,2,3]",
         refused("invalid type: sequence, expected struct variant Data::FileReadDone")},
        {"FileDigestFromCM", digest("18446744073709551615", "0"),
         ok(data::FileDigestFromCM{1, 2, kU64Max, 0, false, 3})},
        {"FileDigestFromCM", digest("0", "18446744073709551615", "true"),
         ok(data::FileDigestFromCM{1, 2, 0, kU64Max, true, 3})},
        {"FileDigestFromCM", digest("-1", "0"),
         refused("invalid value: integer `-1`, expected u64")},
        {"FileDigestFromCM", digest("0", "1.5"), refused("invalid type: floating point `1.5`")},
        {"FileDigestFromCM", digest("0", "0", "1"), refused("expected a boolean")},
        {"FileDigestFromCM", "{}", refused("missing field `id`")},
        {"FileReadError", R"({"id":1,"file_num":2,"err":"e","conn_id":3})",
         ok(data::FileReadError{1, 2, "e", 3})},
        {"FileReadError", R"({"id":1,"file_num":2,"err":null,"conn_id":3})",
         refused("expected a string")},
        {"FileReadError", "{}", refused("missing field `id`")},
        // The block is no field: "data" is skipped like any unknown member.
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":true,"conn_id":3})", ok(block)},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2],"compressed":true,"conn_id":3})",
         ok(block)},
        {"FileBlockFromCM",
         R"({"data":5,"data":"x","id":1,"file_num":2,"compressed":true,"conn_id":3})", ok(block)},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1],"conn_id":3})",
         refused("missing field `compressed`")},
        // Result members.
        {"ReadJobInitResult", job(R"({"Ok":[]})"),
         ok(data::ReadJobInitResult{1, 2, true, 3, Bytes{}})},
        {"ReadJobInitResult", job(R"({"Err":"no"})"),
         ok(data::ReadJobInitResult{1, 2, true, 3, std::string("no")})},
        {"ReadJobInitResult", job(R"({"\u004fk":[1]})"),
         ok(data::ReadJobInitResult{1, 2, true, 3, Bytes{1}})},
        {"ReadJobInitResult", job(R"({"Ok":[256]})"), refused("expected u8")},
        {"ReadJobInitResult", job(R"({"Ok":[-1]})"), refused("expected u8")},
        {"ReadJobInitResult", job("{}"), refused("map with a single key")},
        {"ReadJobInitResult", job(R"({"Ok":[],"Err":""})"), refused("map with a single key")},
        {"ReadJobInitResult", job(R"("Ok")"),
         refused("invalid type: unit variant, expected newtype variant")},
        {"ReadJobInitResult", job(R"("Err")"),
         refused("invalid type: unit variant, expected newtype variant")},
        {"ReadJobInitResult", job(R"("No")"),
         refused("unknown variant `No`, expected `Ok` or `Err`")},
        {"ReadJobInitResult", job(R"({"ok":[]})"),
         refused("unknown variant `ok`, expected `Ok` or `Err`")},
        {"ReadJobInitResult", job("[]"), refused("expected string or map")},
        {"ReadJobInitResult", job("null"), refused("expected string or map")},
        {"AllFilesResult", R"({"result":{"Err":"x"},"path":"p","conn_id":2,"id":1})",
         ok(data::AllFilesResult{1, 2, "p", std::string("x")})},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"p"})", refused("missing field `result`")},
        {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"p","result":{"Ok":"ab"}})",
         refused("expected a sequence")},
    });
}

// A repeated field fails before its value is looked at, so a malformed second value is not
// reached by the direct reading (the buffered one parses the whole content first).
TEST(DataStructTupleCheck, DuplicateFailsBeforeItsValue) {
    check_read(R"({"t":"FileReadDone","c":{"id":1,"id":tru,"file_num":2,"conn_id":3}})",
               refused("duplicate field `id`"));
    check_read(R"({"c":{"id":1,"id":tru,"file_num":2,"conn_id":3},"t":"FileReadDone"})",
               refused("expected ident"));
}

TEST(DataStructTupleCheck, StructKindsHaveNoEmptyForm) {
    for (std::string_view kind :
         {"Login", "ChatMessage", "SwitchPermission", "ReadJobInitResult", "FileBlockFromCM",
          "FileReadDone", "FileReadError", "FileDigestFromCM", "AllFilesResult", "SwitchSidesUuid",
          "Config", "FileTransferLog", "WaylandScreencastRestoreToken"}) {
        check_read(R"({"t":")" + std::string(kind) + R"("})", refused("missing field `c`"));
        check_read(tag_first(kind, "null"), refused("invalid type: null"));
        check_read(content_first(kind, "null"), refused("invalid type: null"));
    }
}

TEST(DataStructTupleCheck, TupleKinds) {
    const std::string kShort = "expected tuple variant Data::SwitchSidesUuid with 3 elements";
    auto pair = [](std::string a, std::string b) {
        return std::pair<std::string, std::string>{std::move(a), std::move(b)};
    };
    check_paths_and_array({
        {"SwitchSidesUuid", R"(["a","b",null])", ok(data::SwitchSidesUuid{"a", "b", std::nullopt})},
        {"SwitchSidesUuid", R"(["a","b",true])", ok(data::SwitchSidesUuid{"a", "b", true})},
        {"SwitchSidesUuid", R"( [ "a" ,"b", false ] )", ok(data::SwitchSidesUuid{"a", "b", false})},
        {"SwitchSidesUuid", "[]", refused("invalid length 0, " + kShort)},
        {"SwitchSidesUuid", R"(["a"])", refused("invalid length 1, " + kShort)},
        {"SwitchSidesUuid", R"(["a","b"])", refused("invalid length 2, " + kShort)},
        {"SwitchSidesUuid", R"(["a","b",false,1])", refused("trailing characters"),
         refused("invalid length 4, expected 3 elements in sequence")},
        {"SwitchSidesUuid", R"(["a","b",null,])", refused("trailing comma")},
        {"SwitchSidesUuid", R"({"0":"a"})",
         refused("invalid type: map, expected tuple variant Data::SwitchSidesUuid")},
        {"SwitchSidesUuid", R"("a")",
         refused("invalid type: string \"a\", expected tuple variant Data::SwitchSidesUuid")},
        {"SwitchSidesUuid", R"(["a","b",0])", refused("expected a boolean")},
        {"SwitchSidesUuid", R"(["a",null,null])", refused("expected a string")},
        {"Config", R"(["n",null])", ok(data::Config{"n", std::nullopt})},
        {"Config", R"(["n","v"])", ok(data::Config{"n", "v"})},
        {"Config", R"(["n"])", refused("invalid length 1, expected a tuple of size 2")},
        {"Config", R"([null,"v"])", refused("expected a string")},
        {"Config", R"(["n","v","w"])", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"Config", R"({"name":"n"})", refused("invalid type: map, expected a tuple of size 2")},
        {"FileTransferLog", R"(["a","b"])", ok(data::FileTransferLog{pair("a", "b")})},
        {"FileTransferLog", R"(["a",null])", refused("expected a string")},
        {"FileTransferLog", "[]", refused("invalid length 0, expected a tuple of size 2")},
        {"WaylandScreencastRestoreToken", R"(["a","b"])",
         ok(data::WaylandScreencastRestoreToken{pair("a", "b")})},
        {"WaylandScreencastRestoreToken", R"(["a"])", refused("invalid length 1")},
        {"InstallOption", "null", ok(data::InstallOption{})},
        {"InstallOption", R"(["a","b"])", ok(data::InstallOption{pair("a", "b")})},
        {"InstallOption", R"(["a",null])", refused("expected a string")},
        {"OnlineStatus", "[-1,false]",
         ok(data::OnlineStatus{std::pair<std::int64_t, bool>{-1, false}})},
        {"OnlineStatus", "[1]", refused("invalid length 1, expected a tuple of size 2")},
        {"OnlineStatus", "[1,true,1]", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"ConfirmedKey", "[[],[255]]", ok(data::ConfirmedKey{std::pair{Bytes{}, Bytes{255}}})},
        {"ConfirmedKey", R"([[],"a"])", refused("expected a sequence")},
        {"SocksWs", R"([null,"Y"])", ok(data::SocksWs{ipc::SocksWsPayload{std::nullopt, "Y"}})},
        {"SocksWs", "[null]", refused("invalid length 1, expected a tuple of size 2")},
        {"SocksWs", R"({"proxy":"p"})", refused("invalid type: map, expected a tuple of size 2")},
    });
}

}  // namespace
