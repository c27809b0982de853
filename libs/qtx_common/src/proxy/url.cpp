#include "qtx_common/proxy/url.hpp"

namespace qtx_common::proxy {

std::string_view url_parse_error_text(UrlParseErrorKind kind) {
    switch (kind) {
        case UrlParseErrorKind::EmptyHost:
            return "empty host";
        case UrlParseErrorKind::IdnaError:
            return "invalid international domain name";
        case UrlParseErrorKind::InvalidPort:
            return "invalid port number";
        case UrlParseErrorKind::InvalidIpv4Address:
            return "invalid IPv4 address";
        case UrlParseErrorKind::InvalidIpv6Address:
            return "invalid IPv6 address";
        case UrlParseErrorKind::InvalidDomainCharacter:
            return "invalid domain character";
        case UrlParseErrorKind::RelativeUrlWithoutBase:
            return "relative URL without a base";
        case UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase:
            return "relative URL with a cannot-be-a-base base";
        case UrlParseErrorKind::SetHostOnCannotBeABaseUrl:
            return "a cannot-be-a-base URL doesn\u2019t have a host to set";
        case UrlParseErrorKind::Overflow:
            return "URLs more than 4 GB are not supported";
    }
    return "";
}

std::string_view url_parse_error_debug(UrlParseErrorKind kind) {
    switch (kind) {
        case UrlParseErrorKind::EmptyHost:
            return "EmptyHost";
        case UrlParseErrorKind::IdnaError:
            return "IdnaError";
        case UrlParseErrorKind::InvalidPort:
            return "InvalidPort";
        case UrlParseErrorKind::InvalidIpv4Address:
            return "InvalidIpv4Address";
        case UrlParseErrorKind::InvalidIpv6Address:
            return "InvalidIpv6Address";
        case UrlParseErrorKind::InvalidDomainCharacter:
            return "InvalidDomainCharacter";
        case UrlParseErrorKind::RelativeUrlWithoutBase:
            return "RelativeUrlWithoutBase";
        case UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase:
            return "RelativeUrlWithCannotBeABaseBase";
        case UrlParseErrorKind::SetHostOnCannotBeABaseUrl:
            return "SetHostOnCannotBeABaseUrl";
        case UrlParseErrorKind::Overflow:
            return "Overflow";
    }
    return "";
}

std::variant<Url, UrlParseErrorKind> parse_url(std::string_view /*input*/) {
    return UrlParseErrorKind::RelativeUrlWithoutBase;
}

std::string percent_decode(std::string_view text) {
    return std::string(text);
}

}  // namespace qtx_common::proxy
