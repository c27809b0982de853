// A URL reader for proxy addresses: the WHATWG basic URL parser for absolute URLs (no base, no
// state override), with http, https, ws, wss and ftp as the special schemes. Pure: no I/O,
// nothing logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "qtx_common/error_category.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// Why a URL did not parse: the codes of the "url" category.
enum class UrlParseErrorKind : std::uint8_t {
    EmptyHost = 1,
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

using qtx_common::make_error_code;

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
// newlines anywhere are removed. The error's code is a UrlParseErrorKind, its message the
// kind's text.
Result<Url> parse_url(std::string_view input);
// The kind of a parse_url error.
UrlParseErrorKind url_parse_error_kind(const Error& error);

// An authority (the text between "//" and the path, query or fragment) split at its last "@":
// the user information before it, when there is one, and the host and port after it.
struct UrlAuthorityParts {
    std::optional<std::string_view> userinfo;
    std::string_view host_port;
};
UrlAuthorityParts url_authority_parts(std::string_view authority);

// A host and port split at the first ":" outside brackets: the host ("[v6]" keeps its
// brackets), and the port's text when there is a ":".
struct UrlHostParts {
    std::string_view host;
    std::optional<std::string_view> port;
};
UrlHostParts url_host_parts(std::string_view host_and_port);

// Decodes every "%XX" (hex digits, either case) into its byte; other bytes, a lone "%"
// included, stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace qtx_common::proxy

template <>
struct qtx_common::ErrorTable<qtx_common::proxy::UrlParseErrorKind> {
    using Kind = qtx_common::proxy::UrlParseErrorKind;
    static constexpr const char* name = "url";
    static constexpr ErrorEntry<Kind> entries[] = {
        {Kind::EmptyHost, "empty host"},
        {Kind::IdnaError, "invalid international domain name"},
        {Kind::InvalidPort, "invalid port number"},
        {Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {Kind::InvalidDomainCharacter, "invalid domain character"},
        {Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {Kind::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
        {Kind::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn\u2019t have a host to set"},
        {Kind::Overflow, "URLs more than 4 GB are not supported"},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::proxy::UrlParseErrorKind> : std::true_type {};
