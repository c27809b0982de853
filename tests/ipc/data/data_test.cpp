#include "halvoran/ipc/data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qtx_common/config/records.hpp"
#include "qtx_common/json.hpp"
#include "support/ipc_data.hpp"
#include "tavik/key.hpp"

namespace {

using namespace data_test;
using ipc::Bytes;
using ipc::SharedBytes;
using ipc::Socks5Server;
using ipc::StringMap;
using qtx_common::config::Config;
using qtx_common::config::Config2;

// ---- Catalogue -----------------------------------------------------------------------

enum class Shape { Unit, Optional, Required };

struct Kind {
    std::string_view name;
    Shape shape;
};

constexpr Kind kKinds[] = {
    {"Login", Shape::Required},
    {"ChatMessage", Shape::Required},
    {"SwitchPermission", Shape::Required},
    {"SystemInfo", Shape::Optional},
    {"ClickTime", Shape::Required},
    {"MouseMoveTime", Shape::Required},
    {"Authorize", Shape::Unit},
    {"Close", Shape::Unit},
    {"UserSid", Shape::Optional},
    {"OnlineStatus", Shape::Optional},
    {"Config", Shape::Required},
    {"Options", Shape::Optional},
    {"NatType", Shape::Optional},
    {"ConfirmedKey", Shape::Optional},
    {"RawMessage", Shape::Required},
    {"Socks", Shape::Optional},
    {"FS", Shape::Required},
    {"Test", Shape::Unit},
    {"SyncConfig", Shape::Optional},
    {"ClipboardFileEnabled", Shape::Required},
    {"PrivacyModeState", Shape::Required},
    {"TestRendezvousServer", Shape::Unit},
    {"Deployed", Shape::Unit},
    {"Keyboard", Shape::Required},
    {"KeyboardResponse", Shape::Required},
    {"Mouse", Shape::Required},
    {"Control", Shape::Required},
    {"Theme", Shape::Required},
    {"Language", Shape::Required},
    {"Empty", Shape::Unit},
    {"Disconnected", Shape::Unit},
    {"DataPortableService", Shape::Required},
    {"SwitchSidesRequest", Shape::Required},
    {"SwitchSidesUuid", Shape::Required},
    {"SwitchSidesBack", Shape::Unit},
    {"UrlLink", Shape::Required},
    {"VoiceCallIncoming", Shape::Unit},
    {"StartVoiceCall", Shape::Unit},
    {"VoiceCallResponse", Shape::Required},
    {"CloseVoiceCall", Shape::Required},
    {"FileTransferLog", Shape::Required},
    {"CmErr", Shape::Required},
    {"ReadJobInitResult", Shape::Required},
    {"FileBlockFromCM", Shape::Required},
    {"FileReadDone", Shape::Required},
    {"FileReadError", Shape::Required},
    {"FileDigestFromCM", Shape::Required},
    {"AllFilesResult", Shape::Required},
    {"CheckHwcodec", Shape::Unit},
    {"VideoConnCount", Shape::Optional},
    {"WaylandScreencastRestoreToken", Shape::Required},
    {"HwCodecConfig", Shape::Optional},
    {"RemoveTrustedDevices", Shape::Required},
    {"ClearTrustedDevices", Shape::Unit},
    {"InstallOption", Shape::Optional},
    {"ControllingSessionCount", Shape::Required},
    {"SocksWs", Shape::Optional},
    {"Whiteboard", Shape::Required},
    {"ControlPermissionsRemoteModify", Shape::Optional},
};
static_assert(std::size(kKinds) == ipc::kDataKinds);

// The kind's payload as default-constructed: a unit, or an absent optional payload.
template <std::size_t... I>
Data default_of(std::size_t kind, std::index_sequence<I...>) {
    Data d;
    ((kind == I ? (d.payload.emplace<I>(), 0) : 0), ...);
    return d;
}
Data default_of(std::size_t kind) {
    return default_of(kind, std::make_index_sequence<ipc::kDataKinds>());
}

std::string all_names_listed() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(kKinds[i].name) + "`";
    }
    return out;
}

// ---- Reading helpers -----------------------------------------------------------------

std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// ---- Values --------------------------------------------------------------------------

Config full_config() {
    Config c;
    c.enc_id = "00enc";
    c.password = "pw";
    c.salt = "s";
    c.key_pair = {{1, 2}, {3}};
    c.key_confirmed = true;
    c.keys_confirmed = {{"a", true}, {"b", false}};
    return c;
}

Config2 full_config2() {
    Config2 c;
    c.rendezvous_server = "rs:21116";
    c.nat_type = -1;
    c.serial = 3;
    c.trusted_devices = "td";
    c.socks = Socks5Server{"p", "u", "w"};
    c.options = {{"k", "v"}, {"allow-websocket", "Y"}};
    return c;
}

Data sync(const std::function<void(Config&, Config2&)>& edit = {}) {
    ipc::SyncConfigPair pair;
    if (edit) edit(pair.config, pair.config2);
    return data::SyncConfig{pair};
}

Data socks(std::optional<Socks5Server> s) {
    return data::Socks{std::move(s)};
}

Data socks_ws(std::optional<Socks5Server> s, std::string allow) {
    return data::SocksWs{ipc::SocksWsPayload{std::move(s), std::move(allow)}};
}

Data trusted(std::vector<Bytes> list) {
    data::RemoveTrustedDevices d;
    for (auto& b : list)
        d.value.emplace_back(std::move(b));
    return d;
}

std::vector<WriteCase> write_cases() {
    data::Login login{.id = -7,
                      .is_file_transfer = true,
                      .is_view_camera = false,
                      .is_terminal = true,
                      .peer_id = "123456789",
                      .name = "Ann \"A\"",
                      .avatar = "",
                      .authorized = true,
                      .port_forward = "",
                      .keyboard = true,
                      .clipboard = false,
                      .audio = true,
                      .file = false,
                      .file_transfer_enabled = true,
                      .restart = false,
                      .recording = true,
                      .block_input = false,
                      .privacy_mode = true,
                      .from_switch = false};
    Config with_id;
    with_id.id = "1234";
    std::vector<WriteCase> cases = {
        {login,
         R"({"t":"Login","c":{"id":-7,"is_file_transfer":true,"is_view_camera":false,)"
         R"("is_terminal":true,"peer_id":"123456789","name":"Ann \"A\"","avatar":"",)"
         R"("authorized":true,"port_forward":"","keyboard":true,"clipboard":false,"audio":true,)"
         R"("file":false,"file_transfer_enabled":true,"restart":false,"recording":true,)"
         R"("block_input":false,"privacy_mode":true,"from_switch":false}})"},
        {data::ChatMessage{"line\nnext\ttab\x01 \x1f\"q\"\\/\xC3\xA9\x7F"},
         "{\"t\":\"ChatMessage\",\"c\":{\"text\":"
         "\"line\\nnext\\ttab\\u0001 \\u001f\\\"q\\\"\\\\/\xC3\xA9\x7F\"}}"},
        {data::SwitchPermission{"keyboard", true},
         R"({"t":"SwitchPermission","c":{"name":"keyboard","enabled":true}})"},
        {data::SystemInfo{"os \xE2\x82\xAC"}, "{\"t\":\"SystemInfo\",\"c\":\"os \xE2\x82\xAC\"}"},
        {data::SystemInfo{}, R"({"t":"SystemInfo","c":null})"},
        {data::ClickTime{kI64Min}, R"({"t":"ClickTime","c":-9223372036854775808})"},
        {data::MouseMoveTime{kI64Max}, R"({"t":"MouseMoveTime","c":9223372036854775807})"},
        {data::Authorize{}, R"({"t":"Authorize"})"},
        {data::Close{}, R"({"t":"Close"})"},
        {data::UserSid{4294967295u}, R"({"t":"UserSid","c":4294967295})"},
        {data::UserSid{}, R"({"t":"UserSid","c":null})"},
        {data::OnlineStatus{std::pair<std::int64_t, bool>{-1, false}},
         R"({"t":"OnlineStatus","c":[-1,false]})"},
        {data::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})"},
        {data::Config{"name", std::nullopt}, R"({"t":"Config","c":["name",null]})"},
        {data::Config{"k", "v"}, R"({"t":"Config","c":["k","v"]})"},
        {data::Options{}, R"({"t":"Options","c":null})"},
        {data::Options{StringMap{}}, R"({"t":"Options","c":{}})"},
        {data::Options{StringMap{{"a", "1"}, {"b\"", "\n"}}},
         R"({"t":"Options","c":{"a":"1","b\"":"\n"}})"},
        {data::NatType{kI32Min}, R"({"t":"NatType","c":-2147483648})"},
        {data::FS{ipc::FS{ipc::fs::CancelWrite{-7}}},
         R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":-7}}})"},
        {data::PrivacyModeState{3, ipc::PrivacyModeState::OffByPeer, ""},
         R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},""]})"},
        {data::Keyboard{ipc::keyboard::KeyDown{tavik::TavikKey::Alt}},
         R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})"},
        {data::KeyboardResponse{ipc::keyboard_response::GetKeyState{true}},
         R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})"},
        {data::Mouse{ipc::mouse::MoveTo{10, 20}},
         R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,20]}})"},
        {data::Control{ipc::control::Resolution{0, 1920, -5, 1080}},
         R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1920,"miny":-5,"maxy":1080}}})"},
        {data::DataPortableService{ipc::portable::Ping{}},
         R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
        {data::Whiteboard{"w", ipc::custom_event::Clear{}},
         R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})"},
        {data::NatType{}, R"({"t":"NatType","c":null})"},
        {data::ConfirmedKey{std::pair{Bytes{1, 2}, Bytes{}}},
         R"({"t":"ConfirmedKey","c":[[1,2],[]]})"},
        {data::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})"},
        {data::RawMessage{Bytes{}}, R"({"t":"RawMessage","c":[]})"},
        {data::RawMessage{Bytes{0, 17, 255}}, R"({"t":"RawMessage","c":[0,17,255]})"},
        {socks(std::nullopt), R"({"t":"Socks","c":null})"},
        {socks(Socks5Server{"1.2.3.4:1080", "u", "p\"w"}),
         R"({"t":"Socks","c":{"proxy":"1.2.3.4:1080","username":"u","password":"p\"w"}})"},
        {data::Test{}, R"({"t":"Test"})"},
        {ipc::sync_config_query(), R"({"t":"SyncConfig","c":null})"},
        {sync([](Config& c, Config2& c2) {
             c = full_config();
             c2 = full_config2();
         }),
         R"({"t":"SyncConfig","c":[{"enc_id":"00enc","password":"pw","salt":"s",)"
         R"("key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"a":true,"b":false}},)"
         R"({"rendezvous_server":"rs:21116","nat_type":-1,"serial":3,"unlock_pin":"",)"
         R"("trusted_devices":"td","socks":{"proxy":"p","username":"u","password":"w"},)"
         R"("options":{"allow-websocket":"Y","k":"v"}}]})"},
        {sync([&](Config& c, Config2&) { c = with_id; }),
         R"({"t":"SyncConfig","c":[{"id":"1234","enc_id":"","password":"","salt":"",)"
         R"("key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},)"
         R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
         R"("trusted_devices":"","socks":null,"options":{}}]})"},
        {data::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})"},
        {data::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})"},
        {data::Deployed{}, R"({"t":"Deployed"})"},
        {data::Theme{"dark"}, R"({"t":"Theme","c":"dark"})"},
        {data::Language{""}, R"({"t":"Language","c":""})"},
        {data::Empty{}, R"({"t":"Empty"})"},
        {data::Disconnected{}, R"({"t":"Disconnected"})"},
        {data::SwitchSidesRequest{"id"}, R"({"t":"SwitchSidesRequest","c":"id"})"},
        {data::SwitchSidesUuid{"a", "b", std::nullopt},
         R"({"t":"SwitchSidesUuid","c":["a","b",null]})"},
        {data::SwitchSidesUuid{"a", "b", true}, R"({"t":"SwitchSidesUuid","c":["a","b",true]})"},
        {data::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})"},
        {data::UrlLink{"https://example.com/a/b?c=d"},
         R"({"t":"UrlLink","c":"https://example.com/a/b?c=d"})"},
        {data::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})"},
        {data::StartVoiceCall{}, R"({"t":"StartVoiceCall"})"},
        {data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})"},
        {data::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})"},
        {data::FileTransferLog{std::pair<std::string, std::string>{"send", "{\"id\":1}"}},
         R"({"t":"FileTransferLog","c":["send","{\"id\":1}"]})"},
        {data::CmErr{std::string("\b\f\r\0", 4)}, R"({"t":"CmErr","c":"\b\f\r\u0000"})"},
        {data::ReadJobInitResult{1, 2, true, 3, Bytes{}},
         R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,)"
         R"("conn_id":3,"result":{"Ok":[]}}})"},
        {data::ReadJobInitResult{4, 5, false, 6, std::string("denied")},
         R"({"t":"ReadJobInitResult","c":{"id":4,"file_num":5,"include_hidden":false,)"
         R"("conn_id":6,"result":{"Err":"denied"}}})"},
        {data::FileBlockFromCM{.id = 1,
                               .file_num = 2,
                               .data = SharedBytes(Bytes(1000, 7)),
                               .compressed = true,
                               .conn_id = 3},
         R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})"},
        {data::FileReadDone{kI32Max, 0, kI32Min},
         R"({"t":"FileReadDone","c":{"id":2147483647,"file_num":0,"conn_id":-2147483648}})"},
        {data::FileReadError{1, 2, "no such file", 3},
         R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"no such file","conn_id":3}})"},
        {data::FileDigestFromCM{1, 2, kU64Max, 0, true, 3},
         R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,)"
         R"("last_modified":18446744073709551615,"file_size":0,"is_resume":true,"conn_id":3}})"},
        {data::AllFilesResult{1, 2, "/tmp/a b", Bytes{1, 2, 3}},
         R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/tmp/a b",)"
         R"("result":{"Ok":[1,2,3]}}})"},
        {data::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
        {data::VideoConnCount{0}, R"({"t":"VideoConnCount","c":0})"},
        {data::VideoConnCount{kU64Max}, R"({"t":"VideoConnCount","c":18446744073709551615})"},
        {data::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})"},
        {data::WaylandScreencastRestoreToken{std::pair<std::string, std::string>{"k", "tok"}},
         R"({"t":"WaylandScreencastRestoreToken","c":["k","tok"]})"},
        {data::HwCodecConfig{"{}"}, R"({"t":"HwCodecConfig","c":"{}"})"},
        {data::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})"},
        {trusted({}), R"({"t":"RemoveTrustedDevices","c":[]})"},
        {trusted({{1, 2}, {}}), R"({"t":"RemoveTrustedDevices","c":[[1,2],[]]})"},
        {data::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})"},
        {data::InstallOption{std::pair<std::string, std::string>{"k", "v"}},
         R"({"t":"InstallOption","c":["k","v"]})"},
        {data::InstallOption{}, R"({"t":"InstallOption","c":null})"},
        {data::ControllingSessionCount{kU64Max},
         R"({"t":"ControllingSessionCount","c":18446744073709551615})"},
        {data::SocksWs{}, R"({"t":"SocksWs","c":null})"},
        {socks_ws(std::nullopt, "Y"), R"({"t":"SocksWs","c":[null,"Y"]})"},
        {socks_ws(Socks5Server{"p", "", ""}, "N"),
         R"({"t":"SocksWs","c":[{"proxy":"p","username":"","password":""},"N"]})"},
        {data::ControlPermissionsRemoteModify{true},
         R"({"t":"ControlPermissionsRemoteModify","c":true})"},
        {data::ControlPermissionsRemoteModify{},
         R"({"t":"ControlPermissionsRemoteModify","c":null})"},
    };
    return cases;
}

// ---- Catalogue and envelope ----------------------------------------------------------

TEST(DataCatalogue, NamesAndIndices) {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        EXPECT_EQ(ipc::kDataKindNames[i], kKinds[i].name);
        EXPECT_EQ(default_of(i).kind_name(), kKinds[i].name);
    }
    EXPECT_EQ(ipc::kind_index<data::SyncConfig>, 18u);
    EXPECT_EQ(ipc::kind_index<data::Close>, 7u);
    EXPECT_EQ(ipc::kind_index<data::ControlPermissionsRemoteModify>, 58u);
    EXPECT_EQ(Data(data::Whiteboard{}).kind(), 57u);
}

// Without "c", null as "c", and every way of spelling that, for every kind.
TEST(DataEnvelope, MessagesWithoutPayload) {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const auto& k = kKinds[i];
        SCOPED_TRACE(k.name);
        std::string name(k.name);
        bool empty_form = k.shape == Shape::Unit || k.shape == Shape::Optional;
        Expect without_c = empty_form ? ok(default_of(i)) : refused("missing field `c`");
        check_read("{\"t\":\"" + name + "\"}", without_c);
        check_read("{\"t\":{\"" + name + "\":null}}", without_c);
        Expect null_c = empty_form ? ok(default_of(i)) : refused();
        check_read(tag_first(name, "null"), null_c);
        check_read(content_first(name, "null"), null_c);
        check_read("[\"" + name + "\",null]", null_c);
        // The array form needs its second element even for a unit kind.
        check_read("[\"" + name + "\"]",
                   refused("invalid length 1, expected adjacently tagged enum Data"));
        if (k.shape == Shape::Unit) {
            std::string expected = "expected unit variant Data::" + name;
            for (auto content : {"0", "{}", "[]", "false", "\"\""}) {
                check_read(tag_first(name, content), refused(expected));
                check_read(content_first(name, content), refused(expected));
            }
        }
    }
}

TEST(DataEnvelope, FailureTable) {
    const std::string unknown = "unknown variant `close`, expected " + all_names_listed();
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"", "EOF while parsing a value"},
        {" \n\t\r ", "EOF while parsing a value"},
        {"null", "invalid type: null, expected adjacently tagged enum Data"},
        {"true", "invalid type: boolean `true`, expected adjacently tagged enum Data"},
        {"5", "invalid type: integer `5`, expected adjacently tagged enum Data"},
        {"-1.5", "invalid type: floating point `-1.5`, expected adjacently tagged enum Data"},
        {R"("Close")", "invalid type: string \"Close\", expected adjacently tagged enum Data"},
        {"x", "expected value"},
        {"}", "expected value"},
        {"{}", "missing field `t`"},
        {R"({"x":1,"y":[]})", "missing field `t`"},
        {R"({"T":"Close"})", "missing field `t`"},
        {R"({"c":null})", "missing field `t`"},
        {R"({"t":"Test","t":"Test"})", "duplicate field `t`"},
        {R"({"t":"Test","c":null,"t":"Test"})", "duplicate field `t`"},
        {R"({"c":null,"t":"Test","t":"Test"})", "duplicate field `t`"},
        {R"({"c":1,"c":2,"t":"Test"})", "duplicate field `c`"},
        {R"({"t":"Theme","c":"a","c":"b"})", "duplicate field `c`"},
        {R"({"c":"a","t":"Theme","c":"b"})", "duplicate field `c`"},
        {R"({"t":"ClickTime"})", "missing field `c`"},
        {R"({"t":"close"})", unknown},
        {R"({"c":null,"t":"close"})", unknown},
        {R"(["close",null])", unknown},
        {R"({"t":{"close":null}})", unknown},
        {"[]", "invalid length 0, expected adjacently tagged enum Data"},
        {R"(["Close"])", "invalid length 1, expected adjacently tagged enum Data"},
        {"[5,null]", "invalid type: integer `5`, expected variant identifier"},
        {R"([{"Close":null},null])", "invalid type: map, expected variant identifier"},
        {R"({"t":"Close","c":0})", "invalid type: integer `0`, expected unit variant Data::Close"},
        {R"({"t":"Login","c":[]})", "invalid type: sequence, expected struct variant Data::Login"},
        {R"({"t":"Test"}{"t":"Test"})", "trailing characters"},
        {"{\"t\":\"Test\"} x", "trailing characters"},
        {R"(["Close",null,1])", "trailing characters"},
        {R"(["Close",null,])", "trailing comma"},
        {R"(["Close",])", "trailing comma"},
        {R"({"t":"Test",})", "trailing comma"},
        {R"({"t":"RawMessage","c":[1,]})", "trailing comma"},
        {R"({t:"Test"})", "key must be a string"},
        {R"({"t":"Test",1:2})", "key must be a string"},
        {R"({"t":"Test" "x":1})", "expected `,` or `}`"},
        {R"(["Close" null])", "expected `,` or `]`"},
        {R"({"t" "Test"})", "expected `:`"},
        {R"({"t":"Test")", "EOF while parsing an object"},
        {R"(["Close",null)", "EOF while parsing a list"},
        {R"({"t":"Tes)", "EOF while parsing a string"},
        // The same faults with the content first.
        {"{\"c\":null,\"t\":\"Test\"} x", "trailing characters"},
        {R"({"c":[1,],"t":"RawMessage"})", "trailing comma"},
        {R"({"c":[1 2],"t":"RawMessage"})", "expected `,` or `]`"},
        {R"({"c":{"a" 1},"t":"Options"})", "expected `:`"},
        {R"({"c":{1:"a"},"t":"Options"})", "key must be a string"},
        {R"({"c":null,"t":"Test")", "EOF while parsing an object"},
        {R"({"c":[1,2)", "EOF while parsing a list"},
        {R"({"c":"ab)", "EOF while parsing a string"},
        {R"({"c":null,"t":5})", ""},
        // Other shapes of the tag.
        {R"({"t":5})", ""},
        {R"({"t":null})", ""},
        {R"({"t":["Close"]})", ""},
        {R"({"t":{}})", ""},
        {R"({"t":{"Close":0}})", ""},
        {R"({"t":{"Close":{}}})", ""},
        {R"({"t":{"Close":null,"Test":null}})", ""},
        // Other members must still be well-formed.
        {R"({"t":"Test","x":tru})", ""},
        {R"({"x":[1,],"t":"Test"})", "trailing comma"},
    };
    for (const auto& [text, phrase] : kCases)
        check_read(text, refused(phrase));
}

TEST(DataEnvelope, AcceptedForms) {
    const std::pair<std::string_view, Data> kCases[] = {
        {R"({"t":"SyncConfig"})", ipc::sync_config_query()},
        {R"(["SyncConfig",null])", ipc::sync_config_query()},
        {R"({"t":{"Close":null}})", data::Close{}},
        {R"({"x":1,"t":"Test","y":[1,2]})", data::Test{}},
        {R"({"a":{},"t":"Theme","b":[],"c":"d","e":null})", data::Theme{"d"}},
        {R"({"a":1,"c":"d","b":{"t":"x"},"t":"Theme","e":3})", data::Theme{"d"}},
        {R"({"t":{"Theme":null},"c":"d"})", data::Theme{"d"}},
        {R"({"c":"d","t":{"Theme":null}})", data::Theme{"d"}},
        {R"(["Theme","d"])", data::Theme{"d"}},
        // Names and keys compare after unescaping.
        {R"({"t":"T\u0065st"})", data::Test{}},
        {R"({"\u0074":"Theme","\u0063":"d"})", data::Theme{"d"}},
        {" \n{ \"t\" :\r\n \"Theme\" , \"c\" : \"d\" }\n\t", data::Theme{"d"}},
        {"[ \"Theme\" ,\n\"d\" ] ", data::Theme{"d"}},
        // A skipped member is not decoded, so a lone surrogate there is no fault.
        {R"({"t":"Test","x":"\ud800"})", data::Test{}},
    };
    for (const auto& [text, value] : kCases)
        check_read(text, ok(value));
}

TEST(DataEnvelope, FailurePositionIsLineAndByteColumn) {
    std::string_view text = "{\"t\":\"Test\"}\n x";
    json::Error error;
    EXPECT_FALSE(ipc::read_data_json(text, &error));
    EXPECT_EQ(json::describe(error, text), "trailing characters at line 2 column 1");
}

TEST(DataEnvelope, NestingLimitCountsTheMessage) {
    // The message's own object is the first of the 127 levels.
    const std::pair<std::string, bool> kCases[] = {
        {R"({"t":"Test","x":)" + nested_arrays(126) + "}", true},
        {R"({"t":"Test","x":)" + nested_arrays(127) + "}", false},
        {R"({"x":)" + nested_arrays(126) + R"(,"t":"Test"})", true},
        {R"({"x":)" + nested_arrays(127) + R"(,"t":"Test"})", false},
        {R"({"t":"ChatMessage","c":{"text":"a","x":)" + nested_arrays(125) + "}}", true},
        {R"({"t":"ChatMessage","c":{"text":"a","x":)" + nested_arrays(126) + "}}", false},
        {R"({"c":{"text":"a","x":)" + nested_arrays(125) + R"(},"t":"ChatMessage"})", true},
        {R"({"c":{"text":"a","x":)" + nested_arrays(126) + R"(},"t":"ChatMessage"})", false},
        {R"({"t":"SyncConfig","c":[{"x":)" + nested_arrays(124) + "},{}]}", true},
        {R"({"t":"SyncConfig","c":[{"x":)" + nested_arrays(125) + "},{}]}", false},
        {R"({"c":[{},{"x":)" + nested_arrays(124) + R"(}],"t":"SyncConfig"})", true},
        {R"({"c":[{},{"x":)" + nested_arrays(125) + R"(}],"t":"SyncConfig"})", false},
        {R"(["SyncConfig",[{"x":)" + nested_arrays(124) + "},{}]]", true},
        {R"(["SyncConfig",[{"x":)" + nested_arrays(125) + "},{}]]", false},
    };
    for (const auto& [text, accepted] : kCases) {
        SCOPED_TRACE(text.size());
        json::Error error;
        auto d = ipc::read_data_json(text, &error);
        EXPECT_EQ(d.has_value(), accepted);
        if (!accepted) {
            EXPECT_THAT(error.message, HasSubstr("recursion limit exceeded"));
        }
    }
}

// ---- Writing and round trips ---------------------------------------------------------

TEST(DataWriter, ByteExactForms) {
    std::set<std::size_t> kinds;
    for (const auto& c : write_cases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(c.value), c.text);
        kinds.insert(c.value.kind());
    }
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        EXPECT_EQ(kinds.count(i), 1u) << kKinds[i].name;
}

TEST(DataWriter, AppendsToWhatIsThere) {
    std::string out = "x";
    ipc::write_data_json(out, data::Close{});
    EXPECT_EQ(out, R"(x{"t":"Close"})");
}

// Written text reads back equal in the written order, with the content moved first, and in
// the array form; only the block of FileBlockFromCM stays behind.
TEST(DataRoundTrip, EveryCarriedKindOnAllForms) {
    for (const auto& c : write_cases()) {
        std::string text = write(c.value);
        SCOPED_TRACE(text);
        std::string name(c.value.kind_name());
        std::string head = "{\"t\":\"" + name + "\"";
        ASSERT_TRUE(text.starts_with(head));
        std::string rest = text.substr(head.size());
        std::string content = rest == "}" ? "null" : rest.substr(5, rest.size() - 6);

        Data expected = c.value;
        if (auto* block = std::get_if<data::FileBlockFromCM>(&expected.payload))
            block->data = SharedBytes();
        check_read(text, ok(expected));
        check_read(content_first(name, content), ok(expected));
        check_read("[\"" + name + "\"," + content + "]", ok(expected));
        if (auto* block = c.value.get<data::FileBlockFromCM>()) {
            EXPECT_EQ(block->data.view().size(), 1000u);
        }
    }
}

TEST(DataRoundTrip, StringsWithEveryAsciiCharacter) {
    std::string all;
    for (int ch = 0; ch < 0x80; ++ch)
        all.push_back(static_cast<char>(ch));
    all += "\xC3\xA9\xF0\x9F\x98\x80";
    for (const Data& d : {Data(data::Theme{all}), socks(Socks5Server{all, all, all}),
                          sync([&](Config&c, Config2&c2) {
                              c.id = all;
                              c.keys_confirmed = {{all, true}};
                              c2.options = {{all, all}};
                          })}) {
        std::string text = write(d);
        EXPECT_TRUE(json::is_valid_utf8(text));
        check_read(text, ok(d));
    }
}

// ---- Struct and tuple kinds ----------------------------------------------------------

constexpr std::string_view kLoginAll =
    R"({"id":1,"is_file_transfer":true,"is_view_camera":true,"is_terminal":true,)"
    R"("peer_id":"p","name":"n","avatar":"a","authorized":true,"port_forward":"f",)"
    R"("keyboard":true,"clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,)"
    R"("restart":true,"recording":true,"block_input":true,"privacy_mode":true,"from_switch":true})";

std::string without(std::string_view text, std::initializer_list<std::string_view> parts) {
    std::string s(text);
    for (auto part : parts) {
        auto at = s.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        if (at != std::string::npos) s.erase(at, part.size());
    }
    return s;
}

TEST(DataStructKinds, MembersFieldsAndFaults) {
    data::Login all_true{1,    true, true, true, "p",  "n",  "a",  true, "f", true,
                         true, true, true, true, true, true, true, true, true};
    data::FileReadDone done{1, 2, 3};
    check_paths({
        {"Login", std::string(kLoginAll), ok(all_true)},
        {"Login", without(kLoginAll, {R"(,"from_switch":true)"}),
         refused("missing field `from_switch`")},
        {"Login", without(kLoginAll, {R"("peer_id":"p",)", R"(,"from_switch":true)"}),
         refused("missing field `peer_id`")},
        // Any order, unknown members any number of times.
        {"FileReadDone", R"({"conn_id":3,"id":1,"file_num":2,"extra":[{}]})", ok(done)},
        {"FileReadDone", R"({"x":1,"id":1,"x":{"y":[]},"file_num":2,"conn_id":3,"x":null})",
         ok(done)},
        {"FileReadDone", R"({"\u0069d":1,"file_num":2,"conn_id":3})", ok(done)},
        {"ChatMessage", R"({"TEXT":"a","Text":"b"})", refused("missing field `text`")},
        {"ChatMessage", "{}", refused("missing field `text`")},
        {"SwitchPermission", "{}", refused("missing field `name`")},
        {"SwitchPermission", R"({"enabled":true,"name":"k"})",
         ok(data::SwitchPermission{"k", true})},
        {"ReadJobInitResult", "{}", refused("missing field `id`")},
        {"FileBlockFromCM", "{}", refused("missing field `id`")},
        {"FileReadDone", "{}", refused("missing field `id`")},
        {"FileReadError", "{}", refused("missing field `id`")},
        {"FileDigestFromCM", "{}", refused("missing field `id`")},
        {"AllFilesResult", "{}", refused("missing field `id`")},
        {"FileReadDone", R"({"id":1,"file_num":2})", refused("missing field `conn_id`")},
        // A repeat fails before its value is looked at.
        {"FileReadDone", R"({"id":1,"id":1,"file_num":2,"conn_id":3})",
         refused("duplicate field `id`")},
        {"FileReadDone", R"({"id":1,"file_num":2,"conn_id":3,"id":"x"})",
         refused("duplicate field `id`")},
        // Member faults come in document order, before missing fields.
        {"FileReadDone", R"({"file_num":"x"})",
         refused("invalid type: string \"x\", expected i32")},
        {"FileReadDone", R"({"file_num":1.5,"id":1,"id":2})",
         refused("invalid type: floating point")},
        {"FileReadDone", "[1,2,3]",
         refused("invalid type: sequence, expected struct variant Data::FileReadDone")},
        {"FileReadDone", "null",
         refused("invalid type: null, expected struct variant Data::FileReadDone")},
        {"ChatMessage", R"("a")", refused("expected struct variant Data::ChatMessage")},
        {"ChatMessage", R"({"text":null})", refused("invalid type: null")},
        {"ChatMessage", R"({"text":5})", refused()},
        {"ChatMessage", R"({"text":"a","x":tru})", refused()},
    });
}

TEST(DataStructKinds, FieldValueRanges) {
    auto done = [](std::string_view id) {
        return R"({"id":)" + std::string(id) + R"(,"file_num":0,"conn_id":0})";
    };
    auto digest = [](std::string_view v) {
        return R"({"id":0,"file_num":0,"last_modified":)" + std::string(v) + R"(,"file_size":)" +
               std::string(v) + R"(,"is_resume":false,"conn_id":0})";
    };
    auto flag = [](std::string_view v) {
        return R"({"name":"k","enabled":)" + std::string(v) + "}";
    };
    check_paths({
        {"FileReadDone", done("2147483647"), ok(data::FileReadDone{kI32Max, 0, 0})},
        {"FileReadDone", done("-2147483648"), ok(data::FileReadDone{kI32Min, 0, 0})},
        {"FileReadDone", done("2147483648"), refused("invalid value: integer `2147483648`")},
        {"FileReadDone", done("-2147483649"), refused("invalid value")},
        {"FileReadDone", done("1.0"), refused("invalid type: floating point `1.0`")},
        {"FileReadDone", done("1e0"), refused("invalid type: floating point")},
        {"FileReadDone", done("-0"), refused("invalid type: floating point `-0.0`")},
        {"FileReadDone", done("\"1\""), refused("invalid type: string")},
        {"FileReadDone", done("01"), refused()},
        {"FileDigestFromCM", digest("18446744073709551615"),
         ok(data::FileDigestFromCM{0, 0, kU64Max, kU64Max, false, 0})},
        {"FileDigestFromCM", digest("-1"), refused("invalid value: integer `-1`, expected u64")},
        {"FileDigestFromCM", digest("1.5"), refused("invalid type: floating point `1.5`")},
        {"FileDigestFromCM", digest("18446744073709551616"), refused()},
        {"FileDigestFromCM",
         R"({"id":0,"file_num":0,"last_modified":0,"file_size":0,"is_resume":1,"conn_id":0})",
         refused("invalid type: integer `1`, expected a boolean")},
        {"SwitchPermission", flag("false"), ok(data::SwitchPermission{"k", false})},
        {"SwitchPermission", flag("0"), refused("invalid type")},
        {"SwitchPermission", flag("1"), refused("invalid type")},
        {"SwitchPermission", flag("\"true\""), refused("invalid type")},
        {"SwitchPermission", flag("null"), refused("invalid type")},
    });
}

// The block travels outside the JSON: a "data" member is an unknown one.
TEST(DataStructKinds, FileBlockDataIsNotAField) {
    data::FileBlockFromCM block{
        .id = 1, .file_num = 2, .data = {}, .compressed = true, .conn_id = 3};
    check_paths({
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2],"compressed":true,"conn_id":3})",
         ok(block)},
        {"FileBlockFromCM",
         R"({"data":"x","id":1,"file_num":2,"data":{"a":[]},"compressed":true,"conn_id":3})",
         ok(block)},
        {"FileBlockFromCM", R"({"id":1,"file_num":2,"data":[1,2],"conn_id":3})",
         refused("missing field `compressed`")},
    });
}

TEST(DataStructKinds, ResultMember) {
    auto job = [](std::string_view result) {
        return R"({"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":)" +
               std::string(result) + "}";
    };
    auto files = [](std::string_view result) {
        return R"({"id":1,"conn_id":2,"path":"p","result":)" + std::string(result) + "}";
    };
    check_paths({
        {"ReadJobInitResult", job(R"({"Ok":[]})"),
         ok(data::ReadJobInitResult{1, 2, false, 3, Bytes{}})},
        {"ReadJobInitResult", job(R"({"Ok":[0,255]})"),
         ok(data::ReadJobInitResult{1, 2, false, 3, Bytes{0, 255}})},
        {"ReadJobInitResult", job(R"({"Err":"no"})"),
         ok(data::ReadJobInitResult{1, 2, false, 3, std::string("no")})},
        {"AllFilesResult", files(R"({"Err":""})"),
         ok(data::AllFilesResult{1, 2, "p", std::string()})},
        {"AllFilesResult", files(R"({"Ok":[256]})"), refused()},
        {"AllFilesResult", files(R"({"Ok":[-1]})"), refused()},
        {"AllFilesResult", files(R"({"Ok":"abc"})"), refused()},
        {"AllFilesResult", files(R"({"Err":5})"), refused()},
        {"AllFilesResult", files("{}"), refused()},
        {"AllFilesResult", files(R"({"Ok":[],"Err":"x"})"), refused()},
        {"AllFilesResult", files(R"({"Ok":[],"Ok":[]})"), refused()},
        {"AllFilesResult", files(R"("Ok")"), refused()},
        {"AllFilesResult", files(R"("Err")"), refused()},
        {"AllFilesResult", files(R"("Maybe")"),
         refused("unknown variant `Maybe`, expected `Ok` or `Err`")},
        {"AllFilesResult", files(R"({"Maybe":[]})"),
         refused("unknown variant `Maybe`, expected `Ok` or `Err`")},
        {"AllFilesResult", files(R"({"ok":[]})"), refused("unknown variant `ok`")},
        {"AllFilesResult", files("null"), refused()},
        {"AllFilesResult", files("[]"), refused()},
        {"AllFilesResult", files("5"), refused()},
    });
}

TEST(DataTupleKinds, SwitchSidesUuid) {
    constexpr std::string_view kShort =
        "expected tuple variant Data::SwitchSidesUuid with 3 elements";
    check_paths({
        {"SwitchSidesUuid", R"(["a","b",null])", ok(data::SwitchSidesUuid{"a", "b", std::nullopt})},
        {"SwitchSidesUuid", R"(["a","b",false])", ok(data::SwitchSidesUuid{"a", "b", false})},
        {"SwitchSidesUuid", R"([ "a" , "b" , true ])", ok(data::SwitchSidesUuid{"a", "b", true})},
        {"SwitchSidesUuid", "[]", refused("invalid length 0, " + std::string(kShort))},
        {"SwitchSidesUuid", R"(["a"])", refused("invalid length 1, " + std::string(kShort))},
        {"SwitchSidesUuid", R"(["a","b"])", refused("invalid length 2, " + std::string(kShort))},
        {"SwitchSidesUuid", R"(["a","b",false,1])", refused("trailing characters"),
         refused("invalid length 4, expected 3 elements in sequence")},
        {"SwitchSidesUuid", R"(["a","b",null,])", refused("trailing comma")},
        {"SwitchSidesUuid", "{}",
         refused("invalid type: map, expected tuple variant Data::SwitchSidesUuid")},
        {"SwitchSidesUuid", "null", refused("expected tuple variant Data::SwitchSidesUuid")},
        {"SwitchSidesUuid", R"(["a","b",1])", refused()},
        {"SwitchSidesUuid", R"([1,"b",null])", refused()},
    });
}

// ---- Newtype kinds -------------------------------------------------------------------

TEST(DataNewtypeKinds, ValuesAndFaults) {
    auto list = [](std::vector<Bytes> l) { return ok(trusted(std::move(l))); };
    check_paths({
        {"RawMessage", "[]", ok(data::RawMessage{Bytes{}})},
        {"RawMessage", R"("abc")", refused()},
        {"RawMessage", "[1,256]", refused()},
        {"RawMessage", "null", refused()},
        // Shared buffers also read from a string, taking its bytes.
        {"RemoveTrustedDevices", R"(["abc",[1,2]])", list({{'a', 'b', 'c'}, {1, 2}})},
        {"RemoveTrustedDevices", "[]", list({})},
        {"RemoveTrustedDevices", R"(["a\u0000","\ud83d\ude00"])",
         list({{'a', 0}, {0xF0, 0x9F, 0x98, 0x80}})},
        // A lone surrogate is kept as its 3-byte form, but no tree can hold it.
        {"RemoveTrustedDevices", R"(["\ud800"])", list({{0xED, 0xA0, 0x80}}), refused()},
        {"RemoveTrustedDevices", R"(["x\udc00y"])", list({{'x', 0xED, 0xB0, 0x80, 'y'}}),
         refused()},
        {"RemoveTrustedDevices", R"([[256]])", refused()},
        {"RemoveTrustedDevices", "[5]", refused()},
        {"RemoveTrustedDevices", "[null]", refused()},
        {"RemoveTrustedDevices", R"("abc")", refused()},
        {"Options", "{}", ok(data::Options{StringMap{}})},
        {"Options", R"({"a":"1","b":"x","a":"2"})",
         ok(data::Options{StringMap{{"a", "2"}, {"b", "x"}}})},
        {"Options", R"({"a":1})", refused("invalid type: integer `1`, expected a string")},
        {"Options", R"({"a":null})", refused()},
        {"Options", "[]", refused()},
        {"NatType", "-2147483648", ok(data::NatType{kI32Min})},
        {"NatType", "2147483648", refused("invalid value")},
        {"NatType", "1.0", refused()},
        {"UserSid", "4294967295", ok(data::UserSid{4294967295u})},
        {"UserSid", "4294967296", refused()},
        {"UserSid", "-1", refused("invalid value: integer `-1`, expected u32")},
        {"OnlineStatus", "[5,true]",
         ok(data::OnlineStatus{std::pair<std::int64_t, bool>{5, true}})},
        {"OnlineStatus", "[5,true,1]", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"OnlineStatus", "[5]", refused("invalid length 1, expected a tuple of size 2")},
        {"OnlineStatus", R"([5,"true"])", refused()},
        {"ClickTime", "-9223372036854775808", ok(data::ClickTime{kI64Min})},
        {"ClickTime", "9223372036854775808", refused()},
        {"ClickTime", "null", refused()},
        {"ClickTime", "5.0", refused("invalid type: floating point `5.0`")},
        {"Config", R"(["name",null])", ok(data::Config{"name", std::nullopt})},
        {"Config", R"(["name"])", refused("invalid length 1")},
        {"Config", R"([null,null])", refused()},
        {"Config", R"(["a","b","c"])", refused()},
        {"ConfirmedKey", "[[1],[2]]", ok(data::ConfirmedKey{std::pair{Bytes{1}, Bytes{2}}})},
        {"ConfirmedKey", "[[1]]", refused()},
        {"ConfirmedKey", R"([[1],"x"])", refused()},
        {"ClipboardFileEnabled", "1", refused()},
        {"ClipboardFileEnabled", R"("true")", refused()},
        {"VideoConnCount", "18446744073709551615", ok(data::VideoConnCount{kU64Max})},
        {"VideoConnCount", "-1", refused()},
        {"ControllingSessionCount", "null", refused()},
        {"ControllingSessionCount", "1.5", refused()},
        {"ControlPermissionsRemoteModify", "false",
         ok(data::ControlPermissionsRemoteModify{false})},
        {"ControlPermissionsRemoteModify", "0", refused()},
        {"InstallOption", R"(["a"])", refused()},
        {"InstallOption", R"(["a",null])", refused()},
        {"FileTransferLog", R"(["a","b","c"])", refused()},
        {"Theme", "5", refused("invalid type: integer `5`, expected a string")},
        {"Theme", "null", refused()},
        {"SystemInfo", "5", refused()},
        {"HwCodecConfig", R"("\ud800")", refused()},
    });
}

// ---- Proxy record --------------------------------------------------------------------

TEST(DataProxyRecord, SocksOnBothPaths) {
    const Socks5Server empty;
    check_paths({
        {"Socks", "{}", ok(socks(empty))},
        {"Socks", "[]", ok(socks(empty))},
        {"Socks", R"({"proxy":"p:1","PROXY":"x","extra":[[1],{"a":{}}]})",
         ok(socks(Socks5Server{"p:1", "", ""}))},
        {"Socks", R"({"password":"w","username":"u","proxy":"p"})",
         ok(socks(Socks5Server{"p", "u", "w"}))},
        // Scalars of another type leave the field empty on both paths...
        {"Socks", R"({"proxy":5,"username":null,"password":true})", ok(socks(empty))},
        {"Socks", R"({"username":5})", ok(socks(empty))},
        {"Socks", R"(["a",5,"c"])", ok(socks(Socks5Server{"a", "", "c"}))},
        // ...an array or object only on the buffered path.
        {"Socks", R"({"proxy":5,"username":null,"password":{"a":1}})", refused(), ok(socks(empty))},
        {"Socks", R"({"username":[5],"proxy":"p"})", refused(),
         ok(socks(Socks5Server{"p", "", ""}))},
        {"Socks", R"(["a",[5],"c"])", refused(), ok(socks(Socks5Server{"a", "", "c"}))},
        {"Socks", R"(["p"])", ok(socks(Socks5Server{"p", "", ""}))},
        {"Socks", R"(["p","u"])", ok(socks(Socks5Server{"p", "u", ""}))},
        {"Socks", R"(["p","u","w"])", ok(socks(Socks5Server{"p", "u", "w"}))},
        {"Socks", R"(["a","b","c","d"])", refused("trailing characters"),
         refused("invalid length 4, expected 3 elements in sequence")},
        {"Socks", R"({"proxy":"a","proxy":"b"})", refused("duplicate field `proxy`")},
        {"Socks", R"({"proxy":5,"proxy":"b"})", refused("duplicate field `proxy`")},
        {"Socks", R"("p")", refused("invalid type: string \"p\", expected struct Socks5Server")},
        {"Socks", "5", refused("expected struct Socks5Server")},
        {"Socks", "true", refused("expected struct Socks5Server")},
        {"Socks", R"({"proxy":tru})", refused()},
    });
}

TEST(DataProxyRecord, SocksWsPair) {
    check_paths({
        {"SocksWs", "null", ok(data::SocksWs{})},
        {"SocksWs", R"([null,"Y"])", ok(socks_ws(std::nullopt, "Y"))},
        {"SocksWs", R"([{"proxy":"p","username":7},"N"])",
         ok(socks_ws(Socks5Server{"p", "", ""}, "N"))},
        {"SocksWs", R"([["p","u","w"],""])", ok(socks_ws(Socks5Server{"p", "u", "w"}, ""))},
        {"SocksWs", "[]", refused("invalid length 0, expected a tuple of size 2")},
        {"SocksWs", "[null]", refused("invalid length 1, expected a tuple of size 2")},
        {"SocksWs", R"([null,"Y",1])", refused()},
        {"SocksWs", "[null,5]", refused()},
        {"SocksWs", R"(["a","b"])", refused("expected struct Socks5Server")},
        {"SocksWs", R"({"proxy":"p"})", refused("invalid type: map, expected a tuple of size 2")},
        {"SocksWs", R"("x")", refused()},
    });
}

// ---- SyncConfig ----------------------------------------------------------------------

TEST(DataSyncConfig, RecordForms) {
    check_paths({
        {"SyncConfig", "null", ok(ipc::sync_config_query())},
        // An empty record, in either form, is the all-default one.
        {"SyncConfig", "[{},{}]", ok(sync())},
        {"SyncConfig", "[[],[]]", ok(sync())},
        {"SyncConfig", "[{},[]]", ok(sync())},
        {"SyncConfig",
         R"([["i","e","p","s",[[1],[2]],true,{"a":true}],)"
         R"(["r",1,2,"pin","td",{"proxy":"p"},{"k":"v"}]])",
         ok(sync([](Config& c, Config2& c2) {
             c = {"i", "e", "p", "s", {{1}, {2}}, true, {{"a", true}}};
             c2 = {"r", 1, 2, "pin", "td", Socks5Server{"p", "", ""}, {{"k", "v"}}};
         }))},
        {"SyncConfig", R"([["i"],["r",5]])", ok(sync([](Config& c, Config2& c2) {
             c.id = "i";
             c2.rendezvous_server = "r";
             c2.nat_type = 5;
         }))},
        {"SyncConfig", R"([{},["r",0,0,"","",null,{}]])",
         ok(sync([](Config&, Config2& c2) { c2.rendezvous_server = "r"; }))},
        {"SyncConfig", R"([{"key_pair":[[1],[]]},{}])", ok(sync([](Config& c, Config2&) {
             c.key_pair = {{1}, {}};
         }))},
        {"SyncConfig", R"([{"ID":"x","salt":"s"},{"Socks":5}])",
         ok(sync([](Config& c, Config2&) { c.salt = "s"; }))},
        // Shapes that reject the payload.
        {"SyncConfig", "{}", refused("invalid type: map, expected a tuple of size 2")},
        {"SyncConfig", "5", refused("expected a tuple of size 2")},
        {"SyncConfig", "nul", refused()},
        {"SyncConfig", "[]", refused("invalid length 0, expected a tuple of size 2")},
        {"SyncConfig", "[{}]", refused("invalid length 1, expected a tuple of size 2")},
        {"SyncConfig", "[{},{},{}]", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"SyncConfig", R"(["x",{}])",
         refused("invalid type: string \"x\", expected struct Config")},
        {"SyncConfig", "[{},5]", refused("invalid type: integer `5`, expected struct Config2")},
        {"SyncConfig", R"([{},null])", refused("expected struct Config2")},
        {"SyncConfig", R"([["i","e","p","s",[[],[]],false,{},"extra"],{}])",
         refused("trailing characters"),
         refused("invalid length 8, expected 7 elements in sequence")},
        {"SyncConfig", R"([{"id":"a","id":"a"},{}])", refused("duplicate field `id`")},
        {"SyncConfig", R"([{"id":null,"id":"x"},{}])", refused("duplicate field `id`")},
        {"SyncConfig", R"([{},{"serial":1,"socks":null,"serial":1}])",
         refused("duplicate field `serial`")},
    });
}

// A field that does not read keeps its default and the record goes on, except that on the
// direct path an array or object in the wrong place is still in the way.
TEST(DataSyncConfig, LenientFields) {
    auto nat_after = [](std::string_view value) {
        return R"([{},{"nat_type":)" + std::string(value) + R"(,"serial":7}])";
    };
    Data serial7 = sync([](Config&, Config2& c2) { c2.serial = 7; });
    Data salt_s = sync([](Config& c, Config2&) { c.salt = "s"; });
    check_paths({
        {"SyncConfig", nat_after(R"("5")"), ok(serial7)},
        {"SyncConfig", nat_after("1.5"), ok(serial7)},
        {"SyncConfig", nat_after("2147483648"), ok(serial7)},
        {"SyncConfig", nat_after("null"), ok(serial7)},
        {"SyncConfig", nat_after("-0"), ok(serial7)},
        {"SyncConfig", nat_after("[1]"), refused(), ok(serial7)},
        {"SyncConfig", R"([{"key_confirmed":"true","salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"id":5,"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"id":["x"],"salt":"s"},{}])", refused(), ok(salt_s)},
        {"SyncConfig", R"([{"id":{"a":1},"salt":"s"},{}])", refused(), ok(salt_s)},
        // A faulty map or key pair is dropped whole.
        {"SyncConfig", R"([{"keys_confirmed":{"a":true,"b":1},"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"keys_confirmed":"x","salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"key_pair":[[1,2,3]],"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"key_pair":[[1],"x"],"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"key_pair":[[1],[256]],"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{"key_pair":null,"salt":"s"},{}])", ok(salt_s)},
        {"SyncConfig", R"([{},{"options":{"a":"1","b":2},"serial":7}])", ok(serial7)},
        {"SyncConfig", R"([{},{"options":null,"serial":7}])", ok(serial7)},
        {"SyncConfig", R"([{},{"options":{"a":"1","a":"2"}}])", ok(sync([](Config&, Config2& c2) {
             c2.options = {{"a", "2"}};
         }))},
        {"SyncConfig", R"([[5,"e"],{}])", ok(sync([](Config& c, Config2&) { c.enc_id = "e"; }))},
        {"SyncConfig", R"([{},{"socks":{"proxy":5,"username":"u"},"serial":7}])",
         ok(sync([](Config&, Config2& c2) {
             c2.socks = Socks5Server{"", "u", ""};
             c2.serial = 7;
         }))},
    });
}

// The proxy record of Config2 is not lenient, and malformed JSON is never dropped.
TEST(DataSyncConfig, FaultsThatRejectThePayload) {
    check_paths({
        {"SyncConfig", R"([{},{"socks":null}])", ok(sync())},
        {"SyncConfig", R"([{},{"socks":"p"}])", refused("expected struct Socks5Server")},
        {"SyncConfig", R"([{},{"socks":5}])", refused("expected struct Socks5Server")},
        {"SyncConfig", R"([{},{"socks":true}])", refused("expected struct Socks5Server")},
        {"SyncConfig", R"([{},{"socks":["a","b","c","d"]}])", refused()},
        {"SyncConfig", R"([{},{"socks":{"proxy":"a","proxy":"b"}}])",
         refused("duplicate field `proxy`")},
        {"SyncConfig", R"([{},["r",0,0,"","","p",{}]])", refused("expected struct Socks5Server")},
        {"SyncConfig", R"([{},{"nat_type":tru}])", refused()},
        {"SyncConfig", R"([{},{"nat_type":01}])", refused()},
        {"SyncConfig", R"([{},{"nat_type":1e400}])", refused()},
        {"SyncConfig", R"([{"key_confirmed":nul},{}])", refused()},
        {"SyncConfig", R"([{"id":"\x"},{}])", refused()},
        {"SyncConfig", R"([{"id":"\ud800"},{}])", refused()},
        {"SyncConfig", R"([{"keys_confirmed":{"a":tru}},{}])", refused()},
        {"SyncConfig", R"([{"key_pair":[[1,],[]]},{}])", refused()},
    });
}

// ---- Frames --------------------------------------------------------------------------

TEST(DataFrame, OnlyUtf8JsonOfOneMessage) {
    auto frame = [](std::string_view text) {
        return ipc::read_data_frame(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    auto close = frame(R"({"t":"Close"})");
    ASSERT_TRUE(close);
    EXPECT_TRUE(*close == Data(data::Close{}));
    auto theme = frame("{\"t\":\"Theme\",\"c\":\"caf\xC3\xA9\"}");
    ASSERT_TRUE(theme);
    EXPECT_TRUE(*theme == Data(data::Theme{"caf\xC3\xA9"}));
    auto long_theme =
        frame("{\"t\":\"Theme\",\"c\":\"\\t0123456789abcdef\xC3\xA9\xF0\x9F\x98\x80\"}");
    ASSERT_TRUE(long_theme);
    EXPECT_TRUE(*long_theme == Data(data::Theme{"\t0123456789abcdef\xC3\xA9\xF0\x9F\x98\x80"}));
    auto escaped = frame(R"({"t":"RemoveTrustedDevices","c":["\ud800"]})");
    ASSERT_TRUE(escaped);
    EXPECT_TRUE(*escaped == trusted({{0xED, 0xA0, 0x80}}));

    const std::string_view kRefused[] = {
        "",
        "{\"t\":\"Theme\",\"c\":\"caf\xC3\"}",
        "{\"t\":\"Theme\",\"c\":\"\xC3\x28\"}",
        "{\"t\":\"Test\",\"\xFF\":1}",
        "{\"t\":\"RemoveTrustedDevices\",\"c\":[\"\xED\xA0\x80\"]}",
        "{\"t\":\"Test\"}\xC0\x80",
        R"({"t":"Test"}{"t":"Test"})",
        // In a skipped member, a held content, after an escape, past the first 16 bytes.
        "{\"t\":\"Close\",\"x\":\"\xFF\"}",
        "{\"c\":\"caf\xC3\",\"t\":\"Theme\"}",
        "{\"t\":\"Theme\",\"c\":\"\\n\xE2\x82\"}",
        "{\"t\":\"Theme\",\"c\":\"0123456789abcdef\xC3\xA9\xED\xBF\xBF\"}",
    };
    for (auto text : kRefused) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(frame(text));
    }
}

}  // namespace
