#include "qtx_common/json_struct.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// A lenient record with up to three values in its array form, one strict field among them.
struct Record {
    std::string name = "unset";
    std::int32_t count = 7;
    bool flag = false;
    bool operator==(const Record&) const = default;
};

// The default policy: every field required, an object only.
struct Pair {
    std::int32_t a = 0;
    std::int32_t b = 0;
    bool operator==(const Pair&) const = default;
};

}  // namespace

namespace qtx_common::json {

template <>
struct StructInfo<Record> {
    static constexpr std::string_view expected = "struct Record";
    static constexpr Policy policy = {
        .fields_required = false, .array = ArrayForm::UpTo, .faults = Faults::Lenient};
    static std::span<const Field<Record>> fields() {
        static constexpr Field<Record> kFields[] = {
            field<&Record::name>("name"),
            field<&Record::count>("count"),
            field<&Record::flag>("flag", {.faults = Faults::Strict}),
        };
        return kFields;
    }
};

template <>
struct StructInfo<Pair> {
    static constexpr std::string_view expected = "struct Pair";
    static std::span<const Field<Pair>> fields() {
        static constexpr Field<Pair> kFields[] = {field<&Pair::a>("a"), field<&Pair::b>("b")};
        return kFields;
    }
};

}  // namespace qtx_common::json

namespace {

namespace json = qtx_common::json;

// Reads the text with both readers; the error message of each (empty: accepted).
template <class S>
struct Outcome {
    std::string direct;
    std::string buffered;
    std::optional<S> value;  // from the direct reader
};

template <class S>
Outcome<S> read_both(std::string_view text) {
    Outcome<S> out;
    json::TextReader r(text);
    S direct;
    if (json::read_struct(r, direct) && r.finish())
        out.value = direct;
    else
        out.direct = r.error().message;
    json::TextReader parser(text);
    json::BufferedContent tree;
    if (!parser.read_content(tree)) return out;  // not even well-formed
    json::ContentReader cr(tree);
    S buffered;
    if (!json::read_struct(cr, buffered)) {
        out.buffered = cr.error().message;
    } else if (out.value) {
        EXPECT_EQ(buffered, *out.value) << text;
    }
    return out;
}

TEST(JsonStruct, ArrayOfUpToNReadsInOrderAndRefusesMore) {
    auto some = read_both<Record>(R"(["a"])");
    EXPECT_EQ(some.value, (Record{"a", 7, false}));
    auto all = read_both<Record>(R"(["a",2,true])");
    EXPECT_EQ(all.value, (Record{"a", 2, true}));
    auto more = read_both<Record>(R"(["a",2,true,4])");
    EXPECT_FALSE(more.value);
    EXPECT_EQ(more.direct, "trailing characters");
    EXPECT_EQ(more.buffered, "invalid length 4, expected 3 elements in sequence");
}

TEST(JsonStruct, LenientFieldIsDroppedAndReadingGoesOn) {
    auto object = read_both<Record>(R"({"name":5,"count":"x","flag":true})");
    EXPECT_EQ(object.value, (Record{"", 0, true}));
    EXPECT_EQ(object.buffered, "");
    auto array = read_both<Record>(R"([1,"x"])");
    EXPECT_EQ(array.value, (Record{"", 0, false}));
    // A syntax fault is never dropped.
    auto broken = read_both<Record>(R"({"name":"a","count":01})");
    EXPECT_FALSE(broken.value);
    EXPECT_EQ(broken.direct, "invalid number");
}

TEST(JsonStruct, StrictFieldFailsALenientRecord) {
    auto r = read_both<Record>(R"({"name":"a","flag":1})");
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.direct, "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(r.buffered, r.direct);
}

TEST(JsonStruct, RequiredFieldMissingIsReportedAfterTheObject) {
    auto missing = read_both<Pair>(R"({"a":1,"c":null})");
    EXPECT_EQ(missing.direct, "missing field `b`");
    EXPECT_EQ(missing.buffered, "missing field `b`");
    // The object form only: an array is a wrong type.
    auto array = read_both<Pair>("[1,2]");
    EXPECT_EQ(array.direct, "invalid type: sequence, expected struct Pair");
    auto duplicate = read_both<Pair>(R"({"a":1,"a":2,"b":3})");
    EXPECT_EQ(duplicate.direct, "duplicate field `a`");
}

// Member names in the table's order are matched on the text itself; every other form of a
// name must read as it would through the general path, on both readers.
TEST(JsonStruct, MemberNamesReadTheSameInEveryForm) {
    struct Case {
        std::string_view text;
        std::optional<Record> value;
        std::string_view direct_error;
    };
    const Case cases[] = {
        {R"({"name":"x","count":2,"flag":true})", Record{"x", 2, true}, ""},
        {R"({"flag":true,"count":2,"name":"x"})", Record{"x", 2, true}, ""},
        {R"({"count":2,"name":"x"})", Record{"x", 2, false}, ""},
        // A name that only begins or ends like a field's is another member.
        {R"({"nam":"x","namex":"y","ount":3,"counts":4})", Record{}, ""},
        {R"({"name":"x","nameflag":true})", Record{"x", 7, false}, ""},
        // Escaped, or with white space around it.
        {R"({"na\u006de":"x","\u0063ount":2})", Record{"x", 2, false}, ""},
        {R"({ "name" : "x" , "count":2 })", Record{"x", 2, false}, ""},
        {"{\"name\":\"x\",\n\"count\":2}", Record{"x", 2, false}, ""},
        // Faults at and around a matched name.
        {R"({"name":"x","name":"y"})", std::nullopt, "duplicate field `name`"},
        {R"({"name":"x""count":2})", std::nullopt, "expected `,` or `}`"},
        {R"({"name":"x",,"count":2})", std::nullopt, "key must be a string"},
        {R"({"name":"x",})", std::nullopt, "trailing comma"},
        {R"({"name")", std::nullopt, "EOF while parsing an object"},
        {R"({"name":)", std::nullopt, "EOF while parsing a value"},
        {R"({"name":"x","count")", std::nullopt, "EOF while parsing an object"},
        {R"({"name"x:"x"})", std::nullopt, "expected `:`"},
    };
    for (const auto& c : cases) {
        auto out = read_both<Record>(c.text);
        EXPECT_EQ(out.value, c.value) << c.text;
        EXPECT_EQ(out.direct, c.direct_error) << c.text;
    }
}

// Members in the table's order take the direct name path, which must check the separator
// before a name as the general path does: any byte in its place but a comma (or the closing
// brace) is refused, directly and by the parse that builds the tree of the buffered reader.
TEST(JsonStruct, MembersInTableOrderNeedTheCommaBetweenThem) {
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        if (byte == ',' || byte == '}') continue;
        for (const bool pair : {true, false}) {
            // After a number only a byte that cannot go on with it stands in the comma's place.
            if (pair && ((byte >= '0' && byte <= '9') || byte == '.' || byte == 'e' || byte == 'E'))
                continue;
            const std::string text = pair ? std::string(R"({"a":1)") + byte + R"("b":2})"
                                          : std::string(R"({"name":"x")") + byte + R"("count":2})";
            SCOPED_TRACE("byte " + std::to_string(b) + " in " + text);
            json::TextReader direct(text);
            bool read = false;
            if (pair) {
                Pair out;
                read = json::read_struct(direct, out);
            } else {
                Record out;
                read = json::read_struct(direct, out);
            }
            EXPECT_FALSE(read);
            EXPECT_EQ(direct.error().message, "expected `,` or `}`");
            json::TextReader parser(text);
            json::BufferedContent tree;
            EXPECT_FALSE(parser.read_content(tree));
            EXPECT_EQ(parser.error().message, "expected `,` or `}`");
        }
    }
}

TEST(JsonStruct, WritesEveryFieldInTableOrder) {
    std::string out;
    json::write_struct(out, Record{"a\"b", -3, true});
    EXPECT_EQ(out, R"({"name":"a\"b","count":-3,"flag":true})");
}

}  // namespace
