// Strict JSON for the local IPC and the product's small JSON files.
//
// Two readers share one interface, so a payload reader is written once as a template:
// TextReader pulls values straight from the text (the usual path), ContentReader walks a
// BufferedContent tree (for a value that had to be parsed before its type was known).
// The writer functions append compact JSON to one output string.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qtx_common/utf8.hpp"

namespace qtx_common::json {

// A syntax fault ends the read; a data fault (wrong type, out of range, wrong length,
// unknown name) may be dropped by a lenient field reader, which then goes on.
struct Error {
    enum class Kind : std::uint8_t { None, Syntax, Data };
    Kind kind = Kind::None;
    std::string message;
    std::size_t offset = 0;  // byte offset in the text; 0 for the tree reader
};

// "<message> at line L column C" for an error raised by a TextReader over text.
std::string describe(const Error& error, std::string_view text);

using qtx_common::is_valid_utf8;

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid, End };

// The value of a member read before its tag: one node of a parsed JSON value.
struct BufferedContent {
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u64 = 0;  // non-negative integers
    std::int64_t i64 = 0;   // negative integers
    double f64 = 0;         // every other number
    std::string string;
    std::vector<BufferedContent> items;  // array elements, or object member values
    std::vector<std::string> names;      // object member names, in order, parallel to items
};

// Parse state of one array or object, kept by the caller.
struct Container {
    bool first = true;
    const void* node = nullptr;  // tree reader: the array or object
    std::size_t index = 0;       // tree reader: next element or member
};

// Description of a value for "invalid type" messages: null, boolean `true`, integer `5`...
std::string describe_unexpected(const BufferedContent& value);

namespace detail {
void append_escaped(std::string& out, std::string_view text);
// End of the run of bytes from `from` on that a string holds as they are: the first quote,
// backslash or control character, or the end of the text.
std::size_t plain_run_end(std::string_view text, std::size_t from);
// After an element of a byte array in its compact form at `at` (1 to 3 digits without a
// leading zero, at most 255, then ',' or ']'): the position of that separator, with the
// value; npos for anything else.
std::size_t compact_byte_end(std::string_view text, std::size_t at, unsigned& value);
// Equal names, compared a word at a time (member names are short: a call into the C
// library's comparison costs more than the comparison).
bool same_name(std::string_view a, std::string_view b);
}  // namespace detail

// ---- Writing -------------------------------------------------------------------------

inline void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    detail::append_escaped(out, text);
    out.push_back('"');
}
inline void write_bool(std::string& out, bool v) {
    out.append(v ? "true" : "false");
}
template <class Int>
requires std::is_integral_v<Int>
inline void write_int(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
// Bytes as an array of decimal numbers: [0,17,255].
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// f32 in its shortest form with the ".0" / exponent layout; non-finite as null.
void write_f32(std::string& out, float v);
// A member name and colon, with the comma before every member but the first.
inline void write_key(std::string& out, std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    write_string(out, name);
    out.push_back(':');
}

// ---- Reading from text ---------------------------------------------------------------

class TextReader {
public:
    static constexpr int kMaxDepth = 127;

    explicit TextReader(std::string_view text, int depth = kMaxDepth)
        : text_(text), depth_(depth) {}

    std::string_view text() const { return text_; }
    std::size_t position() const { return pos_; }
    bool failed() const { return error_.kind != Error::Kind::None; }
    const Error& error() const { return error_; }
    // Drops a data fault so that a lenient reader can go on; syntax faults stay.
    bool drop_data_error();

    // Next value's type after white space, without consuming it.
    Type peek() {
        skip_ws();
        return pos_ < text_.size() ? kTypeOf[static_cast<unsigned char>(text_[pos_])] : Type::End;
    }
    // After the last value only white space may follow.
    bool finish();

    bool read_null(std::string_view expected);
    // Consumes a null if one is next; for optional values.
    bool take_null();
    bool read_bool(bool& out, std::string_view expected);
    bool read_u64(std::uint64_t& out, std::string_view expected);
    bool read_i64(std::int64_t& out, std::string_view expected);
    template <class Int>
    bool read_int(Int& out, std::string_view expected);
    bool read_f64(double& out, std::string_view expected);
    bool read_string(std::string& out, std::string_view expected);
    // The string without a copy where it has no escapes; valid until the next read.
    bool read_string_view(std::string_view& out, std::string_view expected);
    // A string taken as raw bytes: a lone escaped surrogate becomes its 3-byte encoding.
    bool read_string_bytes(std::string& out, std::string_view expected);
    // Any well-formed value, discarded.
    bool skip_value();
    bool read_content(BufferedContent& out);
    // Leading elements of a byte array in its compact form ("1,2,3"), taken in one tight
    // loop; stops before anything else and leaves it to the general element reading.
    std::size_t take_compact_bytes(Container& c, std::uint8_t* out, std::size_t max);
    // Inside an array: the elements still to come in a flat array, counted by the commas up
    // to the next closing bracket (more than the truth for a nested one); for reserving.
    std::size_t array_size_hint(const Container& c) const;

    bool begin_array(Container& c, std::string_view expected);
    // has: whether an element follows; the reader is then positioned at it.
    bool next_element(Container& c, bool& has);
    // After the last wanted element: the closing bracket, or a fault for more elements.
    bool end_array(Container& c);
    bool begin_object(Container& c, std::string_view expected);
    // key: valid until the next read. has: whether a member follows; positioned at its value.
    bool next_key(Container& c, std::string_view& key, bool& has);
    // The next member's name when it comes in the compact form exactly as `quoted_key`
    // (`"name":`, a name with nothing to escape): taken, positioned at the value. Anything
    // else leaves the reader where it was, for next_key.
    bool take_key(Container& c, std::string_view quoted_key);
    bool end_object(Container& c);
    // After a fault inside a container: close it if its closing bracket is next.
    void abandon(Container& c, char close);

    bool fail_data(std::string message);
    bool fail_syntax(const char* message);
    bool fail_invalid_type(std::string_view expected);
    bool fail_invalid_length(std::size_t n, std::string_view expected);

private:
    // The type a value starting with the byte has.
    static constexpr std::array<Type, 256> kTypeOf = [] {
        std::array<Type, 256> t{};
        t.fill(Type::Invalid);
        t['n'] = Type::Null;
        t['t'] = t['f'] = Type::Bool;
        t['"'] = Type::String;
        t['['] = Type::Array;
        t['{'] = Type::Object;
        t['-'] = Type::Number;
        for (char c = '0'; c <= '9'; ++c)
            t[static_cast<unsigned char>(c)] = Type::Number;
        return t;
    }();
    enum class Num : std::uint8_t { U64, I64, F64 };
    struct Number {
        Num kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    void skip_ws() {
        while (pos_ < text_.size() && is_ws(text_[pos_]))
            ++pos_;
    }
    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool scan_number(Number& n);
    bool scan_literal(std::string_view rest);
    bool scan_string(std::string& out, bool raw, std::string_view* view);
    [[gnu::noinline]] bool next_key_general(Container& c, std::string_view& key, bool& has);
    bool scan_escaped_string(std::string& out, bool raw, std::string_view* view);
    bool enter();
    bool read_int_checked(std::int64_t lo, std::int64_t hi, std::int64_t& out,
                          std::string_view expected);
    bool unexpected_found(std::string_view expected);
    bool fail_number(const Number& n, std::string_view expected);
    bool content_at(BufferedContent& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_;
    Error error_;
    std::string key_scratch_;
};

// ---- Reading from a buffered tree ----------------------------------------------------

class ContentReader {
public:
    explicit ContentReader(const BufferedContent& root) : cur_(&root) {}

    bool failed() const { return error_.kind != Error::Kind::None; }
    const Error& error() const { return error_; }
    bool drop_data_error();
    const BufferedContent& current() const { return *cur_; }

    Type peek();
    bool read_null(std::string_view expected);
    bool take_null();
    bool read_bool(bool& out, std::string_view expected);
    bool read_u64(std::uint64_t& out, std::string_view expected);
    bool read_i64(std::int64_t& out, std::string_view expected);
    template <class Int>
    bool read_int(Int& out, std::string_view expected);
    bool read_f64(double& out, std::string_view expected);
    bool read_string(std::string& out, std::string_view expected);
    bool read_string_view(std::string_view& out, std::string_view expected);
    bool read_string_bytes(std::string& out, std::string_view expected) {
        return read_string(out, expected);
    }
    bool skip_value() { return true; }
    bool read_content(BufferedContent& out);

    bool begin_array(Container& c, std::string_view expected);
    std::size_t array_size_hint(const Container& c) const {
        return static_cast<const BufferedContent*>(c.node)->items.size() - c.index;
    }
    bool next_element(Container& c, bool& has);
    bool end_array(Container& c);
    bool begin_object(Container& c, std::string_view expected);
    bool next_key(Container& c, std::string_view& key, bool& has);
    bool end_object(Container&) { return true; }
    void abandon(Container&, char) {}

    bool fail_data(std::string message);
    bool fail_invalid_type(std::string_view expected);
    bool fail_invalid_length(std::size_t n, std::string_view expected);

private:
    bool read_int_checked(std::int64_t lo, std::int64_t hi, std::int64_t& out,
                          std::string_view expected);
    bool fail_integer(std::string_view expected);

    const BufferedContent* cur_;
    Error error_;
};

template <class Int>
bool TextReader::read_int(Int& out, std::string_view expected) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 4);
    std::int64_t v;
    if (!read_int_checked(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), v,
                          expected))
        return false;
    out = static_cast<Int>(v);
    return true;
}

template <class Int>
bool ContentReader::read_int(Int& out, std::string_view expected) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 4);
    std::int64_t v;
    if (!read_int_checked(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), v,
                          expected))
        return false;
    out = static_cast<Int>(v);
    return true;
}

// ---- Shared forms --------------------------------------------------------------------

// Names listed for "unknown variant" messages: `A`, `A` or `B`, one of `A`, `B`, `C`.
std::string expected_names(std::span<const std::string_view> names);
bool fail_unknown_variant(auto& r, std::string_view name, std::span<const std::string_view> names) {
    return r.fail_data("unknown variant `" + std::string(name) + "`, expected " +
                       expected_names(names));
}
template <class Reader>
bool fail_missing_field(Reader& r, std::string_view field) {
    return r.fail_data("missing field `" + std::string(field) + "`");
}
template <class Reader>
bool fail_duplicate_field(Reader& r, std::string_view field) {
    return r.fail_data("duplicate field `" + std::string(field) + "`");
}

// Bytes: an array of integers 0 to 255.
template <class Reader, class Bytes>
bool read_bytes(Reader& r, Bytes& out) {
    Container c;
    if (!r.begin_array(c, "a sequence")) return false;
    out.clear();
    // Gathered in chunks so that the buffer does not grow byte by byte; the first full chunk
    // reserves room for the rest, so that a long array is not moved as it grows.
    std::uint8_t chunk[128];
    std::size_t n = 0;
    auto flush = [&] {
        if (out.empty() && n == sizeof chunk) out.reserve(n + r.array_size_hint(c));
        out.insert(out.end(), chunk, chunk + n);
        n = 0;
    };
    for (;;) {
        if constexpr (requires { r.take_compact_bytes(c, chunk, n); }) {
            n += r.take_compact_bytes(c, chunk + n, sizeof chunk - n);
            if (n == sizeof chunk) {
                flush();
                continue;
            }
        }
        bool has;
        if (!r.next_element(c, has)) break;
        if (!has) {
            flush();
            return r.end_array(c);
        }
        if (!r.read_int(chunk[n], "u8")) break;
        if (++n == sizeof chunk) flush();
    }
    r.abandon(c, ']');
    return false;
}

// An object whose member values all read with read_value; a repeated name keeps the last.
template <class Reader, class Map, class ReadValue>
bool read_map(Reader& r, Map& out, ReadValue&& read_value) {
    Container c;
    if (!r.begin_object(c, "a map")) return false;
    for (;;) {
        std::string_view key;
        bool has;
        if (!r.next_key(c, key, has)) break;
        if (!has) return r.end_object(c);
        // Written maps come sorted, so the end is the usual place of a new name. The entry is
        // made first, as the key's text may not survive the value's read, and the value is
        // read in place; after a failure the map is not used. The first entry reserves room
        // for sixteen: a settings map seldom holds more, and grown from one it would take four
        // blocks, and move its entries three times, before it held eight.
        const std::size_t size = out.size();
        if (size == 0) out.reserve(16);
        auto it = out.try_emplace(out.end(), key);
        // A repeated name: the last value holds.
        if (out.size() == size) it->second = typename Map::mapped_type{};
        if (!read_value(it->second)) break;
    }
    r.abandon(c, '}');
    return false;
}

// An object with one member per map entry, in the map's order.
template <class Map, class WriteValue>
void write_map(std::string& out, const Map& map, WriteValue&& write_value) {
    bool first = true;
    out.push_back('{');
    for (const auto& [key, value] : map) {
        write_key(out, key, first);
        write_value(value);
        first = false;
    }
    out.push_back('}');
}

// A fixed-size tuple: call element() before each element; it fails on a short array.
template <class Reader>
bool tuple_element(Reader& r, Container& c, std::size_t index, std::string_view expected) {
    bool has;
    if (!r.next_element(c, has)) return false;
    if (!has) return r.fail_invalid_length(index, expected);
    return true;
}

}  // namespace qtx_common::json
