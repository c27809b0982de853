// File-service requests inside Data::FS, through the public reader and writer of Data.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "support/ipc_data.hpp"

namespace {

using namespace data_test;
namespace fs = libhalvoran::ipc::fs;
using ipc::Bytes;
using ipc::SharedBytes;

constexpr std::string_view kNames[] = {
    "ReadEmptyDirs", "ReadDir",    "RemoveDir", "RemoveFile", "CreateDir",          "NewWrite",
    "CancelWrite",   "WriteBlock", "WriteDone", "WriteError", "WriteOffset",        "CheckDigest",
    "SendConfirm",   "Rename",     "ReadFile",  "CancelRead", "SendConfirmForRead", "ReadAllFiles",
};
static_assert(std::size(kNames) == std::variant_size_v<ipc::FsRequest>);

std::string unknown_variant(std::string_view name) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(kNames[i]) + "`";
    }
    return out;
}

Data fs_data(ipc::FsRequest request) {
    return data::FS{ipc::FS{std::move(request)}};
}

SharedBytes shared(Bytes b) {
    return SharedBytes(std::move(b));
}

// ---- Reading helpers -----------------------------------------------------------------

// A request inside Data::FS, held against what is read by == alone.
Expect ok(ipc::FsRequest r) {
    return data_test::ok(fs_data(std::move(r)), Compare::Value);
}

// A whole FS value under the Data envelope: with the tag first every level is read
// directly (also in the array form of Data); with the content first the whole FS value,
// its tag included, is read from the buffered tree.
struct ValueCase {
    std::string value;
    Expect direct;
    Expect buffered;

    ValueCase(std::string v, Expect both) : value(std::move(v)), direct(both), buffered(both) {}
    ValueCase(std::string v, Expect d, Expect b)
        : value(std::move(v)), direct(std::move(d)), buffered(std::move(b)) {}
};

void check_values(const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) {
        check_read(tag_first("FS", c.value), c.direct);
        check_read(array_form("FS", c.value), c.direct);
        check_read(content_first("FS", c.value), c.buffered);
    }
}

// The content of one request. Direct: every level has its tag first. Buffered: the FS
// object has its content first, or the Data object has, or both.
struct ContentCase {
    std::string_view variant;
    std::string content;
    Expect direct;
    Expect buffered;

    ContentCase(std::string_view v, std::string c, Expect both)
        : variant(v), content(std::move(c)), direct(both), buffered(both) {}
    ContentCase(std::string_view v, std::string c, Expect d, Expect b)
        : variant(v), content(std::move(c)), direct(std::move(d)), buffered(std::move(b)) {}
};

void check_contents(const std::vector<ContentCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.content);
        std::string t_first = tag_first(c.variant, c.content);
        std::string c_first = content_first(c.variant, c.content);
        check_read(tag_first("FS", t_first), c.direct);
        check_read(tag_first("FS", c_first), c.buffered);
        check_read(content_first("FS", t_first), c.buffered);
        check_read(content_first("FS", c_first), c.buffered);
    }
}

// ---- Values --------------------------------------------------------------------------

std::vector<WriteCase> write_cases() {
    return {
        {fs_data(fs::ReadEmptyDirs{"/home/a", true}),
         R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/home/a","include_hidden":true}}})"},
        {fs_data(fs::ReadDir{"C:\\x \"y\"\n\xC3\xA9", false}),
         "{\"t\":\"FS\",\"c\":{\"t\":\"ReadDir\",\"c\":{\"dir\":\"C:\\\\x \\\"y\\\"\\n\xC3\xA9\","
         "\"include_hidden\":false}}}"},
        {fs_data(fs::RemoveDir{"/d", -1, true}),
         R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/d","id":-1,"recursive":true}}})"},
        {fs_data(fs::RemoveFile{"/d/f", kI32Max, kI32Min}),
         R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"/d/f","id":2147483647,)"
         R"("file_num":-2147483648}}})"},
        {fs_data(fs::CreateDir{"", 0}),
         R"({"t":"FS","c":{"t":"CreateDir","c":{"path":"","id":0}}})"},
        {fs_data(fs::NewWrite{"/tmp", 3, 0, {{"service", 12}, {"ipc", 0}}, false, 12, -1}),
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/tmp","id":3,"file_num":0,)"
         R"("files":[["service",12],["ipc",0]],"overwrite_detection":false,"total_size":12,)"
         R"("conn_id":-1}}})"},
        {fs_data(fs::NewWrite{"d/a", 1, 0, {{"x", 10}, {"y", 0}}, false, 10, 3}),
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"d/a","id":1,"file_num":0,)"
         R"("files":[["x",10],["y",0]],"overwrite_detection":false,"total_size":10,)"
         R"("conn_id":3}}})"},
        {fs_data(fs::NewWrite{"p", 1, 2, {}, true, kU64Max, 4}),
         R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":[],)"
         R"("overwrite_detection":true,"total_size":18446744073709551615,"conn_id":4}}})"},
        {fs_data(fs::CancelWrite{7}), R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":7}}})"},
        {fs_data(fs::WriteBlock{1, 2, shared({0, 17, 255}), true}),
         R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[0,17,255],)"
         R"("compressed":true}}})"},
        {fs_data(fs::WriteBlock{1, 2, SharedBytes(), false}),
         R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[],)"
         R"("compressed":false}}})"},
        {fs_data(fs::WriteDone{1, 2}),
         R"({"t":"FS","c":{"t":"WriteDone","c":{"id":1,"file_num":2}}})"},
        {fs_data(fs::WriteError{1, 2, "disk full\t\x01"}),
         R"({"t":"FS","c":{"t":"WriteError","c":{"id":1,"file_num":2,)"
         R"("err":"disk full\t\u0001"}}})"},
        {fs_data(fs::WriteOffset{1, 2, kU32Max}),
         R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,)"
         R"("offset_blk":4294967295}}})"},
        {fs_data(fs::CheckDigest{1, 2, kU64Max, 0, true, false}),
         R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,)"
         R"("file_size":18446744073709551615,"last_modified":0,"is_upload":true,)"
         R"("is_resume":false}}})"},
        {fs_data(fs::SendConfirm{{8, 1}}), R"({"t":"FS","c":{"t":"SendConfirm","c":[8,1]}})"},
        {fs_data(fs::SendConfirm{}), R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})"},
        {fs_data(fs::Rename{5, "/a/b", "c"}),
         R"({"t":"FS","c":{"t":"Rename","c":{"id":5,"path":"/a/b","new_name":"c"}}})"},
        {fs_data(fs::ReadFile{"/f", 1, 2, true, -3, false}),
         R"({"t":"FS","c":{"t":"ReadFile","c":{"path":"/f","id":1,"file_num":2,)"
         R"("include_hidden":true,"conn_id":-3,"overwrite_detection":false}}})"},
        {fs_data(fs::CancelRead{1, 2}),
         R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":2}}})"},
        {fs_data(fs::SendConfirmForRead{1, 2, true, 0, 3}),
         R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,)"
         R"("offset_blk":0,"conn_id":3}}})"},
        {fs_data(fs::ReadAllFiles{"/r", 1, false, 2}),
         R"({"t":"FS","c":{"t":"ReadAllFiles","c":{"path":"/r","id":1,"include_hidden":false,)"
         R"("conn_id":2}}})"},
    };
}

// ---- Writing and round trips ---------------------------------------------------------

TEST(FsWriter, ByteExactForms) {
    std::set<std::size_t> variants;
    for (const auto& c : write_cases()) {
        EXPECT_EQ(write(c.value), c.text);
        const auto* payload = c.value.get<data::FS>();
        ASSERT_NE(payload, nullptr);
        variants.insert(payload->value.value.index());
    }
    EXPECT_EQ(variants.size(), std::size(kNames));
}

// Written text reads back equal with every level's tag first, with the FS content moved
// before its tag, and with the whole FS value moved before the Data tag.
TEST(FsRoundTrip, EveryVariantOnAllPaths) {
    for (const auto& c : write_cases()) {
        std::string text = write(c.value);
        SCOPED_TRACE(text);
        const std::string outer = R"({"t":"FS","c":)";
        ASSERT_TRUE(text.starts_with(outer));
        std::string value = text.substr(outer.size(), text.size() - outer.size() - 1);
        std::string name(kNames[c.value.get<data::FS>()->value.value.index()]);
        const std::string inner = R"({"t":")" + name + R"(","c":)";
        ASSERT_TRUE(value.starts_with(inner));
        std::string content = value.substr(inner.size(), value.size() - inner.size() - 1);

        const std::string forms[] = {
            text,
            content_first("FS", value),
            array_form("FS", value),
            tag_first("FS", content_first(name, content)),
            content_first("FS", content_first(name, content)),
            tag_first("FS", array_form(name, content)),
        };
        for (const auto& form : forms) {
            SCOPED_TRACE(form);
            auto d = ipc::read_data_json(form);
            ASSERT_TRUE(d);
            EXPECT_TRUE(*d == c.value);
            EXPECT_EQ(write(*d), text);
        }
    }
}

// ---- The FS value: forms of the tag, its members and its shape -----------------------

TEST(FsReader, ValueForms) {
    const std::string done = R"({"id":1,"file_num":2})";
    check_values({
        // Object and array forms, in either member order.
        {R"({"t":"CancelWrite","c":{"id":5}})", ok(fs::CancelWrite{5})},
        {R"({"c":{"id":5},"t":"CancelWrite"})", ok(fs::CancelWrite{5})},
        {R"(["CancelRead",{"conn_id":2,"id":1}])", ok(fs::CancelRead{1, 2})},
        {" { \"t\" :\n\"CancelWrite\" , \"c\" : { \"id\" : 5 } } ", ok(fs::CancelWrite{5})},
        // Other members are skipped wherever they stand.
        {R"({"t":"WriteDone","c":{"id":1,"file_num":2,"extra":true},"x":0})",
         ok(fs::WriteDone{1, 2})},
        {R"({"a":[1,{}],"c":)" + done + R"(,"b":{"t":"x"},"t":"WriteDone","a":null})",
         ok(fs::WriteDone{1, 2})},
        // The tag as an object with one null member; names compare after unescaping.
        {R"({"t":{"CancelWrite":null},"c":{"id":5}})", ok(fs::CancelWrite{5})},
        {R"({"c":{"id":5},"t":{"CancelWrite":null}})", ok(fs::CancelWrite{5})},
        {R"({"t":"Read\u0044ir","c":{"dir":"/","include_hidden":false}})",
         ok(fs::ReadDir{"/", false})},
        {R"({"t":{"Read\u0044ir":null},"c":{"dir":"/","include_hidden":false}})",
         ok(fs::ReadDir{"/", false})},
        // Tag forms that only the buffered tree accepts.
        {R"({"t":{"CancelWrite":{}},"c":{"id":5}})", refused("invalid type: map, expected unit"),
         ok(fs::CancelWrite{5})},
        {R"([6,{"id":5}])", refused("invalid type: integer `6`, expected variant identifier"),
         ok(fs::CancelWrite{5})},
        {R"([0,{"dir":"d","include_hidden":true}])",
         refused("invalid type: integer `0`, expected variant identifier"),
         ok(fs::ReadEmptyDirs{"d", true})},
        {R"([17,{"path":"p","id":1,"include_hidden":true,"conn_id":2}])",
         refused("invalid type: integer `17`, expected variant identifier"),
         ok(fs::ReadAllFiles{"p", 1, true, 2})},
        {R"([18,{"id":5}])", refused("invalid type: integer `18`, expected variant identifier"),
         refused("invalid value: integer `18`, expected variant index 0 <= i < 18")},
        {R"([-1,{"id":5}])", refused("expected variant identifier")},
        {R"([{"CancelWrite":null},{"id":5}])",
         refused("invalid type: map, expected variant identifier")},
        // Refused tags, with the texts of each path.
        {R"({"t":{"ReadDir":1},"c":{}})", refused("invalid type: integer `1`, expected unit")},
        {R"({"t":{},"c":{"id":5}})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {R"({"t":{"CancelWrite":null,"WriteDone":null},"c":{"id":5}})", refused("expected value"),
         refused("invalid value: map, expected map with a single key")},
        {R"({"t":3,"c":{"id":5}})", refused("expected value"),
         refused("invalid type: integer `3`, expected string or map")},
        {R"({"t":null,"c":{"id":5}})", refused("expected value"),
         refused("invalid type: null, expected string or map")},
        {R"({"t":["CancelWrite"],"c":{"id":5}})", refused("expected value"),
         refused("invalid type: sequence, expected string or map")},
        {R"({"t":"readdir","c":{"dir":"/","include_hidden":false}})",
         refused(unknown_variant("readdir"))},
        {R"({"c":{"id":5},"t":"cancelWrite"})", refused(unknown_variant("cancelWrite"))},
        {R"(["Close",null])", refused(unknown_variant("Close"))},
        {R"({"t":{"Nope":null},"c":{}})", refused(unknown_variant("Nope"))},
        // Missing and repeated "t" and "c".
        {R"({"t":"WriteDone"})", refused("missing field `c`")},
        {R"({"t":{"CancelWrite":null}})", refused("missing field `c`")},
        {R"({"x":1,"t":"SendConfirm","y":2})", refused("missing field `c`")},
        {R"({"c":{"id":1}})", refused("missing field `t`")},
        {R"({})", refused("missing field `t`")},
        {R"({"T":"WriteDone","C":{}})", refused("missing field `t`")},
        {R"({"t":"WriteDone","t":"WriteDone","c":)" + done + "}", refused("duplicate field `t`")},
        {R"({"t":"WriteDone","c":)" + done + R"(,"t":"WriteDone"})",
         refused("duplicate field `t`")},
        {R"({"c":)" + done + R"(,"t":"WriteDone","t":"WriteDone"})",
         refused("duplicate field `t`")},
        {R"({"c":)" + done + R"(,"c":)" + done + R"(,"t":"WriteDone"})",
         refused("duplicate field `c`")},
        {R"({"t":"WriteDone","c":)" + done + R"(,"c":)" + done + "}",
         refused("duplicate field `c`")},
        {R"({"c":)" + done + R"(,"t":"WriteDone","c":)" + done + "}",
         refused("duplicate field `c`")},
        // The array form holds exactly the tag and the content.
        {"[]", refused("invalid length 0, expected adjacently tagged enum FS")},
        {R"(["CancelRead"])", refused("invalid length 1, expected adjacently tagged enum FS")},
        {R"(["CancelWrite",{"id":5},1])", refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {R"(["CancelWrite",{"id":5},])", refused("trailing comma")},
        {R"(["SendConfirm",null])", refused("invalid type: null, expected a sequence")},
        // Any other shape.
        {"null", refused("invalid type: null, expected adjacently tagged enum FS")},
        {R"("CancelWrite")",
         refused("invalid type: string \"CancelWrite\", expected adjacently tagged enum FS")},
        {"5", refused("invalid type: integer `5`, expected adjacently tagged enum FS")},
        {"true", refused("invalid type: boolean `true`, expected adjacently tagged enum FS")},
    });
}

// Only the nested object's content comes before its tag: inside a Data object read
// directly, the nested tag is still read directly.
TEST(FsReader, NestedContentFirstKeepsTheDirectTag) {
    const std::string value = R"({"c":{"id":5},"t":{"CancelWrite":{}}})";
    check_read(tag_first("FS", value), refused("invalid type: map, expected unit"));
    check_read(content_first("FS", value), ok(fs::CancelWrite{5}));
}

// ---- Content of the requests ---------------------------------------------------------

TEST(FsReader, StructContentMustBeAnObject) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == "SendConfirm") continue;
        std::string expected = "expected struct variant FS::" + std::string(kNames[i]);
        check_contents({
            {kNames[i], "[]", refused("invalid type: sequence, " + expected)},
            {kNames[i], "[1,2]", refused("invalid type: sequence, " + expected)},
            {kNames[i], "null", refused("invalid type: null, " + expected)},
            {kNames[i], "\"x\"", refused("invalid type: string \"x\", " + expected)},
            {kNames[i], "7", refused("invalid type: integer `7`, " + expected)},
            {kNames[i], "false", refused("invalid type: boolean `false`, " + expected)},
        });
    }
}

TEST(FsReader, FieldsMissingRepeatedAndUnknown) {
    check_contents({
        {"WriteDone", R"({"file_num":2,"id":1})", ok(fs::WriteDone{1, 2})},
        {"WriteDone", R"({"id":1,"file_num":2,"x":[1,{}],"x":{"a":[]}})", ok(fs::WriteDone{1, 2})},
        {"CancelWrite", R"({"i\u0064":5})", ok(fs::CancelWrite{5})},
        {"WriteDone", "{}", refused("missing field `id`")},
        {"WriteDone", R"({"id":1})", refused("missing field `file_num`")},
        {"WriteDone", R"({"ID":1,"file_num":2})", refused("missing field `id`")},
        // The first missing field in declaration order is named, per variant.
        {"NewWrite",
         R"({"path":"p","id":1,"file_num":0,"overwrite_detection":false,"total_size":1})",
         refused("missing field `files`")},
        {"Rename", R"({"new_name":"n","path":"p"})", refused("missing field `id`")},
        {"RemoveDir", R"({"recursive":true,"id":1})", refused("missing field `path`")},
        {"ReadFile", R"({"path":"p","id":1,"file_num":2,"include_hidden":true,"conn_id":3})",
         refused("missing field `overwrite_detection`")},
        {"CheckDigest", R"({"id":1,"file_num":2,"is_upload":true,"is_resume":true})",
         refused("missing field `file_size`")},
        {"CheckDigest", R"({"id":1,"file_num":2,"file_size":3,"is_upload":true,"is_resume":true})",
         refused("missing field `last_modified`")},
        {"SendConfirmForRead", R"({"id":1,"file_num":2,"offset_blk":0,"conn_id":3})",
         refused("missing field `skip`")},
        {"WriteBlock", R"({"id":1,"file_num":2,"compressed":true})",
         refused("missing field `data`")},
        // A repeated field fails before its second value is looked at.
        {"CancelWrite", R"({"id":1,"id":2})", refused("duplicate field `id`")},
        {"CancelWrite", R"({"id":1,"id":"x"})", refused("duplicate field `id`")},
        {"WriteDone", R"({"file_num":2,"id":1,"file_num":2})",
         refused("duplicate field `file_num`")},
        // Unknown members are still checked for well-formed JSON.
        {"WriteDone", R"({"id":1,"file_num":2,"x":[1,]})", refused("trailing comma")},
    });
}

TEST(FsReader, Numbers) {
    auto offset = [](std::string_view v) {
        return R"({"id":1,"file_num":2,"offset_blk":)" + std::string(v) + "}";
    };
    auto size = [](std::string_view v) {
        return R"({"path":"p","id":1,"file_num":2,"files":[],"overwrite_detection":false,)"
               R"("total_size":)" +
               std::string(v) + R"(,"conn_id":3})";
    };
    check_contents({
        {"CancelWrite", R"({"id":2147483647})", ok(fs::CancelWrite{kI32Max})},
        {"CancelWrite", R"({"id":-2147483648})", ok(fs::CancelWrite{kI32Min})},
        {"CancelWrite", R"({"id":2147483648})",
         refused("invalid value: integer `2147483648`, expected i32")},
        {"CancelWrite", R"({"id":-2147483649})",
         refused("invalid value: integer `-2147483649`, expected i32")},
        {"CancelWrite", R"({"id":1.0})",
         refused("invalid type: floating point `1.0`, expected i32")},
        {"CancelWrite", R"({"id":1e0})", refused("invalid type: floating point")},
        {"CancelWrite", R"({"id":-0})", refused("expected i32")},
        {"CancelWrite", R"({"id":"1"})", refused("invalid type: string \"1\", expected i32")},
        {"CancelWrite", R"({"id":null})", refused("invalid type: null, expected i32")},
        {"CancelRead", R"({"id":1,"conn_id":-7})", ok(fs::CancelRead{1, -7})},
        {"WriteOffset", offset("4294967295"), ok(fs::WriteOffset{1, 2, kU32Max})},
        {"WriteOffset", offset("-1"), refused("invalid value: integer `-1`, expected u32")},
        {"WriteOffset", offset("4294967296"),
         refused("invalid value: integer `4294967296`, expected u32")},
        {"WriteOffset", offset("0.5"), refused("invalid type: floating point `0.5`, expected u32")},
        {"NewWrite", size("18446744073709551615"),
         ok(fs::NewWrite{"p", 1, 2, {}, false, kU64Max, 3})},
        {"NewWrite", size("-1"), refused("invalid value: integer `-1`, expected u64")},
        {"NewWrite", size("18446744073709551616"),
         refused("invalid type: floating point `18446744073709551616.0`, expected u64")},
        {"NewWrite", size("1E2"), refused("invalid type: floating point")},
        {"CheckDigest",
         R"({"id":1,"file_num":2,"file_size":1,"last_modified":-5,"is_upload":true,)"
         R"("is_resume":true})",
         refused("invalid value: integer `-5`, expected u64")},
    });
}

TEST(FsReader, TextsAndBooleans) {
    check_contents({
        {"ReadDir", R"({"dir":"a\"\\\/\u00e9\n","include_hidden":true})",
         ok(fs::ReadDir{"a\"\\/\xC3\xA9\n", true})},
        {"ReadDir", R"({"dir":5,"include_hidden":true})",
         refused("invalid type: integer `5`, expected a string")},
        {"ReadDir", R"({"dir":null,"include_hidden":true})",
         refused("invalid type: null, expected a string")},
        {"ReadFile",
         R"({"path":"p","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
         R"("overwrite_detection":1})",
         refused("invalid type: integer `1`, expected a boolean")},
        {"RemoveDir", R"({"path":"p","id":1,"recursive":"true"})",
         refused("invalid type: string \"true\", expected a boolean")},
        {"RemoveDir", R"({"path":"p","id":1,"recursive":null})",
         refused("invalid type: null, expected a boolean")},
    });
}

TEST(FsReader, BlockData) {
    auto block = [](std::string_view data) {
        return R"({"id":1,"file_num":2,"data":)" + std::string(data) + R"(,"compressed":false})";
    };
    auto value = [](Bytes b) { return ok(fs::WriteBlock{1, 2, shared(std::move(b)), false}); };
    check_contents({
        {"WriteBlock", block("[65,66]"), value({65, 66})},
        {"WriteBlock", block(R"("AB")"), value({65, 66})},
        {"WriteBlock", block(R"("abc")"), value({97, 98, 99})},
        {"WriteBlock", block(R"("")"), value({})},
        {"WriteBlock", block("[]"), value({})},
        {"WriteBlock", block(R"("\u00e9\u0000")"), value({0xC3, 0xA9, 0})},
        // A lone escaped surrogate: kept as its three bytes when read from the text, refused
        // where the text had to be parsed into a tree first.
        {"WriteBlock", block(R"("\ud800")"), value({0xED, 0xA0, 0x80}), refused("")},
        {"WriteBlock", block("[256]"), refused("invalid value: integer `256`, expected u8")},
        {"WriteBlock", block("[-1]"), refused("invalid value: integer `-1`, expected u8")},
        {"WriteBlock", block("[1.0]"), refused("invalid type: floating point `1.0`, expected u8")},
        {"WriteBlock", block(R"(["a"])"), refused("invalid type: string \"a\", expected u8")},
        {"WriteBlock", block("{}"), refused("invalid type: map, expected byte array")},
        {"WriteBlock", block("7"), refused("invalid type: integer `7`, expected byte array")},
        {"WriteBlock", block("null"), refused("invalid type: null, expected byte array")},
        {"WriteBlock", block("true"), refused("invalid type: boolean `true`, expected byte array")},
    });
}

TEST(FsReader, SendConfirmBytes) {
    check_contents({
        {"SendConfirm", "[]", ok(fs::SendConfirm{})},
        {"SendConfirm", "[0,8,255]", ok(fs::SendConfirm{{0, 8, 255}})},
        // Unlike the block data, no string form.
        {"SendConfirm", R"("abc")", refused("invalid type: string \"abc\", expected a sequence")},
        {"SendConfirm", R"("AB")", refused("invalid type: string \"AB\", expected a sequence")},
        {"SendConfirm", R"({"value":[1]})", refused("invalid type: map, expected a sequence")},
        {"SendConfirm", "null", refused("invalid type: null, expected a sequence")},
        {"SendConfirm", "[256]", refused("invalid value: integer `256`, expected u8")},
        {"SendConfirm", "[1,2.5]", refused("invalid type: floating point `2.5`, expected u8")},
    });
}

TEST(FsReader, WriteFiles) {
    auto job = [](std::string_view files) {
        return R"({"path":"p","id":1,"file_num":0,"files":)" + std::string(files) +
               R"(,"overwrite_detection":true,"total_size":5,"conn_id":2})";
    };
    auto value = [](std::vector<fs::WriteFile> files) {
        return ok(fs::NewWrite{"p", 1, 0, std::move(files), true, 5, 2});
    };
    check_contents({
        {"NewWrite", job("[]"), value({})},
        {"NewWrite", job(R"([["b",2],["a",18446744073709551615]])"),
         value({{"b", 2}, {"a", kU64Max}})},
        {"NewWrite", job("[[]]"), refused("invalid length 0, expected a tuple of size 2")},
        {"NewWrite", job(R"([["ipc"]])"), refused("invalid length 1, expected a tuple of size 2")},
        {"NewWrite", job(R"([["ipc",1,2]])"), refused("trailing characters"),
         refused("invalid length 3, expected 2 elements in sequence")},
        {"NewWrite", job(R"([["ipc",1],])"), refused("trailing comma")},
        {"NewWrite", job(R"(["ipc"])"),
         refused("invalid type: string \"ipc\", expected a tuple of size 2")},
        {"NewWrite", job(R"([{"ipc":1}])"),
         refused("invalid type: map, expected a tuple of size 2")},
        {"NewWrite", job(R"([[1,"ipc"]])"),
         refused("invalid type: integer `1`, expected a string")},
        {"NewWrite", job(R"([["ipc",-1]])"), refused("invalid value: integer `-1`, expected u64")},
        {"NewWrite", job(R"([["ipc",1.0]])"),
         refused("invalid type: floating point `1.0`, expected u64")},
        {"NewWrite", job("{}"), refused("invalid type: map, expected a sequence")},
        {"NewWrite", job(R"("ipc")"), refused("invalid type: string \"ipc\", expected a sequence")},
        {"NewWrite", job("null"), refused("invalid type: null, expected a sequence")},
    });
}

}  // namespace
