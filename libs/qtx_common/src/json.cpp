#include "qtx_common/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qtx_common/utf8.hpp"

namespace qtx_common::json {

namespace {

// What a string byte needs: 0 copy, 1 quote, 2 backslash, 3 control character.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    return t;
}();

// A byte array element as written: its decimal digits and a comma, padded to four bytes.
struct ByteElement {
    char text[4];
    std::uint8_t size;
};
constexpr std::array<ByteElement, 256> kByteElements = [] {
    std::array<ByteElement, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        auto& e = t[b];
        if (b >= 100) e.text[e.size++] = static_cast<char>('0' + b / 100);
        if (b >= 10) e.text[e.size++] = static_cast<char>('0' + b / 10 % 10);
        e.text[e.size++] = static_cast<char>('0' + b % 10);
        e.text[e.size++] = ',';
    }
    return t;
}();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One element of a byte array's compact form at q: 1 to 3 digits without a leading zero,
// at most 255, then ',' or ']'. The end of its digits, or null for anything else. The
// checked form for the last few bytes of the text.
const char* compact_element_near_end(const char* q, const char* end, unsigned& v) {
    auto digit = [end](const char* at) {
        return at != end ? static_cast<unsigned>(static_cast<unsigned char>(*at) - '0') : 10u;
    };
    v = digit(q);
    if (v > 9) return nullptr;
    ++q;
    if (v != 0) {
        for (int k = 0; k < 2; ++k) {
            const unsigned d = digit(q);
            if (d > 9) break;
            v = v * 10 + d;
            ++q;
        }
    }
    if (q == end || (*q != ',' && *q != ']') || v > 255) return nullptr;
    return q;
}

// The digits of such an element with at least four bytes at q, so that no read needs a
// bounds check: their end, or null; the separator after them is the caller's to check.
inline const char* compact_digits(const char* q, unsigned& v) {
    const auto digit = [q](int k) {
        return static_cast<unsigned>(static_cast<unsigned char>(q[k])) - '0';
    };
    const unsigned d0 = digit(0), d1 = digit(1);
    if (d0 > 9) return nullptr;
    if (d1 > 9) {
        v = d0;
        return q + 1;
    }
    if (d0 == 0) return nullptr;
    const unsigned d2 = digit(2);
    if (d2 > 9) {
        v = d0 * 10 + d1;
        return q + 2;
    }
    v = d0 * 100 + d1 * 10 + d2;
    return v <= 255 ? q + 3 : nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format_double(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string found_string(std::string_view s) {
    return "string \"" + std::string(s) + "\"";
}

}  // namespace

std::string describe(const Error& error, std::string_view text) {
    std::size_t line = 1, line_start = 0;
    std::size_t end = std::min(error.offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return error.message + " at line " + std::to_string(line) + " column " +
           std::to_string(end - line_start);
}

std::string describe_unexpected(const BufferedContent& v) {
    using K = BufferedContent::Kind;
    switch (v.kind) {
        case K::Null:
            return "null";
        case K::Bool:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case K::U64:
            return "integer `" + std::to_string(v.u64) + "`";
        case K::I64:
            return "integer `" + std::to_string(v.i64) + "`";
        case K::F64:
            return "floating point `" + format_double(v.f64) + "`";
        case K::String:
            return found_string(v.string);
        case K::Array:
            return "sequence";
        case K::Object:
            break;
    }
    return "map";
}

std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.empty()) return "no variants";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// ---- Strings -------------------------------------------------------------------------

namespace {
// The last few bytes of the text, one at a time. Out of line: it is rare, and the loop,
// unrolled in place, would have every caller of the scan save registers for it.
[[gnu::noinline]] std::size_t plain_run_end_near_end(const char* s, std::size_t i, std::size_t n) {
    while (i < n && kStringClass[static_cast<unsigned char>(s[i])] == 0)
        ++i;
    return i;
}
}  // namespace

std::size_t detail::plain_run_end(std::string_view text, std::size_t from) {
    const char* const s = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
    // Sixteen bytes at a time in the vector unit: a lane is all ones where the byte is a
    // quote, a backslash or below 0x20.
#if defined(__SSE2__)
    // One mask bit per byte, in memory order.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
#else
    using Lanes = unsigned char __attribute__((vector_size(16)));
    while (i + 16 <= n) {
        Lanes v;
        std::memcpy(&v, s + i, 16);
        const auto hit = (v == '"') | (v == '\\') | (v < 0x20);
        std::uint64_t half[2];
        std::memcpy(half, &hit, 16);
        if (half[0] | half[1]) {
            // Lane order is memory order, so the first byte is the low one of a word on a
            // little-endian machine and the high one on a big-endian one.
            const bool low = half[0] != 0;
            const std::uint64_t w = low ? half[0] : half[1];
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(w)
                                                                       : std::countl_zero(w);
            return i + (low ? 0 : 8) + static_cast<std::size_t>(bit / 8);
        }
        i += 16;
    }
#endif
    return i < n ? plain_run_end_near_end(s, i, n) : i;
}

std::size_t detail::compact_byte_end(std::string_view text, std::size_t at, unsigned& value) {
    const char* const q = text.data() + at;
    const char* const end = text.data() + text.size();
    // Room for three digits and the separator spares every bounds check; the last few bytes
    // of the text take the checked form.
    const char* digits_end = nullptr;
    if (end - q < 4)
        digits_end = compact_element_near_end(q, end, value);
    else if (const char* d = compact_digits(q, value); d && (*d == ',' || *d == ']'))
        digits_end = d;
    return digits_end ? static_cast<std::size_t>(digits_end - text.data()) : std::string_view::npos;
}

namespace {
template <class Word>
Word load_word(const char* at) {
    Word w;
    std::memcpy(&w, at, sizeof w);
    return w;
}
}  // namespace

// The last word overlaps the one before it rather than going byte by byte.
bool detail::same_name(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* const p = a.data();
    const char* const q = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load_word<std::uint64_t>(p + i) != load_word<std::uint64_t>(q + i)) return false;
        return load_word<std::uint64_t>(p + n - 8) == load_word<std::uint64_t>(q + n - 8);
    }
    if (n >= 4)
        return load_word<std::uint32_t>(p) == load_word<std::uint32_t>(q) &&
               load_word<std::uint32_t>(p + n - 4) == load_word<std::uint32_t>(q + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
    return true;
}

// ---- Writing -------------------------------------------------------------------------

void detail::append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        p = text.data() + plain_run_end(text, static_cast<std::size_t>(p - text.data()));
        out.append(run, p);
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
}

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        out.append("[]");
        return;
    }
    // Each element goes out as a fixed copy of four bytes, "255," being the longest, and the
    // end moves on by its true length; the last comma becomes the closing bracket.
    std::size_t at = out.size();
    out.resize(at + 1 + bytes.size() * 4);
    char* p = out.data() + at;
    *p++ = '[';
    for (const std::uint8_t b : bytes) {
        std::memcpy(p, kByteElements[b].text, 4);
        p += kByteElements[b].size;
    }
    p[-1] = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    if (v == 0) {
        out.append(std::signbit(v) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    auto epos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view es = s.substr(epos + 1);
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    int n = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // position of the decimal point relative to the digits
    int e = kk - n;
    if (negative) out.push_back('-');
    if (e >= 0 && kk <= 13) {
        out.append(digits).append(static_cast<std::size_t>(e), '0').append(".0");
    } else if (kk > 0 && kk <= 13) {
        out.append(digits, 0, kk).append(".").append(digits, kk);
    } else if (kk > -6 && kk <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
    } else {
        out.push_back(digits[0]);
        if (n > 1) out.append(".").append(digits, 1);
        out.push_back('e');
        write_int(out, kk - 1);
    }
}

// ---- TextReader ----------------------------------------------------------------------

bool TextReader::fail_data(std::string message) {
    if (!failed()) error_ = {Error::Kind::Data, std::move(message), pos_};
    return false;
}

bool TextReader::fail_syntax(const char* message) {
    // A syntax fault outranks a data fault that a lenient reader might still drop.
    if (error_.kind != Error::Kind::Syntax) error_ = {Error::Kind::Syntax, message, pos_};
    return false;
}

bool TextReader::drop_data_error() {
    if (error_.kind != Error::Kind::Data) return false;
    error_ = {};
    return true;
}

bool TextReader::fail_invalid_length(std::size_t n, std::string_view expected) {
    return fail_data("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

bool TextReader::finish() {
    skip_ws();
    if (pos_ != text_.size()) return fail_syntax("trailing characters");
    return true;
}

bool TextReader::scan_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
        if (text_[pos_] != c) return fail_syntax("expected ident");
        ++pos_;
    }
    return true;
}

bool TextReader::scan_number(Number& n) {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* const start = begin + pos_;
    const char* p = start;
    bool negative = *p == '-';
    if (negative) ++p;
    auto fail_at = [&](const char* at, const char* message) {
        pos_ = static_cast<std::size_t>(at - begin);
        return fail_syntax(message);
    };
    if (p == end) return fail_at(p, "EOF while parsing a value");
    std::uint64_t m = 0;
    bool overflow = false;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return fail_at(p, "invalid number");
    } else if (is_digit(*p)) {
        // Nineteen digits always fit; only longer runs need the overflow check.
        const char* fast_end = p + std::min<std::ptrdiff_t>(end - p, 19);
        while (p != fast_end && is_digit(*p))
            m = m * 10 + static_cast<unsigned>(*p++ - '0');
        while (p != end && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p++ - '0');
            if (m > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflow = true;
            else if (!overflow)
                m = m * 10 + d;
        }
    } else {
        return fail_at(p, "invalid number");
    }
    bool is_float = false;
    if (p != end && *p == '.') {
        ++p;
        if (p == end || !is_digit(*p)) return fail_at(p, "invalid number");
        while (p != end && is_digit(*p))
            ++p;
        is_float = true;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return fail_at(p, "invalid number");
        while (p != end && is_digit(*p))
            ++p;
        is_float = true;
    }
    pos_ = static_cast<std::size_t>(p - begin);
    constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
    if (!is_float && !overflow) {
        if (!negative) {
            n = {Num::U64, m};
            return true;
        }
        // -0 has no integer form; it stays the floating-point -0.0.
        if (m != 0 && m <= kMinI64Magnitude) {
            n = {Num::I64, 0,
                 m == kMinI64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(m)};
            return true;
        }
    }
    // Fractions, exponents and integers beyond 64 bits are floating point.
    double d = 0;
    auto r = std::from_chars(start, p, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small a magnitude rounds to zero; only too large a one is refused.
        d = std::strtod(std::string(start, p).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return fail_syntax("invalid number");
    }
    if (!std::isfinite(d)) return fail_syntax("number out of range");
    n = {Num::F64, 0, 0, d};
    return true;
}

bool TextReader::scan_string(std::string& out, bool raw, std::string_view* view) {
    // The usual string has no escape: one scan to its closing quote.
    const std::size_t start = pos_ + 1;
    const std::size_t end = detail::plain_run_end(text_, start);
    if (end < text_.size() && text_[end] == '"') {
        pos_ = end + 1;
        if (view)
            *view = text_.substr(start, end - start);
        else
            out = std::string(text_.data() + start, end - start);
        return true;
    }
    return scan_escaped_string(out, raw, view);
}

bool TextReader::scan_escaped_string(std::string& out, bool raw, std::string_view* view) {
    ++pos_;  // opening quote
    out.clear();
    const char* base = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
        std::size_t run = pos_;
        pos_ = detail::plain_run_end(text_, pos_);
        if (pos_ >= size) return fail_syntax("EOF while parsing a string");
        char c = base[pos_];
        if (c == '"') {
            if (view && out.empty()) {
                *view = text_.substr(run, pos_ - run);
                ++pos_;
                return true;
            }
            out.append(base + run, pos_ - run);
            ++pos_;
            if (view) *view = out;
            return true;
        }
        out.append(base + run, pos_ - run);
        if (c != '\\')
            return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= size) return fail_syntax("EOF while parsing a string");
        switch (base[pos_++]) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) {
                    if (pos_ + 4 > size) {
                        pos_ = size;
                        return fail_syntax("EOF while parsing a string");
                    }
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(base[pos_++]);
                        if (h < 0) return fail_syntax("invalid escape");
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    return true;
                };
                std::uint32_t cp;
                if (!hex4(cp)) return false;
                for (;;) {
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        if (!raw) return fail_syntax("lone trailing surrogate in hex escape");
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    if (cp < 0xD800 || cp > 0xDBFF) {
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    // A leading surrogate wants an escaped trailing one right after it.
                    if (pos_ + 1 < size && base[pos_] == '\\' && base[pos_ + 1] == 'u') {
                        pos_ += 2;
                        std::uint32_t lo;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) +
                                                                   (lo - 0xDC00)));
                            break;
                        }
                        if (!raw) return fail_syntax("lone leading surrogate in hex escape");
                        append_utf8(out, static_cast<char32_t>(cp));
                        cp = lo;
                        continue;
                    }
                    if (!raw) return fail_syntax("lone leading surrogate in hex escape");
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                break;
            }
            default:
                return fail_syntax("invalid escape");
        }
    }
}

bool TextReader::unexpected_found(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case Type::Null:
            if (!scan_literal("null")) return false;
            found = "null";
            break;
        case Type::Bool: {
            bool t = text_[pos_] == 't';
            if (!scan_literal(t ? "true" : "false")) return false;
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Type::Number: {
            Number n;
            if (!scan_number(n)) return false;
            found = n.kind == Num::U64   ? "integer `" + std::to_string(n.u) + "`"
                    : n.kind == Num::I64 ? "integer `" + std::to_string(n.i) + "`"
                                         : "floating point `" + format_double(n.f) + "`";
            break;
        }
        case Type::String: {
            std::string s;
            if (!scan_string(s, true, nullptr)) return false;
            found = found_string(s);
            break;
        }
        case Type::Array:
            found = "sequence";
            break;
        case Type::Object:
            found = "map";
            break;
        case Type::Invalid:
            return fail_syntax("expected value");
        case Type::End:
            return fail_syntax("EOF while parsing a value");
    }
    return fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

bool TextReader::fail_invalid_type(std::string_view expected) {
    return unexpected_found(expected);
}

bool TextReader::read_null(std::string_view expected) {
    if (peek() != Type::Null) return unexpected_found(expected);
    return scan_literal("null");
}

bool TextReader::take_null() {
    if (peek() != Type::Null || text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
    if (peek() != Type::Bool) return unexpected_found(expected);
    out = text_[pos_] == 't';
    return scan_literal(out ? "true" : "false");
}

bool TextReader::fail_number(const Number& n, std::string_view expected) {
    if (n.kind == Num::F64)
        return fail_data("invalid type: floating point `" + format_double(n.f) + "`, expected " +
                         std::string(expected));
    return fail_data("invalid value: integer `" +
                     (n.kind == Num::U64 ? std::to_string(n.u) : std::to_string(n.i)) +
                     "`, expected " + std::string(expected));
}

bool TextReader::read_u64(std::uint64_t& out, std::string_view expected) {
    if (peek() != Type::Number) return unexpected_found(expected);
    Number n;
    if (!scan_number(n)) return false;
    if (n.kind != Num::U64) return fail_number(n, expected);
    out = n.u;
    return true;
}

bool TextReader::read_i64(std::int64_t& out, std::string_view expected) {
    if (peek() != Type::Number) return unexpected_found(expected);
    Number n;
    if (!scan_number(n)) return false;
    if (n.kind == Num::I64) {
        out = n.i;
    } else if (n.kind == Num::U64 &&
               n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(n.u);
    } else {
        return fail_number(n, expected);
    }
    return true;
}

bool TextReader::read_int_checked(std::int64_t lo, std::int64_t hi, std::int64_t& out,
                                  std::string_view expected) {
    if (peek() != Type::Number) return unexpected_found(expected);
    Number n;
    if (!scan_number(n)) return false;
    if (n.kind == Num::U64 && n.u <= static_cast<std::uint64_t>(hi)) {
        out = static_cast<std::int64_t>(n.u);
    } else if (n.kind == Num::I64 && n.i >= lo) {
        out = n.i;
    } else {
        return fail_number(n, expected);
    }
    return true;
}

bool TextReader::read_f64(double& out, std::string_view expected) {
    if (peek() != Type::Number) return unexpected_found(expected);
    Number n;
    if (!scan_number(n)) return false;
    out = n.kind == Num::U64   ? static_cast<double>(n.u)
          : n.kind == Num::I64 ? static_cast<double>(n.i)
                               : n.f;
    return true;
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
    if (peek() != Type::String) return unexpected_found(expected);
    return scan_string(out, false, nullptr);
}

bool TextReader::read_string_view(std::string_view& out, std::string_view expected) {
    if (peek() != Type::String) return unexpected_found(expected);
    return scan_string(key_scratch_, false, &out);
}

bool TextReader::read_string_bytes(std::string& out, std::string_view expected) {
    if (peek() != Type::String) return unexpected_found(expected);
    return scan_string(out, true, nullptr);
}

std::size_t TextReader::array_size_hint(const Container&) const {
    std::size_t end = text_.find(']', pos_);
    if (end == std::string_view::npos) return 0;
    std::string_view inside = text_.substr(pos_, end - pos_);
    if (inside.find_first_not_of(" \t\n\r") == std::string_view::npos) return 0;
    return static_cast<std::size_t>(std::count(inside.begin(), inside.end(), ',')) + 1;
}

std::size_t TextReader::take_compact_bytes(Container& c, std::uint8_t* out, std::size_t max) {
    // Kept in locals: a store through `out` may alias the reader's members. What does not
    // fit the compact form is left to the general path.
    const std::string_view text = text_;
    std::size_t pos = pos_;
    std::size_t n = 0;
    unsigned v;
    if (c.first && max > 0) {
        const std::size_t next = detail::compact_byte_end(text, pos, v);
        if (next == std::string_view::npos) return 0;
        out[n++] = static_cast<std::uint8_t>(v);
        pos = next;
        c.first = false;
    }
    // While a comma and four more bytes follow, an element needs no bounds check. The comma
    // after one starts the next; a closing bracket ends the run.
    const char* p = text.data() + pos;
    const char* const stop = text.data() + (text.size() >= 5 ? text.size() - 4 : 0);
    bool more = true;
    while (more && p < stop && n < max) {
        // An element with its comma takes at most four bytes, so this many elements start
        // before the stop without a check of their own.
        const std::size_t batch = std::min(static_cast<std::size_t>(stop - p + 3) / 4, max - n);
        for (const std::size_t last = n + batch; n < last;) {
            const char* const digits_end = *p == ',' ? compact_digits(p + 1, v) : nullptr;
            if (!digits_end) {
                more = false;
                break;
            }
            out[n] = static_cast<std::uint8_t>(v);
            if (*digits_end != ',') {
                if (*digits_end == ']') {
                    ++n;
                    p = digits_end;
                }
                more = false;
                break;
            }
            ++n;
            p = digits_end;
        }
    }
    pos = static_cast<std::size_t>(p - text.data());
    while (n < max && pos < text.size() && text[pos] == ',') {
        const std::size_t next = detail::compact_byte_end(text, pos + 1, v);
        if (next == std::string_view::npos) break;
        out[n++] = static_cast<std::uint8_t>(v);
        pos = next;
    }
    pos_ = pos;
    return n;
}

bool TextReader::enter() {
    if (depth_ == 0) return fail_syntax("recursion limit exceeded");
    --depth_;
    ++pos_;
    return true;
}

bool TextReader::begin_array(Container& c, std::string_view expected) {
    if (peek() != Type::Array) return unexpected_found(expected);
    c = {};
    return enter();
}

bool TextReader::next_element(Container& c, bool& has) {
    skip_ws();
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a list");
    char ch = text_[pos_];
    has = ch != ']';
    if (!has) return true;
    if (c.first) {
        c.first = false;
        return true;
    }
    if (ch != ',') return fail_syntax("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_syntax("trailing comma");
    return true;
}

bool TextReader::end_array(Container&) {
    ++depth_;
    skip_ws();
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a list");
    if (text_[pos_] == ']') {
        ++pos_;
        return true;
    }
    if (text_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') return fail_syntax("trailing comma");
    }
    return fail_syntax("trailing characters");
}

bool TextReader::begin_object(Container& c, std::string_view expected) {
    if (peek() != Type::Object) return unexpected_found(expected);
    c = {};
    return enter();
}

bool TextReader::next_key(Container& c, std::string_view& key, bool& has) {
    // Compact text: the comma (none before the first member), the name without escapes and
    // the colon right after it. Anything else takes the general path below.
    const std::size_t at = pos_ + (c.first ? 0 : 1);
    if (at < text_.size() && text_[at] == '"' && (c.first || text_[pos_] == ',')) {
        const std::size_t end = detail::plain_run_end(text_, at + 1);
        if (end + 1 < text_.size() && text_[end] == '"' && text_[end + 1] == ':') {
            key = text_.substr(at + 1, end - at - 1);
            pos_ = end + 2;
            c.first = false;
            has = true;
            return true;
        }
    }
    return next_key_general(c, key, has);
}

bool TextReader::take_key(Container& c, std::string_view quoted_key) {
    const std::size_t at = pos_ + (c.first ? 0 : 1);
    if (at + quoted_key.size() > text_.size() || !(c.first || text_[pos_] == ',') ||
        !detail::same_name(text_.substr(at, quoted_key.size()), quoted_key))
        return false;
    pos_ = at + quoted_key.size();
    c.first = false;
    return true;
}

// Kept out of line, so that the compact path above stays a leaf with few registers to save.
bool TextReader::next_key_general(Container& c, std::string_view& key, bool& has) {
    skip_ws();
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing an object");
    has = text_[pos_] != '}';
    if (!has) return true;
    if (!c.first) {
        if (text_[pos_] != ',') return fail_syntax("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value");
        if (text_[pos_] == '}') return fail_syntax("trailing comma");
    }
    c.first = false;
    if (text_[pos_] != '"') return fail_syntax("key must be a string");
    if (!scan_string(key_scratch_, false, &key)) return false;
    skip_ws();
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing an object");
    if (text_[pos_] != ':') return fail_syntax("expected `:`");
    ++pos_;
    return true;
}

bool TextReader::end_object(Container&) {
    ++depth_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
    }
    return fail_syntax(pos_ >= text_.size() ? "EOF while parsing an object"
                                            : "trailing characters");
}

void TextReader::abandon(Container&, char close) {
    ++depth_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == close) ++pos_;
}

bool TextReader::skip_value() {
    switch (peek()) {
        case Type::Null:
            return scan_literal("null");
        case Type::Bool:
            return scan_literal(text_[pos_] == 't' ? "true" : "false");
        case Type::Number: {
            Number n;
            return scan_number(n);
        }
        case Type::String:
            return scan_string(key_scratch_, true, nullptr);
        case Type::Array: {
            Container c;
            if (!begin_array(c, "")) return false;
            for (;;) {
                bool has;
                if (!next_element(c, has)) break;
                if (!has) return end_array(c);
                if (!skip_value()) break;
            }
            abandon(c, ']');
            return false;
        }
        case Type::Object: {
            Container c;
            if (!begin_object(c, "")) return false;
            for (;;) {
                std::string_view key;
                bool has;
                if (!next_key(c, key, has)) break;
                if (!has) return end_object(c);
                if (!skip_value()) break;
            }
            abandon(c, '}');
            return false;
        }
        case Type::Invalid:
            return fail_syntax("expected value");
        case Type::End:
            break;
    }
    return fail_syntax("EOF while parsing a value");
}

bool TextReader::read_content(BufferedContent& out) {
    using K = BufferedContent::Kind;
    switch (peek()) {
        case Type::Null:
            out.kind = K::Null;
            return scan_literal("null");
        case Type::Bool:
            out.kind = K::Bool;
            out.boolean = text_[pos_] == 't';
            return scan_literal(out.boolean ? "true" : "false");
        case Type::Number: {
            Number n;
            if (!scan_number(n)) return false;
            out.kind = n.kind == Num::U64 ? K::U64 : n.kind == Num::I64 ? K::I64 : K::F64;
            out.u64 = n.u;
            out.i64 = n.i;
            out.f64 = n.f;
            return true;
        }
        case Type::String:
            out.kind = K::String;
            return scan_string(out.string, false, nullptr);
        case Type::Array: {
            Container c;
            if (!begin_array(c, "")) return false;
            out.kind = K::Array;
            for (;;) {
                bool has;
                if (!next_element(c, has)) break;
                if (!has) return end_array(c);
                if (!read_content(out.items.emplace_back())) break;
            }
            abandon(c, ']');
            return false;
        }
        case Type::Object: {
            Container c;
            if (!begin_object(c, "")) return false;
            out.kind = K::Object;
            for (;;) {
                std::string_view key;
                bool has;
                if (!next_key(c, key, has)) break;
                if (!has) return end_object(c);
                out.names.emplace_back(key);
                if (!read_content(out.items.emplace_back())) break;
            }
            abandon(c, '}');
            return false;
        }
        case Type::Invalid:
            return fail_syntax("expected value");
        case Type::End:
            break;
    }
    return fail_syntax("EOF while parsing a value");
}

// ---- ContentReader -------------------------------------------------------------------

bool ContentReader::fail_data(std::string message) {
    if (!failed()) error_ = {Error::Kind::Data, std::move(message), 0};
    return false;
}

bool ContentReader::drop_data_error() {
    if (error_.kind != Error::Kind::Data) return false;
    error_ = {};
    return true;
}

bool ContentReader::fail_invalid_type(std::string_view expected) {
    return fail_data("invalid type: " + describe_unexpected(*cur_) + ", expected " +
                     std::string(expected));
}

bool ContentReader::fail_invalid_length(std::size_t n, std::string_view expected) {
    return fail_data("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Type ContentReader::peek() {
    using K = BufferedContent::Kind;
    switch (cur_->kind) {
        case K::Null:
            return Type::Null;
        case K::Bool:
            return Type::Bool;
        case K::U64:
        case K::I64:
        case K::F64:
            return Type::Number;
        case K::String:
            return Type::String;
        case K::Array:
            return Type::Array;
        case K::Object:
            break;
    }
    return Type::Object;
}

bool ContentReader::read_null(std::string_view expected) {
    return peek() == Type::Null || fail_invalid_type(expected);
}

bool ContentReader::take_null() {
    return peek() == Type::Null;
}

bool ContentReader::read_bool(bool& out, std::string_view expected) {
    if (cur_->kind != BufferedContent::Kind::Bool) return fail_invalid_type(expected);
    out = cur_->boolean;
    return true;
}

bool ContentReader::fail_integer(std::string_view expected) {
    auto text = cur_->kind == BufferedContent::Kind::U64 ? std::to_string(cur_->u64)
                                                         : std::to_string(cur_->i64);
    return fail_data("invalid value: integer `" + text + "`, expected " + std::string(expected));
}

bool ContentReader::read_u64(std::uint64_t& out, std::string_view expected) {
    switch (cur_->kind) {
        case BufferedContent::Kind::U64:
            out = cur_->u64;
            return true;
        case BufferedContent::Kind::I64:
            return fail_integer(expected);
        default:
            return fail_invalid_type(expected);
    }
}

bool ContentReader::read_i64(std::int64_t& out, std::string_view expected) {
    switch (cur_->kind) {
        case BufferedContent::Kind::I64:
            out = cur_->i64;
            return true;
        case BufferedContent::Kind::U64:
            if (cur_->u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail_integer(expected);
            out = static_cast<std::int64_t>(cur_->u64);
            return true;
        default:
            return fail_invalid_type(expected);
    }
}

bool ContentReader::read_int_checked(std::int64_t lo, std::int64_t hi, std::int64_t& out,
                                     std::string_view expected) {
    switch (cur_->kind) {
        case BufferedContent::Kind::U64:
            if (cur_->u64 > static_cast<std::uint64_t>(hi)) return fail_integer(expected);
            out = static_cast<std::int64_t>(cur_->u64);
            return true;
        case BufferedContent::Kind::I64:
            if (cur_->i64 < lo) return fail_integer(expected);
            out = cur_->i64;
            return true;
        default:
            return fail_invalid_type(expected);
    }
}

bool ContentReader::read_f64(double& out, std::string_view expected) {
    switch (cur_->kind) {
        case BufferedContent::Kind::U64:
            out = static_cast<double>(cur_->u64);
            return true;
        case BufferedContent::Kind::I64:
            out = static_cast<double>(cur_->i64);
            return true;
        case BufferedContent::Kind::F64:
            out = cur_->f64;
            return true;
        default:
            return fail_invalid_type(expected);
    }
}

bool ContentReader::read_string(std::string& out, std::string_view expected) {
    if (cur_->kind != BufferedContent::Kind::String) return fail_invalid_type(expected);
    out = cur_->string;
    return true;
}

bool ContentReader::read_string_view(std::string_view& out, std::string_view expected) {
    if (cur_->kind != BufferedContent::Kind::String) return fail_invalid_type(expected);
    out = cur_->string;
    return true;
}

bool ContentReader::read_content(BufferedContent& out) {
    out = *cur_;
    return true;
}

bool ContentReader::begin_array(Container& c, std::string_view expected) {
    if (cur_->kind != BufferedContent::Kind::Array) return fail_invalid_type(expected);
    c = {true, cur_, 0};
    return true;
}

bool ContentReader::next_element(Container& c, bool& has) {
    const auto& node = *static_cast<const BufferedContent*>(c.node);
    has = c.index < node.items.size();
    if (has) cur_ = &node.items[c.index++];
    return true;
}

bool ContentReader::end_array(Container& c) {
    const auto& node = *static_cast<const BufferedContent*>(c.node);
    if (c.index == node.items.size()) return true;
    return fail_invalid_length(
        node.items.size(),
        c.index == 1 ? "1 element in sequence" : std::to_string(c.index) + " elements in sequence");
}

bool ContentReader::begin_object(Container& c, std::string_view expected) {
    if (cur_->kind != BufferedContent::Kind::Object) return fail_invalid_type(expected);
    c = {true, cur_, 0};
    return true;
}

bool ContentReader::next_key(Container& c, std::string_view& key, bool& has) {
    const auto& node = *static_cast<const BufferedContent*>(c.node);
    has = c.index < node.items.size();
    if (has) {
        key = node.names[c.index];
        cur_ = &node.items[c.index];
        ++c.index;
    }
    return true;
}

}  // namespace qtx_common::json
