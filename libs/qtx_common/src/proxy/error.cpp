#include "qtx_common/proxy/error.hpp"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>

#include "qtx_common/debug_text.hpp"
#include "qtx_common/os_error.hpp"

namespace qtx_common::proxy {

namespace {

struct HttpKindName {
    std::string_view text;
    std::string_view debug;
};

constexpr HttpKindName kHttpKinds[] = {
    {"invalid header name", "HeaderName"},
    {"invalid header value", "HeaderValue"},
    {"invalid new line", "NewLine"},
    {"invalid response status", "Status"},
    {"invalid token", "Token"},
    {"too many headers", "TooManyHeaders"},
    {"invalid HTTP version", "Version"},
};

constexpr std::string_view kKindNames[] = {
    "IoError",        "TargetParseError",
    "HttpParseError", "MaximumResponseHeaderLengthExceeded",
    "EndOfFile",      "UrlBadScheme",
    "UrlParseScheme", "NoHttpCode",
    "HttpCode200",    "AddressResolutionFailed",
    "NativeTlsError",
};
static_assert(std::size(kKindNames) == std::variant_size_v<ProxyConnectError::Variant>);

std::string io_error_debug(const errors::IoError& e) {
    const auto& category = e.code.category();
    if (category == std::generic_category() || category == std::system_category()) {
        return os_error_diagnostic(e.code.value());
    }
    return fmt::format("Custom {{ category: {}, value: {}, message: {} }}",
                       debug_quoted(category.name()), e.code.value(), debug_quoted(e.message));
}

std::string native_tls_text(const errors::NativeTlsError& e) {
    if (e.message && !e.message->empty()) return *e.message;
    return fmt::format("error code {}", e.code);
}

}  // namespace

std::string_view http_parse_error_text(HttpParseErrorKind kind) {
    return kHttpKinds[static_cast<std::size_t>(kind)].text;
}

std::string_view http_parse_error_debug(HttpParseErrorKind kind) {
    return kHttpKinds[static_cast<std::size_t>(kind)].debug;
}

std::string_view proxy_error_kind_name(ProxyConnectError::Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

ProxyConnectError ProxyConnectError::io_error(std::error_code code) {
    return ProxyConnectError(errors::IoError{code, code.message()});
}
ProxyConnectError ProxyConnectError::io_error(std::error_code code, std::string message) {
    return ProxyConnectError(errors::IoError{code, std::move(message)});
}
ProxyConnectError ProxyConnectError::io_error(const Error& error) {
    return ProxyConnectError(errors::IoError{error.code, error.message});
}
ProxyConnectError ProxyConnectError::target_parse_error(std::string text) {
    return ProxyConnectError(errors::TargetParseError{std::move(text)});
}
ProxyConnectError ProxyConnectError::http_parse_error(HttpParseErrorKind kind) {
    return ProxyConnectError(errors::HttpParseError{kind});
}
ProxyConnectError ProxyConnectError::maximum_response_header_length_exceeded(std::size_t length) {
    return ProxyConnectError(errors::MaximumResponseHeaderLengthExceeded{length});
}
ProxyConnectError ProxyConnectError::end_of_file() {
    return ProxyConnectError(errors::EndOfFile{});
}
ProxyConnectError ProxyConnectError::url_bad_scheme(std::string text) {
    return ProxyConnectError(errors::UrlBadScheme{std::move(text)});
}
ProxyConnectError ProxyConnectError::url_parse_scheme(UrlParseErrorKind kind) {
    return ProxyConnectError(errors::UrlParseScheme{kind});
}
ProxyConnectError ProxyConnectError::no_http_code() {
    return ProxyConnectError(errors::NoHttpCode{});
}
ProxyConnectError ProxyConnectError::http_code_200(std::uint16_t code) {
    return ProxyConnectError(errors::HttpCode200{code});
}
ProxyConnectError ProxyConnectError::address_resolution_failed(std::string text) {
    return ProxyConnectError(errors::AddressResolutionFailed{std::move(text)});
}
ProxyConnectError ProxyConnectError::native_tls_error(std::int32_t code,
                                                      std::optional<std::string> message) {
    return ProxyConnectError(errors::NativeTlsError{code, std::move(message)});
}

std::string ProxyConnectError::text() const {
    struct Visitor {
        std::string operator()(const errors::IoError& e) const { return "IO Error: " + e.message; }
        std::string operator()(const errors::TargetParseError& e) const {
            return "Target parse error: " + e.text;
        }
        std::string operator()(const errors::HttpParseError& e) const {
            return fmt::format("HTTP parse error: {}", http_parse_error_text(e.kind));
        }
        std::string operator()(const errors::MaximumResponseHeaderLengthExceeded& e) const {
            return fmt::format("The maximum response header length is exceeded: {}", e.length);
        }
        std::string operator()(const errors::EndOfFile&) const {
            return "The end of file is reached";
        }
        std::string operator()(const errors::UrlBadScheme& e) const {
            return "The url is error: " + e.text;
        }
        std::string operator()(const errors::UrlParseScheme& e) const {
            return fmt::format("The url parse error: {}", url_parse_error_text(e.kind));
        }
        std::string operator()(const errors::NoHttpCode&) const {
            return "No HTTP code was found in the response";
        }
        std::string operator()(const errors::HttpCode200& e) const {
            return fmt::format("The HTTP code is not equal 200: {}", e.code);
        }
        std::string operator()(const errors::AddressResolutionFailed& e) const {
            return "The proxy address resolution failed: " + e.text;
        }
        std::string operator()(const errors::NativeTlsError& e) const {
            return "The native tls error: " + native_tls_text(e);
        }
    };
    return std::visit(Visitor{}, value_);
}

std::string ProxyConnectError::debug() const {
    struct Visitor {
        std::string operator()(const errors::IoError& e) const {
            return fmt::format("IoError({})", io_error_debug(e));
        }
        std::string operator()(const errors::TargetParseError& e) const {
            return fmt::format("TargetParseError({})", debug_quoted(e.text));
        }
        std::string operator()(const errors::HttpParseError& e) const {
            return fmt::format("HttpParseError({})", http_parse_error_debug(e.kind));
        }
        std::string operator()(const errors::MaximumResponseHeaderLengthExceeded& e) const {
            return fmt::format("MaximumResponseHeaderLengthExceeded({})", e.length);
        }
        std::string operator()(const errors::EndOfFile&) const { return "EndOfFile"; }
        std::string operator()(const errors::UrlBadScheme& e) const {
            return fmt::format("UrlBadScheme({})", debug_quoted(e.text));
        }
        std::string operator()(const errors::UrlParseScheme& e) const {
            return fmt::format("UrlParseScheme({})", url_parse_error_debug(e.kind));
        }
        std::string operator()(const errors::NoHttpCode&) const { return "NoHttpCode"; }
        std::string operator()(const errors::HttpCode200& e) const {
            return fmt::format("HttpCode200({})", e.code);
        }
        std::string operator()(const errors::AddressResolutionFailed& e) const {
            return fmt::format("AddressResolutionFailed({})", debug_quoted(e.text));
        }
        std::string operator()(const errors::NativeTlsError& e) const {
            return fmt::format("NativeTlsError({})", e.code);
        }
    };
    return std::visit(Visitor{}, value_);
}

Error ProxyConnectError::to_error() const {
    const auto* io = get_if<errors::IoError>();
    return Error{io != nullptr ? io->code : make_error_code(kind()), text(), debug()};
}

}  // namespace qtx_common::proxy
