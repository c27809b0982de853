#include "qtx_common/proxy/url.hpp"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "../text_chars.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/utf8.hpp"

namespace qtx_common::proxy {

namespace {

// In the enumeration's order, from its first value.
constexpr std::string_view kKindNames[] = {
    "EmptyHost",
    "IdnaError",
    "InvalidPort",
    "InvalidIpv4Address",
    "InvalidIpv6Address",
    "InvalidDomainCharacter",
    "RelativeUrlWithoutBase",
    "RelativeUrlWithCannotBeABaseBase",
    "SetHostOnCannotBeABaseUrl",
    "Overflow",
};
using Entries = ErrorTable<UrlParseErrorKind>;
static_assert(std::size(kKindNames) == static_cast<std::size_t>(UrlParseErrorKind::Overflow));
static_assert(std::size(Entries::entries) == std::size(kKindNames));

constexpr bool entries_in_order() {
    for (std::size_t i = 0; i < std::size(Entries::entries); ++i)
        if (static_cast<std::size_t>(Entries::entries[i].value) != i + 1) return false;
    return true;
}
static_assert(entries_in_order());

std::size_t index_of(UrlParseErrorKind kind) {
    return static_cast<std::size_t>(kind) - 1;
}

}  // namespace

std::string_view url_parse_error_text(UrlParseErrorKind kind) {
    return Entries::entries[index_of(kind)].message;
}

std::string_view url_parse_error_debug(UrlParseErrorKind kind) {
    return kKindNames[index_of(kind)];
}

UrlParseErrorKind url_parse_error_kind(const Error& error) {
    return static_cast<UrlParseErrorKind>(error.code.value());
}

namespace {

using text_chars::is_alpha;
using text_chars::is_digit;
using text_chars::is_hex;

constexpr std::size_t kMaxUrlBytes = std::numeric_limits<std::uint32_t>::max();

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The percent-encode sets, nested as the Standard defines them. Bytes of non-ASCII code
// points are in every set.
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::Query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::SpecialQuery:
            return in_encode_set(b, EncodeSet::Query) || b == '\'';
        case EncodeSet::Path:
            return in_encode_set(b, EncodeSet::Query) || b == '?' || b == '`' || b == '{' ||
                   b == '}';
        case EncodeSet::Userinfo:
            return in_encode_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' ||
                   b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
    }
    return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
    const auto b = static_cast<unsigned char>(c);
    if (!in_encode_set(b, set)) {
        out.push_back(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

bool is_forbidden_host_byte(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_byte(c) || b < 0x20 || c == '%' || b == 0x7F;
}

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool is_special(std::string_view scheme) {
    return default_port(scheme) >= 0;
}

// ---- IPv4 ----

// A number part in decimal, "0x" hex or "0" octal; nullopt when it does not read. Values past
// 2^32 saturate: every use of such a value fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && unsigned(c - '0') < radix);
        if (!ok) return std::nullopt;
        value = value * radix + static_cast<unsigned>(hex_value(c));
        if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 33;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last)
        all_digits = all_digits && is_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t last = numbers.back();
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':' && !eof()) {
        if (at(p + 1) != ':' || p + 1 >= input.size()) return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (!eof() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (eof() || !is_digit(at(p))) return std::nullopt;
                while (!eof() && is_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = number;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + number;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8;
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- hosts ----

struct ParsedHost {
    std::string text;
    HostKind kind;
};

using HostResult = std::variant<ParsedHost, UrlParseErrorKind>;

// ASCII text without an "xn--" label is only lower-cased; anything else goes through UTS 46
// (non-transitional, no STD3 rules), as the Standard's domain to ASCII with beStrict false.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    bool punycode_label = false;
    for (auto label : split_dots(domain))
        punycode_label =
            punycode_label || (label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                               ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
    if (ascii && !punycode_label) {
        std::string out = domain;
        for (char& c : out)
            c = ascii_lower(c);
        return out;
    }
    // UTF-8 decoding replaces an invalid sequence with U+FFFD, which UTS 46 disallows.
    if (!is_valid_utf8(domain)) return std::nullopt;
    char* output = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&output),
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
    if (rc != IDN2_OK || output == nullptr) return std::nullopt;
    return std::string(output);
}

HostResult parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return UrlParseErrorKind::InvalidIpv6Address;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return UrlParseErrorKind::InvalidIpv6Address;
        return ParsedHost{serialize_ipv6(*address), HostKind::Ipv6};
    }
    if (!special) {
        std::string out;
        for (char c : input) {
            if (is_forbidden_host_byte(c)) return UrlParseErrorKind::InvalidDomainCharacter;
            append_encoded(out, c, EncodeSet::C0Control);
        }
        return ParsedHost{out, out.empty() ? HostKind::Empty : HostKind::Opaque};
    }
    const std::string domain = percent_decode(input);
    // UTS 46 without STD3 rules keeps these bytes, and the Standard then rejects them as
    // forbidden; checking first keeps that answer where libidn2's IDNA2008 rules would give
    // an international name error, and keeps a NUL out of its C string.
    for (char c : domain)
        if (is_forbidden_domain_byte(c) && c != '\x7F')
            return UrlParseErrorKind::InvalidDomainCharacter;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return UrlParseErrorKind::IdnaError;
    if (ascii->empty()) return UrlParseErrorKind::EmptyHost;
    for (char c : *ascii)
        if (is_forbidden_domain_byte(c)) return UrlParseErrorKind::InvalidDomainCharacter;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return UrlParseErrorKind::InvalidIpv4Address;
        return ParsedHost{serialize_ipv4(*address), HostKind::Ipv4};
    }
    return ParsedHost{*ascii, HostKind::Domain};
}

// ---- the state machine ----

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4)
        return (s[0] == '.' && is_single_dot(s.substr(1))) ||
               (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// Trims C0 controls and spaces at both ends, drops tabs and newlines, and replaces invalid
// UTF-8 as decoding text would.
std::string preprocess(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return is_valid_utf8(out) ? out : utf8_lossy(out);
}

std::string serialize(const Url& url, bool opaque_path, const std::vector<std::string>& path) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        // Keeps "//" at the start of a host-less path from reading as an authority.
        out += "/.";
    }
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

constexpr int kEof = -1;

// The basic URL parser over one preprocessed input: one member function per state, each
// taking the code point at the pointer (kEof past the end); the authority, host and port
// states read their whole run at once. A state that leaves the pointer one back has the next
// state see the same code point again.
class UrlParser {
public:
    explicit UrlParser(std::string input)
        : input_(std::move(input)), n_(static_cast<std::ptrdiff_t>(input_.size())) {}

    std::variant<Url, UrlParseErrorKind> run() {
        for (p_ = 0;; ++p_) {
            if (auto error = step(at(p_))) return *error;
            if (p_ >= n_) break;
        }
        // A scheme alone, without ":", never reaches here: the scheme state fails at the end.
        if (!opaque_path_) {
            for (const auto& segment : path_)
                url_.path += "/" + segment;
        }
        url_.href = serialize(url_, opaque_path_, path_);
        if (url_.href.size() > kMaxUrlBytes) return UrlParseErrorKind::Overflow;
        return std::move(url_);
    }

private:
    using Failure = std::optional<UrlParseErrorKind>;

    Failure step(int c) {
        switch (state_) {
            case State::SchemeStart:
                return scheme_start(c);
            case State::Scheme:
                return scheme(c);
            case State::SpecialAuthoritySlashes:
                return special_authority_slashes(c);
            case State::SpecialAuthorityIgnoreSlashes:
                return special_authority_ignore_slashes(c);
            case State::PathOrAuthority:
                return path_or_authority(c);
            case State::Authority:
                return authority();
            case State::Host:
                return host();
            case State::Port:
                return port();
            case State::PathStart:
                return path_start(c);
            case State::Path:
                return path(c);
            case State::OpaquePath:
                return opaque_path(c);
            case State::Query:
                return query(c);
            case State::Fragment:
                return fragment(c);
        }
        return std::nullopt;
    }

    Failure scheme_start(int c) {
        if (c == kEof || !is_alpha(static_cast<char>(c)))
            return UrlParseErrorKind::RelativeUrlWithoutBase;
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
        return std::nullopt;
    }

    Failure scheme(int c) {
        if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
            buffer_.push_back(ascii_lower(static_cast<char>(c)));
            return std::nullopt;
        }
        if (c != ':') return UrlParseErrorKind::RelativeUrlWithoutBase;
        url_.scheme = std::exchange(buffer_, {});
        special_ = is_special(url_.scheme);
        if (special_) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (next_is('/')) {
            state_ = State::PathOrAuthority;
            ++p_;
        } else {
            opaque_path_ = true;
            state_ = State::OpaquePath;
        }
        return std::nullopt;
    }

    Failure special_authority_slashes(int c) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/'))
            ++p_;
        else
            --p_;
        return std::nullopt;
    }

    Failure special_authority_ignore_slashes(int c) {
        if (c != '/' && c != '\\') {
            state_ = State::Authority;
            --p_;
        }
        return std::nullopt;
    }

    Failure path_or_authority(int c) {
        if (c == '/') {
            state_ = State::Authority;
        } else {
            state_ = State::Path;
            --p_;
        }
        return std::nullopt;
    }

    // The user information up to the authority's last "@", percent-encoded and split at its
    // first ":"; the host then starts after that "@".
    Failure authority() {
        const std::string_view run = run_to_authority_end();
        const auto parts = url_authority_parts(run);
        if (parts.userinfo) {
            if (parts.host_port.empty()) return UrlParseErrorKind::EmptyHost;
            bool password_token_seen = false;
            for (const char b : *parts.userinfo) {
                if (b == ':' && !password_token_seen) {
                    password_token_seen = true;
                    continue;
                }
                append_encoded(password_token_seen ? url_.password : url_.username, b,
                               EncodeSet::Userinfo);
            }
        }
        p_ += static_cast<std::ptrdiff_t>(run.size() - parts.host_port.size()) - 1;
        state_ = State::Host;
        return std::nullopt;
    }

    // The host up to the first ":" outside brackets, then the port, or the authority's end.
    Failure host() {
        const std::string_view run = run_to_authority_end();
        const auto parts = url_host_parts(run);
        if (parts.port ? parts.host.empty() : special_ && parts.host.empty())
            return UrlParseErrorKind::EmptyHost;
        auto parsed = parse_host(parts.host, special_);
        if (auto* e = std::get_if<UrlParseErrorKind>(&parsed)) return *e;
        auto& h = std::get<ParsedHost>(parsed);
        url_.host = std::move(h.text);
        url_.host_kind = h.kind;
        p_ += static_cast<std::ptrdiff_t>(parts.host.size());
        if (parts.port) {
            state_ = State::Port;
        } else {
            state_ = State::PathStart;
            --p_;
        }
        return std::nullopt;
    }

    // Digits only up to the authority's end; none leaves the URL without a port, and the
    // scheme's default port is dropped.
    Failure port() {
        const std::string_view run = run_to_authority_end();
        if (!run.empty()) {
            const auto value = read_port(run);
            if (!value) return UrlParseErrorKind::InvalidPort;
            if (static_cast<int>(*value) == default_port(url_.scheme))
                url_.port.reset();
            else
                url_.port = *value;
        }
        p_ += static_cast<std::ptrdiff_t>(run.size()) - 1;
        state_ = State::PathStart;
        return std::nullopt;
    }

    Failure path_start(int c) {
        if (special_) {
            state_ = State::Path;
            if (!slash_like(c)) --p_;
        } else if (!start_query_or_fragment(c) && c != kEof) {
            state_ = State::Path;
            if (c != '/') --p_;
        }
        return std::nullopt;
    }

    Failure path(int c) {
        if (!ends_path_segment(c)) {
            append_encoded(buffer_, static_cast<char>(c), EncodeSet::Path);
            return std::nullopt;
        }
        if (is_double_dot(buffer_)) {
            if (!path_.empty()) path_.pop_back();
            if (!slash_like(c)) path_.emplace_back();
        } else if (is_single_dot(buffer_)) {
            if (!slash_like(c)) path_.emplace_back();
        } else {
            path_.push_back(buffer_);
        }
        buffer_.clear();
        start_query_or_fragment(c);
        return std::nullopt;
    }

    Failure opaque_path(int c) {
        if (!start_query_or_fragment(c) && c != kEof)
            append_encoded(url_.path, static_cast<char>(c), EncodeSet::C0Control);
        return std::nullopt;
    }

    Failure query(int c) {
        if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
        } else if (c != kEof) {
            append_encoded(*url_.query, static_cast<char>(c),
                           special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return std::nullopt;
    }

    Failure fragment(int c) {
        if (c != kEof) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::Fragment);
        return std::nullopt;
    }

    int at(std::ptrdiff_t p) const {
        return p < n_ ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p)]) : kEof;
    }
    bool next_is(char c) const { return at(p_ + 1) == c; }
    bool slash_like(int c) const { return c == '/' || (special_ && c == '\\'); }
    bool ends_path_segment(int c) const {
        return c == kEof || slash_like(c) || c == '?' || c == '#';
    }

    // From the pointer up to what ends an authority: the end, a slash, "?" or "#".
    std::string_view run_to_authority_end() const {
        auto end = p_;
        while (!ends_path_segment(at(end)))
            ++end;
        return std::string_view(input_).substr(static_cast<std::size_t>(p_),
                                               static_cast<std::size_t>(end - p_));
    }

    // At "?" or "#" the query or the fragment starts; false for any other c.
    bool start_query_or_fragment(int c) {
        if (c == '?') {
            url_.query.emplace();
            state_ = State::Query;
            return true;
        }
        if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
            return true;
        }
        return false;
    }

    const std::string input_;
    const std::ptrdiff_t n_;
    std::ptrdiff_t p_ = 0;
    State state_ = State::SchemeStart;
    bool special_ = false;
    bool opaque_path_ = false;
    std::string buffer_;
    Url url_;
    std::vector<std::string> path_;
};

}  // namespace

UrlAuthorityParts url_authority_parts(std::string_view authority) {
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {std::nullopt, authority};
    return {authority.substr(0, at), authority.substr(at + 1)};
}

UrlHostParts url_host_parts(std::string_view host_and_port) {
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
        const char c = host_and_port[i];
        if (c == ':' && !inside_brackets)
            return {host_and_port.substr(0, i), host_and_port.substr(i + 1)};
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    return {host_and_port, std::nullopt};
}

Result<Url> parse_url(std::string_view raw) {
    if (raw.size() > kMaxUrlBytes) return make_error(make_error_code(UrlParseErrorKind::Overflow));
    auto parsed = UrlParser(preprocess(raw)).run();
    if (const auto* kind = std::get_if<UrlParseErrorKind>(&parsed))
        return make_error(make_error_code(*kind));
    return std::get<Url>(std::move(parsed));
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace qtx_common::proxy
