// A URL reader for proxy addresses: the WHATWG basic URL parser for absolute URLs (no base, no
// state override), with http, https, ws, wss and ftp as the special schemes. Pure: no I/O,
// nothing logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qtx_common::proxy {

enum class UrlParseErrorKind : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};

// The error's text, for example "invalid port number".
std::string_view url_parse_error_text(UrlParseErrorKind kind);
// The enumerator's name, for example "InvalidPort".
std::string_view url_parse_error_debug(UrlParseErrorKind kind);

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string href;      // the whole URL serialised
    std::string scheme;    // lower case, without ":"
    std::string username;  // as serialised: percent-encoding kept
    std::string password;  // as serialised; empty when none
    // Serialised host: a domain, dotted IPv4, "[v6]" or an opaque host; "" for an empty host;
    // nullopt when the URL has no host.
    std::optional<std::string> host;
    HostKind host_kind = HostKind::Empty;  // meaningful when host is set
    std::optional<std::uint16_t> port;     // nullopt when absent or the scheme's default
    std::string path;                      // serialised, including an opaque path
    std::optional<std::string> query;      // without "?"
    std::optional<std::string> fragment;   // without "#"

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed; tabs and
// newlines anywhere are removed.
std::variant<Url, UrlParseErrorKind> parse_url(std::string_view input);

// Decodes every "%XX" (hex digits, either case) into its byte; other bytes, a lone "%"
// included, stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace qtx_common::proxy
