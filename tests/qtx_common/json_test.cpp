/*
 * Feeds short JSON texts to two readers, one that scans the text directly and one that walks a
 * tree built from it, and compares values, stopping positions, fault kinds and messages. Most
 * tables list a text beside its expected result, and the loop below runs that row through both
 * routes so that they cannot drift apart. parse and tree are the shared way into the tree route;
 * read_as, number_in and read_u8_pair wrap the reads that several rows need. The container tests
 * follow one protocol: begin, ask for the next key or element until none is left, then end. The
 * last part checks the writers by their exact output and by reading that output back.
 */
#include "qtx_common/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace json = qtx_common::json;
using json::BufferedContent;
using json::ContentReader;
using json::Error;
using json::TextReader;
using ::testing::HasSubstr;
using namespace std::string_view_literals;

// The innermost pair is empty, so depth equals the number of open containers at the deepest point:
// 3 gives `[[[]]]`. The depth must not be negative, since it becomes an unsigned string length.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The whole text as one value in a tree.
std::optional<BufferedContent> parse(std::string_view text, Error* error = nullptr) {
    TextReader r(text);
    BufferedContent v;
    // finish runs only once a value has been read, and it is what refuses leftovers: in `[1] 2`
    // the array reads well and the `2` fails the parse.
    if (r.read_content(v) && r.finish()) return v;
    // The fault is copied out because the reader that holds it ends with this call. On success the
    // caller's error is left as it was.
    if (error) *error = r.error();
    return std::nullopt;
}

// For texts that must parse. ASSERT_TRUE cannot be used in a function that returns a value, so a
// failure is recorded with its text and the test goes on with a default-made value.
BufferedContent tree(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(BufferedContent{});
}

// ---- Strings -------------------------------------------------------------------------

struct StringCase {
    // The JSON source, with its surrounding quotes.
    std::string_view json;
    // The expected bytes after unescaping, as a view with a length so that a zero byte can be part
    // of it.
    std::string_view text;
};

// The left column uses raw literals so that its backslashes reach the JSON reader, while the right
// column is escaped for C++. A surrogate pair joins into one code point: d83d gives 0x3D << 10 =
// 0xF400, de00 gives 0x200, and with 0x10000 that makes U+1F600, or F0 9F 98 80. The zero byte
// needs the sv suffix, since a plain literal would end at it and give an empty view.
const StringCase kStrings[] = {
    {R"("")", ""},
    {R"("plain text")", "plain text"},
    {R"("\"\\\/")", "\"\\/"},
    {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
    {R"("\u0000")", "\0"sv},
    {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
    {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    {R"("\uD834\uDD1E!")", "\xF0\x9D\x84\x9E!"},
    {R"("a\u0062c")", "abc"},
    // Raw UTF-8 and DEL are no escapes: they pass as they are.
    {"\"caf\xC3\xA9 \x7F\"", "caf\xC3\xA9 \x7F"},
};

TEST(JsonStrings, UnescapesOnEveryReadingRoute) {
    for (const auto& c : kStrings) {
        SCOPED_TRACE(c.json);
        std::string out;
        TextReader text(c.json);
        ASSERT_TRUE(text.read_string(out, "a string"));
        EXPECT_EQ(out, c.text);
        EXPECT_TRUE(text.finish());

        // out still holds the first route's result, so this read also shows that the reader
        // replaces the string's old content and does not append to it.
        TextReader raw(c.json);
        ASSERT_TRUE(raw.read_string_bytes(out, "a string"));
        EXPECT_EQ(out, c.text);

        auto v = parse(c.json);
        ASSERT_TRUE(v);
        ContentReader content(*v);
        ASSERT_TRUE(content.read_string(out, "a string"));
        EXPECT_EQ(out, c.text);
    }
}

TEST(JsonStrings, MalformedStringsAreSyntaxFaults) {
    const std::string_view kBad[] = {
        "\"abc",        // no closing quote
        "\"\\x\"",      // unknown escape
        "\"\\u12\"",    // short hex escape
        "\"\\u12G4\"",  // not hex
        "\"a\tb\"",     // raw control character
        "\"\x01\"",     // raw control character
        "\"\\\"",       // the escaped quote does not close
        "\"\\u00\\u0041\"",
    };
    for (auto text : kBad) {
        SCOPED_TRACE(text);
        std::string out;
        // Readers are made afresh for the two calls, because a syntax fault stays in a reader and
        // would decide the second check.
        TextReader r(text);
        EXPECT_FALSE(r.read_string(out, "a string"));
        EXPECT_EQ(r.error().kind, Error::Kind::Syntax);
        TextReader raw(text);
        EXPECT_FALSE(raw.read_string_bytes(out, "a string"));
        EXPECT_EQ(raw.error().kind, Error::Kind::Syntax);
        EXPECT_FALSE(parse(text));
    }
}

// A lone surrogate is refused as text but kept by a byte-string reader in its 3-byte form.
TEST(JsonStrings, LoneSurrogatesOnlyReadAsBytes) {
    // U+D800 in the general 3-byte pattern is ED A0 80. In the row with three escapes the first
    // d800 stands alone and the second pairs with dc00 to make U+10000, so a failed pairing must
    // not swallow the escape after it. The expected `A` is a separate literal because C++ would
    // otherwise read it as one more hex digit of `\x80`.
    const StringCase kCases[] = {
        {R"("\ud800")", "\xED\xA0\x80"},
        {R"("\uDFFF")", "\xED\xBF\xBF"},
        {R"("\udc00x")", "\xED\xB0\x80x"},
        {R"("\ud800\u0041")",
         "\xED\xA0\x80"
         "A"},
        {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
        {R"("a\ud800\n")", "a\xED\xA0\x80\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        std::string out;
        TextReader text(c.json);
        EXPECT_FALSE(text.read_string(out, "a string"));
        EXPECT_EQ(text.error().kind, Error::Kind::Syntax);

        TextReader raw(c.json);
        ASSERT_TRUE(raw.read_string_bytes(out, "a string"));
        EXPECT_EQ(out, c.text);
        EXPECT_TRUE(raw.finish());

        // The tree takes strings as text, so a lone surrogate stops the whole parse; the byte form
        // can be had from the text reader alone.
        EXPECT_FALSE(parse(c.json));
    }
}

// The scan for the byte that ends a plain run, with that byte at every offset from the
// opening quote and the text ending right after the string or well beyond it.
TEST(JsonStrings, RunEndsAtItsFirstSpecialByteAnywhere) {
    struct Case {
        std::string_view special;  // written after the run
        std::string_view read;     // what follows the run in the value; "!" for a fault
    };
    // A special byte need not end the string. After an escape or a two-byte character a second run
    // may follow, as in the row that reads as a quote and `bb`. 0x1F is the last control character
    // that must be escaped, and 0x7F passes.
    const Case kCases[] = {
        {"\"", ""},
        {"\\\"bb\"", "\"bb"},
        {"\\u00e9\"", "\xC3\xA9"},
        {"\xC3\xA9\"", "\xC3\xA9"},
        {"\x7F\"", "\x7F"},
        {"\x01\"", "!"},
        {"\x1F\"", "!"},
        {"\n\"", "!"},
    };
    for (const auto& c : kCases) {
        // The run length moves the special byte one place at a time, starting with 0, where it
        // comes directly after the opening quote.
        for (std::size_t run = 0; run <= 40; ++run) {
            // With nothing after it the string's last byte is the text's last byte, so a scan in
            // blocks cannot read a full block there. The spaces give it room, and finish has to
            // accept them.
            for (std::string_view after : {"", "                    "}) {
                const std::string prefix(run, 'a');
                const std::string text =
                    "\"" + prefix + std::string(c.special) + std::string(after);
                SCOPED_TRACE(::testing::PrintToString(text));
                const bool ok = c.read != "!";
                std::string out;
                TextReader value(text);
                ASSERT_EQ(value.read_string(out, "a string") && value.finish(), ok);
                if (ok) {
                    EXPECT_EQ(out, prefix + std::string(c.read));
                } else {
                    EXPECT_EQ(value.error().kind, Error::Kind::Syntax);
                    // The fault points at the offending byte itself. The quote is at 0 and the run
                    // fills 1 to run, so with run = 3 the control character is at offset 4.
                    EXPECT_EQ(value.error().offset, run + 1);
                }

                // The same string is read again as an object key, since keys come through next_key
                // and not read_string. The trailing spaces now fall between key and colon, where
                // whitespace is allowed.
                const std::string object = "{" + text + ":0}";
                TextReader keyed(object);
                json::Container obj;
                std::string_view key;
                bool has = false;
                ASSERT_TRUE(keyed.begin_object(obj, "a map"));
                EXPECT_EQ(keyed.next_key(obj, key, has), ok);
                if (ok) {
                    EXPECT_EQ(key, prefix + std::string(c.read));
                }
            }
        }
    }
}

TEST(JsonStrings, EscapedKeysCompareUnescaped) {
    TextReader r(R"({"k\u0065y":1,"\"q\"":2})");
    json::Container c;
    ASSERT_TRUE(r.begin_object(c, "a map"));
    std::vector<std::string> keys;
    for (;;) {
        std::string_view key;
        bool has;
        // next_key gives two answers: its return value tells whether the text was sound, and has
        // tells whether a member follows. The closing brace is therefore a success with has set to
        // false.
        ASSERT_TRUE(r.next_key(c, key, has));
        if (!has) break;
        // The key is a view, so it is copied into a string before the reader moves on.
        keys.emplace_back(key);
        // The text reader now stands at the member's value, which has to be consumed before the
        // next key can be asked for.
        ASSERT_TRUE(r.skip_value());
    }
    EXPECT_TRUE(r.end_object(c));
    EXPECT_THAT(keys, ::testing::ElementsAre("key", "\"q\""));
}

// ---- Numbers -------------------------------------------------------------------------

enum class Num { U64, I64, F64 };

// What a tree node holds, told by which reads it takes.
std::optional<std::pair<Num, double>> number_in(const BufferedContent& v) {
    ContentReader r(v);
    if (r.peek() != json::Type::Number) return std::nullopt;
    double d;
    // read_f64 takes integers as well as floats, so d is filled whichever form the node has.
    if (!r.read_f64(d, "f64")) return std::nullopt;
    std::uint64_t u;
    std::int64_t i;
    ContentReader as_u(v), as_i(v);
    // The order decides the answer: 17 can be read as u64 and as i64, so u64 is tried first and
    // I64 is left for negative integers. The two attempts use separate readers so that the first
    // refusal cannot affect the second.
    if (as_u.read_u64(u, "u64")) return std::pair{Num::U64, d};
    if (as_i.read_i64(i, "i64")) return std::pair{Num::I64, d};
    return std::pair{Num::F64, d};
}

TEST(JsonNumbers, TreeKeepsIntegerAndFloatApart) {
    // The form follows the spelling and the range, not the value: `1.0` and `1e0` are floats
    // although they are whole. One past either end of the integer range also turns into a float.
    // 18446744073709551615 and 18446744073709551616 are the same double, 2^64, so only the kind
    // column separates these two rows.
    const struct {
        std::string_view json;
        Num kind;
        double value;
    } kCases[] = {
        {"0", Num::U64, 0.0},
        {"17", Num::U64, 17.0},
        {"18446744073709551615", Num::U64, 18446744073709551615.0},
        {"-17", Num::I64, -17.0},
        {"-9223372036854775808", Num::I64, -9223372036854775808.0},
        // -0 has no integer form.
        {"-0", Num::F64, -0.0},
        {"-0.0", Num::F64, -0.0},
        {"18446744073709551616", Num::F64, 18446744073709551616.0},
        {"-9223372036854775809", Num::F64, -9223372036854775809.0},
        {"1.0", Num::F64, 1.0},
        {"1e0", Num::F64, 1.0},
        {"1E+2", Num::F64, 100.0},
        {"-2.5e-3", Num::F64, -0.0025},
        {"0.5", Num::F64, 0.5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        auto n = number_in(tree(c.json));
        ASSERT_TRUE(n);
        EXPECT_EQ(n->first, c.kind);
        EXPECT_EQ(n->second, c.value);
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(n->second), std::signbit(c.value));
    }
    std::uint64_t u;
    // The table compares doubles, which round this number up to 2^64. Reading it as u64 shows that
    // the tree kept its last digit.
    auto max = tree("18446744073709551615");
    ContentReader big(max);
    ASSERT_TRUE(big.read_u64(u, "u64"));
    EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonNumbers, MalformedNumbersAreSyntaxFaults) {
    // The last two are well formed but exceed the largest double, about 1.8e308, and count as
    // syntax faults too, not as infinity.
    const std::string_view kBad[] = {"01", "-01", "00",   "1.",   ".5", "+1",    "1e",    "1e+",
                                     "-",  "--1", "1.e5", "0x10", "-a", "1e400", "-1e400"};
    for (auto text : kBad) {
        SCOPED_TRACE(text);
        Error error;
        EXPECT_FALSE(parse(text, &error));
        EXPECT_EQ(error.kind, Error::Kind::Syntax);
        TextReader r(text);
        // A fault may show at either step: a reader could take the `0` of `01` as a whole value
        // and leave the `1` for finish to refuse. Skipping has to reject the same numbers as
        // reading, including those out of range.
        EXPECT_FALSE(r.skip_value() && r.finish());
        EXPECT_EQ(r.error().kind, Error::Kind::Syntax);
    }
}

// Picks the field type at run time, so that one table can cover reads of different widths.
enum class As { I32, U8, I64, U64 };

// Reads one integer of the chosen type from either reader and gives it back as decimal text, so
// that a single expected column serves all four types. An empty result means that the read was
// refused, with the fault left in the reader.
template <class Reader>
std::optional<std::string> read_as(Reader& r, As as) {
    switch (as) {
        case As::I32: {
            std::int32_t v;
            if (r.read_int(v, "i32")) return std::to_string(v);
            break;
        }
        case As::U8: {
            std::uint8_t v;
            // to_string takes the byte as an int, so 255 comes out as digits and not as a
            // character.
            if (r.read_int(v, "u8")) return std::to_string(v);
            break;
        }
        case As::I64: {
            std::int64_t v;
            if (r.read_i64(v, "i64")) return std::to_string(v);
            break;
        }
        case As::U64: {
            std::uint64_t v;
            if (r.read_u64(v, "u64")) return std::to_string(v);
            break;
        }
    }
    return std::nullopt;
}

// One text read as one integer type, with the outcome that both readers must share.
struct IntegerCase {
    std::string_view json;
    As as;
    std::optional<std::string_view> value;  // none: refused
    // A part of the expected message, used in refused rows. Leaving it empty makes the message
    // check pass with whatever text is there.
    std::string_view phrase = "";
};

// Integers must be written as integers and fit the field; both readers agree.
TEST(JsonNumbers, IntegerFieldsCheckFormAndRange) {
    // The wording tells how the number was held. 9223372036854775808 is too big for i64 but fits
    // u64, so it is still an integer with an invalid value. -9223372036854775809 fits neither, has
    // become a float, and is reported as an invalid type.
    const IntegerCase kCases[] = {
        {"2147483647", As::I32, "2147483647"},
        {"-2147483648", As::I32, "-2147483648"},
        {"2147483648", As::I32, {}, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", As::I32, {}, "invalid value: integer `-2147483649`, expected i32"},
        {"1.0", As::I32, {}, "invalid type: floating point `1.0`, expected i32"},
        {"1e0", As::I32, {}, "invalid type: floating point"},
        {"-0", As::I32, {}, "invalid type: floating point `-0.0`, expected i32"},
        {"\"5\"", As::I32, {}, "invalid type: string \"5\", expected i32"},
        {"null", As::I32, {}, "invalid type: null, expected i32"},
        {"true", As::I32, {}, "invalid type: boolean `true`, expected i32"},
        {"[1]", As::I32, {}, "invalid type: sequence, expected i32"},
        {"{}", As::I32, {}, "invalid type: map, expected i32"},
        {"255", As::U8, "255"},
        {"0", As::U8, "0"},
        {"256", As::U8, {}, "invalid value: integer `256`, expected u8"},
        {"-1", As::U8, {}, "invalid value: integer `-1`, expected u8"},
        {"9223372036854775807", As::I64, "9223372036854775807"},
        {"-9223372036854775808", As::I64, "-9223372036854775808"},
        {"9223372036854775808", As::I64, {}, "invalid value: integer `9223372036854775808`"},
        {"-9223372036854775809", As::I64, {}, "invalid type: floating point"},
        {"18446744073709551615", As::U64, "18446744073709551615"},
        {"0", As::U64, "0"},
        {"-1", As::U64, {}, "invalid value: integer `-1`, expected u64"},
        {"1.5", As::U64, {}, "invalid type: floating point `1.5`, expected u64"},
        {"18446744073709551616", As::U64, {}, "invalid type: floating point"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        TextReader text(c.json);
        auto direct = read_as(text, c.as);
        auto v = parse(c.json);
        ASSERT_TRUE(v);
        // The second route reads the same text from its tree. Its messages must match the direct
        // ones, so callers see the same fault whether or not a value was buffered first.
        ContentReader content(*v);
        auto buffered = read_as(content, c.as);
        if (c.value) {
            EXPECT_EQ(direct, std::string(*c.value));
            EXPECT_EQ(buffered, std::string(*c.value));
            continue;
        }
        EXPECT_FALSE(direct);
        EXPECT_FALSE(buffered);
        // Value faults are data faults, which a lenient reader may drop.
        EXPECT_EQ(text.error().kind, Error::Kind::Data);
        EXPECT_EQ(content.error().kind, Error::Kind::Data);
        EXPECT_THAT(text.error().message, HasSubstr(c.phrase));
        EXPECT_THAT(content.error().message, HasSubstr(c.phrase));
    }
}

TEST(JsonNumbers, FloatFieldsTakeAnyNumber) {
    // Integers are converted to the nearest double; the last row cannot be held exactly and
    // becomes 2^64.
    const std::pair<std::string_view, double> kCases[] = {
        {"5", 5.0},
        {"-3", -3.0},
        {"2.5", 2.5},
        {"1e3", 1000.0},
        {"18446744073709551615", 1.8446744073709552e19}};
    for (const auto& [text, expected] : kCases) {
        SCOPED_TRACE(text);
        double d = 0;
        TextReader r(text);
        ASSERT_TRUE(r.read_f64(d, "f64"));
        EXPECT_EQ(d, expected);
        auto v = tree(text);
        ContentReader content(v);
        ASSERT_TRUE(content.read_f64(d, "f64"));
        EXPECT_EQ(d, expected);
    }
    double d;
    // Digits inside quotes are a string and are not converted.
    TextReader r("\"1\"");
    EXPECT_FALSE(r.read_f64(d, "f64"));
}

// A wrongly typed scalar is consumed whole; an array or object is left where it stands.
TEST(JsonReader, WrongTypeConsumesScalarsOnly) {
    // The number is the reader's position after the refusal. It lies right behind the token,
    // before the trailing space: 5 for `"abc"` with its quotes, 0 for a container that was not
    // entered.
    const std::pair<std::string_view, std::size_t> kCases[] = {
        {"\"abc\" ", 5}, {"12.5 ", 4}, {"true ", 4},      {"false ", 5},
        {"null ", 4},    {"[1] ", 0},  {"{\"a\":1} ", 0},
    };
    for (const auto& [text, position] : kCases) {
        SCOPED_TRACE(text);
        TextReader r(text);
        std::int32_t v;
        EXPECT_FALSE(r.read_int(v, "i32"));
        EXPECT_EQ(r.position(), position);
        // Dropping the fault makes the reader usable again. After a scalar it can carry on with
        // what follows, while a container still has to be skipped or read by the caller.
        EXPECT_TRUE(r.drop_data_error());
        EXPECT_FALSE(r.failed());
    }
}

TEST(JsonReader, SyntaxFaultsOutrankAndOutliveDataFaults) {
    // The text is not read here; the faults are raised by hand to show which one is kept. The
    // first data fault stays over later ones, a syntax fault replaces it, and nothing after that
    // changes or removes the syntax fault.
    TextReader r("x");
    r.fail_data("first");
    r.fail_data("second");
    EXPECT_EQ(r.error().message, "first");
    r.fail_syntax("broken");
    EXPECT_EQ(r.error().kind, Error::Kind::Syntax);
    r.fail_data("third");
    EXPECT_EQ(r.error().message, "broken");
    EXPECT_FALSE(r.drop_data_error());
    EXPECT_TRUE(r.failed());

    // A default-made value is not a boolean either. The tree reader reports that as a data fault,
    // which can be dropped as in the text reader.
    BufferedContent v;
    ContentReader c(v);
    bool b;
    EXPECT_FALSE(c.read_bool(b, "a boolean"));
    EXPECT_EQ(c.error().kind, Error::Kind::Data);
    EXPECT_TRUE(c.drop_data_error());
    EXPECT_FALSE(c.failed());
}

// A broken literal never reads as null, even where null would be taken.
TEST(JsonReader, BrokenLiteralsAreSyntaxFaults) {
    // The texts are cut short, misspelt or in the wrong case, since literals must match letter for
    // letter.
    for (auto text : {"nul"sv, "nulx"sv, "tru"sv, "trUe"sv, "fals"sv}) {
        SCOPED_TRACE(text);
        TextReader r(text);
        // take_null answers false for a value that is not null, and read_null also fails on it.
        // The kind is checked after both calls, so it does not matter which of them recorded the
        // fault.
        EXPECT_FALSE(r.take_null());
        EXPECT_FALSE(r.read_null("unit"));
        EXPECT_EQ(r.error().kind, Error::Kind::Syntax);
        bool b;
        TextReader r2(text);
        EXPECT_FALSE(r2.read_bool(b, "a boolean"));
        EXPECT_EQ(r2.error().kind, Error::Kind::Syntax);
    }
    // Leading whitespace is passed over before the literal is matched.
    TextReader ok(" null");
    EXPECT_TRUE(ok.take_null());
    EXPECT_TRUE(ok.finish());
}

// ---- Structure -----------------------------------------------------------------------

struct SyntaxCase {
    std::string_view json;
    std::string_view phrase;
};

TEST(JsonReader, StructuralFaults) {
    // An end of text is named after what was open at that point: a value, list, object or string.
    // The two rows with trailing characters hold a complete first value, so finish is what refuses
    // them.
    const SyntaxCase kCases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"x", "expected value"},
        {"]", "expected value"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"{\"a\" 1}", "expected `:`"},
        {"{1:2}", "key must be a string"},
        {"{a:2}", "key must be a string"},
        {"[", "EOF while parsing a list"},
        {"[1", "EOF while parsing a list"},
        {"{", "EOF while parsing an object"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"\"abc", "EOF while parsing a string"},
        {"[1] 2", "trailing characters"},
        {"{} {}", "trailing characters"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        Error error;
        EXPECT_FALSE(parse(c.json, &error));
        EXPECT_EQ(error.kind, Error::Kind::Syntax);
        EXPECT_THAT(error.message, HasSubstr(c.phrase));
        // Skipping builds no tree but must check the structure just as strictly and in the same
        // words.
        TextReader r(c.json);
        EXPECT_FALSE(r.skip_value() && r.finish());
        EXPECT_THAT(r.error().message, HasSubstr(c.phrase));
    }
}

TEST(JsonReader, TreeKeepsMembersInOrderWithRepeats) {
    // `b` occurs twice with different types, so merging, sorting or keeping just the last one
    // would show in the list of members.
    auto v = tree(R"( { "b" : 1 , "a" : [ true , null , "s" ] , "b" : { } } )");
    ContentReader r(v);
    json::Container obj;
    ASSERT_TRUE(r.begin_object(obj, "a map"));
    std::vector<std::pair<std::string, json::Type>> members;
    for (;;) {
        std::string_view key;
        bool has;
        ASSERT_TRUE(r.next_key(obj, key, has));
        if (!has) break;
        // peek reports the type and consumes nothing. The values of `b` are not read at all, and
        // next_key on a tree still moves on to the next member, where the text reader's loop above
        // calls skip_value.
        members.emplace_back(std::string(key), r.peek());
        if (key != "a") continue;
        json::Container arr;
        ASSERT_TRUE(r.begin_array(arr, "a sequence"));
        std::vector<json::Type> types;
        for (;;) {
            // The inner loop reuses has and leaves it false, which does no harm because the outer
            // next_key sets it again before it is tested.
            ASSERT_TRUE(r.next_element(arr, has));
            if (!has) break;
            types.push_back(r.peek());
        }
        EXPECT_TRUE(r.end_array(arr));
        EXPECT_THAT(types,
                    ::testing::ElementsAre(json::Type::Bool, json::Type::Null, json::Type::String));
    }
    EXPECT_TRUE(r.end_object(obj));
    using T = json::Type;
    EXPECT_THAT(members, ::testing::ElementsAre(std::pair{std::string("b"), T::Number},
                                                std::pair{std::string("a"), T::Array},
                                                std::pair{std::string("b"), T::Object}));
}

TEST(JsonReader, NestingLimitIs127Levels) {
    EXPECT_TRUE(parse(nested_arrays(127)));
    Error error;
    EXPECT_FALSE(parse(nested_arrays(128), &error));
    EXPECT_THAT(error.message, HasSubstr("recursion limit exceeded"));

    std::string objects;
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse(objects));
    // The objects alone use all 127 levels, so one array around them makes 128. Arrays and objects
    // therefore draw on the same budget.
    EXPECT_FALSE(parse("[" + objects + "]"));

    // Closing a container gives its level back.
    EXPECT_TRUE(parse("[" + nested_arrays(126) + "," + nested_arrays(126) + "]"));

    // skip_value keeps the same limit as the tree, although it stores nothing.
    std::string limit = nested_arrays(127), deeper = nested_arrays(128);
    TextReader skip(limit);
    EXPECT_TRUE(skip.skip_value() && skip.finish());
    TextReader skip_deep(deeper);
    EXPECT_FALSE(skip_deep.skip_value());
    EXPECT_THAT(skip_deep.error().message, HasSubstr("recursion limit exceeded"));
}

TEST(JsonReader, NestingBudgetGivenByCaller) {
    std::string two_levels = nested_arrays(2), three_levels = nested_arrays(3);
    // The second argument is the number of levels that may be open at once: 2 admits `[[]]` and
    // refuses `[[[]]]`.
    TextReader two(two_levels, 2);
    EXPECT_TRUE(two.skip_value() && two.finish());
    TextReader three(three_levels, 2);
    EXPECT_FALSE(three.skip_value());
    // With no level left even an empty array cannot be opened, and read_bytes respects that too.
    // It is a syntax fault, so drop_data_error cannot clear it.
    TextReader none("[]", 0);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(json::read_bytes(none, bytes));
    EXPECT_EQ(none.error().kind, Error::Kind::Syntax);
}

// ---- Shared forms --------------------------------------------------------------------

TEST(JsonForms, BytesOnBothReaders) {
    using Bytes = std::vector<std::uint8_t>;
    // An element has to be written as an integer from 0 to 255, so `1.0` is refused although its
    // value would fit. `[2550]` must fail as one number and not be split after the third digit
    // into 255 and 0.
    const std::pair<std::string_view, std::optional<Bytes>> kCases[] = {
        {"[]", Bytes{}},
        {"[0, 17 ,255]", Bytes{0, 17, 255}},
        {"[256]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[1.0]", std::nullopt},
        {"[\"1\"]", std::nullopt},
        {"\"ab\"", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        // Elements in the last bytes of the text.
        {"[7]", Bytes{7}},
        {"[1,10,255]", Bytes{1, 10, 255}},
        {"[0,0]", Bytes{0, 0}},
        {"[2550]", std::nullopt},
    };
    for (const auto& [text, expected] : kCases) {
        SCOPED_TRACE(text);
        Bytes direct, buffered;
        TextReader r(text);
        // Only the text reader needs finish here; tree has already checked that nothing follows
        // the value.
        bool direct_ok = json::read_bytes(r, direct) && r.finish();
        auto v = tree(text);
        ContentReader c(v);
        bool buffered_ok = json::read_bytes(c, buffered);
        ASSERT_EQ(direct_ok, expected.has_value());
        ASSERT_EQ(buffered_ok, expected.has_value());
        if (expected) {
            EXPECT_EQ(direct, *expected);
            EXPECT_EQ(buffered, *expected);
        } else {
            // These texts are sound JSON of the wrong type or range, so the fault is one that a
            // lenient caller may drop.
            EXPECT_EQ(r.error().kind, Error::Kind::Data);
        }
    }
    // Here the JSON itself is broken. Several texts stop right after a digit, so a reader that
    // looks ahead for the rest of a number or for a comma meets the end of the text.
    for (std::string_view text : {"[01]", "[1,]", "[1", "[25", "[1,2", "[0"}) {
        Bytes out;
        TextReader r(text);
        EXPECT_FALSE(json::read_bytes(r, out) && r.finish()) << text;
        EXPECT_EQ(r.error().kind, Error::Kind::Syntax) << text;
    }
}

// Long arrays, in the compact form and with spaces, with a fault far from the start.
TEST(JsonForms, LongByteArrays) {
    using Bytes = std::vector<std::uint8_t>;
    // The factor 7 is odd, so the first 256 elements take on all 256 byte values, and numbers of
    // one, two and three digits are mixed: 252 at index 36 is followed by 259 - 256 = 3.
    Bytes values(300);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::uint8_t>(i * 7);
    // Writes the values with the given separator and puts bad in place of element at. With bad
    // empty nothing is replaced, so the default index has no effect.
    auto text = [&](std::string_view sep, std::size_t at = 0, std::string_view bad = "") {
        std::string out = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += sep;
            out += i == at && !bad.empty() ? std::string(bad) : std::to_string(values[i]);
        }
        return out + "]";
    };
    // The three edited rows add an element at the front, which shifts the rest by one place, add a
    // comma before the closing bracket, and cut that bracket off.
    const std::pair<std::string, bool> kCases[] = {
        {text(","), true},
        {text(", "), true},
        {text(" ,\n"), true},
        {text(",", 200, "256"), false},
        {text(",", 200, "1000"), false},
        {text(",", 200, "-1"), false},
        {text(",", 200, "1.0"), false},
        {text(",", 200, "01"), false},
        {text(",", 200, "\"1\""), false},
        {text(",", 128, "256"), false},
        {text(",", 299, "256"), false},
        {text(",").insert(1, "1,"), true},
        {text(",").insert(text(",").size() - 1, ","), false},
        {text(",").substr(0, text(",").size() - 1), false},
    };
    for (const auto& [json_text, valid] : kCases) {
        SCOPED_TRACE(json_text.substr(0, 40));
        Bytes direct, buffered;
        TextReader r(json_text);
        EXPECT_EQ(json::read_bytes(r, direct) && r.finish(), valid);
        auto v = parse(json_text);
        // A bad row may or may not have a tree. `01` is broken JSON and ends here, while `256`
        // parses well and must then be refused by the tree reader. A valid row without a tree
        // fails on the next line.
        if (!valid && !v) continue;
        ASSERT_TRUE(v);
        ContentReader c(*v);
        EXPECT_EQ(json::read_bytes(c, buffered), valid);
        if (valid) {
            EXPECT_EQ(direct, buffered);
            // The plain texts begin with `[0,`, so a start of `[1,` marks the row with the
            // inserted element.
            EXPECT_EQ(direct.size(), json_text.starts_with("[1,") ? 301u : 300u);
            // Comparing from the back lines up the 300 known values whether or not an extra
            // element stands in front.
            EXPECT_TRUE(std::equal(values.rbegin(), values.rend(), direct.rbegin()));
        }
    }
    // A fault at every element, so that one falls on each edge of the reader's batches and
    // chunks; near the end of the text too.
    for (std::size_t at = 0; at < values.size(); ++at) {
        // The forms go wrong in different ways: too large with three digits, a leading zero, a
        // fourth digit, and a sign.
        for (std::string_view bad : {"256", "01", "1000", "-1"}) {
            const std::string json_text = text(",", at, bad);
            Bytes out;
            TextReader r(json_text);
            EXPECT_FALSE(json::read_bytes(r, out) && r.finish()) << at << " " << bad;
        }
    }
}

// Reads exactly two bytes from an array with either reader, in the way a fixed-size tuple is read.
// A missing element is found by tuple_element, a surplus one by end_array.
template <class Reader>
bool read_u8_pair(Reader& r) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    json::Container c;
    std::uint8_t a, b;
    if (!r.begin_array(c, kExpected)) return false;
    // The chain stops at the first failure, so the index passed to tuple_element is also the count
    // of elements read so far. For `[1]` the first element is read, the second is missing, and the
    // message says length 1.
    if (!json::tuple_element(r, c, 0, kExpected) || !r.read_int(a, "u8") ||
        !json::tuple_element(r, c, 1, kExpected) || !r.read_int(b, "u8")) {
        // The array is open by now, so a failure inside it goes through abandon with the closing
        // bracket. When begin_array fails there is nothing open to abandon.
        r.abandon(c, ']');
        return false;
    }
    return r.end_array(c);
}

TEST(JsonForms, TupleLengthFaultsPerReader) {
    struct Case {
        std::string_view json;
        std::string_view direct;  // empty: accepted
        std::string_view buffered;
    };
    // The readers differ on surplus elements: the tree knows the full length and reports 3, while
    // the text reader has just seen that the array did not end after two.
    const Case kCases[] = {
        {"[1,2]", "", ""},
        {"[]", "invalid length 0, expected a tuple of size 2",
         "invalid length 0, expected a tuple of size 2"},
        {"[1]", "invalid length 1, expected a tuple of size 2",
         "invalid length 1, expected a tuple of size 2"},
        {"[1,2,3]", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {"[1,2,]", "trailing comma", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        TextReader r(c.json);
        bool direct_ok = read_u8_pair(r) && r.finish();
        EXPECT_EQ(direct_ok, c.direct.empty());
        if (!direct_ok) {
            EXPECT_THAT(r.error().message, HasSubstr(c.direct));
        }
        // `[1,2,]` does not parse, so for that row there is no tree to read and the buffered
        // column is not consulted.
        if (auto v = parse(c.json)) {
            ContentReader cr(*v);
            bool buffered_ok = read_u8_pair(cr);
            EXPECT_EQ(buffered_ok, c.buffered.empty());
            if (!buffered_ok) {
                EXPECT_THAT(cr.error().message, HasSubstr(c.buffered));
            }
        }
    }
}

TEST(JsonForms, FoundValueDescriptions) {
    // Floats are described by value and not by spelling, with at least one digit after the point:
    // `2e0` becomes `2.0`. Strings appear unescaped, so the message holds a real line feed.
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"1.5", "floating point `1.5`"},
        {"2e0", "floating point `2.0`"},
        {"\"a\\n\"", "string \"a\n\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [text, found] : kCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::describe_unexpected(tree(text)), found);
        // The text reader describes the same value the same way.
        TextReader r(text);
        // The call records the fault and returns false, so a reading function can return its
        // result directly.
        EXPECT_FALSE(r.fail_invalid_type("struct X"));
        EXPECT_EQ(r.error().message, "invalid type: " + std::string(found) + ", expected struct X");
    }
}

// The wording depends on the count: one name stands alone, two are joined by `or`, and three
// become a list after `one of`.
TEST(JsonForms, ExpectedNameLists) {
    const std::string_view one[] = {"A"};
    const std::string_view two[] = {"Ok", "Err"};
    const std::string_view three[] = {"A", "B", "C"};
    EXPECT_EQ(json::expected_names(one), "`A`");
    EXPECT_EQ(json::expected_names(two), "`Ok` or `Err`");
    EXPECT_EQ(json::expected_names(three), "one of `A`, `B`, `C`");
}

TEST(JsonErrors, DescribeGivesLineAndByteColumn) {
    struct Case {
        std::string_view text;
        std::size_t offset;
        std::string_view expected;
    };
    const Case kCases[] = {
        {"abc", 0, "boom at line 1 column 0"},    {"abc", 2, "boom at line 1 column 2"},
        {"a\nbc", 2, "boom at line 2 column 0"},  {"a\nbc", 4, "boom at line 2 column 2"},
        {"a\n\nb", 3, "boom at line 3 column 0"}, {"ab", 99, "boom at line 1 column 2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(json::describe({Error::Kind::Syntax, "boom", c.offset}, c.text), c.expected);
    }

    // Where the reader stopped, in bytes, not characters.
    std::string_view text = "[1,\n \"\xC3\xA9\" x]";
    TextReader r(text);
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(json::describe(r.error(), text), "expected `,` or `]` at line 2 column 6");
}

// ---- UTF-8 ---------------------------------------------------------------------------

TEST(JsonUtf8, Validation) {
    // The rows stand on both sides of the limits. E0 9F BF would spell U+07FF, which fits in two
    // bytes, and F4 90 80 80 would be U+110000, one past the end. Eight ASCII bytes ahead of some
    // sequences let a scan by words start before it meets them. Literals are split where a digit
    // would otherwise extend the hex escape.
    const std::pair<std::string_view, bool> kCases[] = {
        {"", true},
        {"plain ASCII text well over eight bytes", true},
        {"a\0b"sv, true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xED\x9F\xBF", true},  // U+D7FF
        {"\xEE\x80\x80", true},  // U+E000
        {"\xEF\xBF\xBF", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"12345678\xC3\xA9"
         "12345678\xE2\x82\xAC",
         true},
        {"\x80", false},
        {"\xBF", false},
        {"\xC0\x80", false},  // overlong
        {"\xC1\xBF", false},
        {"\xE0\x80\x80", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xED\xA0\x80", false},  // surrogates
        {"\xED\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {"\xC3", false},  // cut short
        {"\xE2\x82", false},
        {"\xF0\x9F\x98", false},
        {"\xC3\x28", false},  // not a continuation byte
        {"\xE2\x28\xAC", false},
        {"12345678\x80", false},
        {"1234567\xC3\xA9"
         "12345678\xFF",
         false},
        {"\xC3\xA9"
         "0123456789abcdef\xED\xA0\x80",
         false},
        // An ASCII tail shorter than a word, then a sequence.
        {"0123456789a\xC3\xA9", true},
        {"0123456789a\xC3", false},
    };
    for (const auto& [text, valid] : kCases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_EQ(json::is_valid_utf8(text), valid);
    }
}

// One sequence placed at every offset of texts as long as one, several and no whole block
// of the ASCII scan: whatever block or tail holds it, the verdict is the sequence's.
TEST(JsonUtf8, SequenceAtEveryOffset) {
    // The lone C3 is wrong in two ways as it moves: elsewhere an `a` follows where a continuation
    // byte is due, and at the last offset the text ends.
    const std::pair<std::string_view, bool> kSequences[] = {
        {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\x80", false}, {"\xC3", false}};
    // 15 and 17 lie one off 16, 64 is a multiple of it, and 79 and 150 leave tails of 15 and 6
    // bytes.
    for (const std::size_t size : {15u, 16u, 17u, 64u, 79u, 150u}) {
        for (const auto& [sequence, valid] : kSequences) {
            for (std::size_t at = 0; at + sequence.size() <= size; ++at) {
                std::string text(size, 'a');
                // As many bytes are replaced as are put in, so the text keeps its size and the
                // sequence stays whole.
                text.replace(at, sequence.size(), sequence);
                SCOPED_TRACE(testing::Message() << "size " << size << " at " << at);
                EXPECT_EQ(json::is_valid_utf8(text), valid);
            }
        }
    }
}

// ---- Writing -------------------------------------------------------------------------

TEST(JsonWriter, StringEscaping) {
    const std::pair<std::string_view, std::string_view> kCases[] = {
        {"", R"("")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x08\x09\x0A\x0C\x0D", R"("\b\t\n\f\r")"},
        {"\x0B", R"("\u000b")"},
        {"\x1B", R"("\u001b")"},
        {"\x1F", R"("\u001f")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"a/b", R"("a/b")"},
        {"\x7F", "\"\x7F\""},
        {" ", R"(" ")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"line\nnext\ttab\x01\"q\"\\/\xC3\xA9",
         "\"line\\nnext\\ttab\\u0001\\\"q\\\"\\\\/\xC3\xA9\""},
    };
    for (const auto& [text, expected] : kCases) {
        SCOPED_TRACE(expected);
        std::string out;
        json::write_string(out, text);
        EXPECT_EQ(out, expected);
    }
}

TEST(JsonWriter, EveryAsciiCharacterReadsBack) {
    std::string all;
    // This includes the zero byte, so both writing and reading have to go by length and not stop
    // at a terminator.
    for (int c = 0; c < 0x80; ++c)
        all.push_back(static_cast<char>(c));
    std::string out;
    json::write_string(out, all);
    std::string back;
    TextReader r(out);
    ASSERT_TRUE(r.read_string(back, "a string"));
    EXPECT_EQ(back, all);
}

TEST(JsonWriter, Integers) {
    std::string out;
    // The lowest signed values have no positive counterpart in their type, so a writer cannot
    // simply negate them. The calls share one string, which also shows that write_int appends.
    json::write_int(out, std::numeric_limits<std::int32_t>::min());
    out += ' ';
    json::write_int(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    json::write_int(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    json::write_int(out, 0);
    EXPECT_EQ(out, "-2147483648 -9223372036854775808 18446744073709551615 0");
}

TEST(JsonWriter, BytesAndKeys) {
    // 9, 10, 99 and 100 are where the number of digits changes.
    const std::pair<std::vector<std::uint8_t>, std::string_view> kCases[] = {
        {{}, "[]"},
        {{0, 17, 255}, "[0,17,255]"},
        {{9, 10, 99, 100, 199, 200}, "[9,10,99,100,199,200]"},
    };
    for (const auto& [bytes, expected] : kCases) {
        // The `x` already in the string has to survive: write_bytes adds to the output and does
        // not replace it.
        std::string out = "x";
        json::write_bytes(out, bytes);
        EXPECT_EQ(out, "x" + std::string(expected));
    }

    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    std::string out;
    json::write_bytes(out, all);
    std::vector<std::uint8_t> back;
    TextReader r(out);
    ASSERT_TRUE(json::read_bytes(r, back) && r.finish());
    EXPECT_EQ(back, all);

    std::string obj = "{";
    // The third argument marks the first member, which gets no comma before it. The next call
    // leaves it out and writes the comma itself. Keys are escaped like other strings.
    json::write_key(obj, "a", true);
    json::write_bool(obj, true);
    json::write_key(obj, "b\"");
    json::write_bool(obj, false);
    obj += '}';
    EXPECT_EQ(obj, R"({"a":true,"b\"":false})");
}

TEST(JsonWriter, F32Layout) {
    // The digits are the shortest that still identify the f32. 123456789 is stored as 123456792,
    // where neighbours are 8 apart, so 12345679 is enough and a zero fills the last place.
    // 0.000001 is still plain, while 9.99e-7 just below it takes an exponent. JSON has no NaN or
    // infinity, so these become null.
    const std::pair<float, std::string_view> kCases[] = {
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {100.0f, "100.0"},
        {1e10f, "10000000000.0"},
        {12.34f, "12.34"},
        {-12.34f, "-12.34"},
        {0.1f, "0.1"},
        {0.001234f, "0.001234"},
        {123456789.0f, "123456790.0"},
        // Up to 13 digits before the point the plain form holds.
        {1e12f, "1000000000000.0"},
        {9999999e6f, "9999999000000.0"},
        {1e13f, "1e13"},
        {1.5e13f, "1.5e13"},
        {1e20f, "1e20"},
        {-1e20f, "-1e20"},
        // Down to six zeros after the point, then the exponent form.
        {1e-5f, "0.00001"},
        {1e-6f, "0.000001"},
        {1.5e-6f, "0.0000015"},
        {9.99e-7f, "9.99e-7"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [value, expected] : kCases) {
        SCOPED_TRACE(expected);
        std::string out;
        json::write_f32(out, value);
        EXPECT_EQ(out, expected);
    }
}

// Whatever the value, the text is a JSON number that reads back to the same f32.
TEST(JsonWriter, F32ReadsBackExactly) {
    // A step of 0x70007 changes both halves of the pattern and visits 9363 values across signs and
    // exponents, instead of all 2^32. The counter has 64 bits because a 32-bit one would wrap
    // around before reaching the limit and the loop would not end.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 0x10001u * 7) {
        float v;
        auto b = static_cast<std::uint32_t>(bits);
        std::memcpy(&v, &b, sizeof v);
        // NaN and the infinities are written as null, which cannot be read back as a number.
        if (!std::isfinite(v)) continue;
        std::string out;
        json::write_f32(out, v);
        SCOPED_TRACE(out);
        TextReader r(out);
        double d;
        // This read only proves that the text is one complete JSON number; d is not compared.
        ASSERT_TRUE(r.read_f64(d, "f32") && r.finish());
        float back;
        // Parsing straight to float rounds once. Going through the double above would round twice,
        // which can end on a neighbouring value.
        auto res = std::from_chars(out.data(), out.data() + out.size(), back);
        ASSERT_EQ(res.ec, std::errc());
        ASSERT_EQ(res.ptr, out.data() + out.size());
        // Comparing the bits also tells -0.0 from 0.0, which `==` would treat as equal.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0);
    }
}

}  // namespace
