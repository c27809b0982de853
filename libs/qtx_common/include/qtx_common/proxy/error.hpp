// The error of every proxy operation: what builds its texts and debug forms. The operations
// return it as the system's error value (to_error()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "qtx_common/error_category.hpp"
#include "qtx_common/proxy/url.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// Why an HTTP/1.x response head did not parse.
enum class HttpParseErrorKind : std::uint8_t {
    HeaderName,      // a field line without a name, a colon or with space before the colon
    HeaderValue,     // a control character in a field value, or CR without LF after it
    NewLine,         // CR without LF at the end of the field lines
    Status,          // the status code is not three digits, or a bad reason phrase
    Token,           // a delimiter inside a field name
    TooManyHeaders,  // more field lines than the parser has room for
    Version,         // neither "HTTP/1.0" nor "HTTP/1.1", or no single space after it
};

// "invalid header name", ...
std::string_view http_parse_error_text(HttpParseErrorKind kind);
// The enumerator's name, for example "TooManyHeaders".
std::string_view http_parse_error_debug(HttpParseErrorKind kind);

// The payload of each variant of ProxyConnectError.
namespace errors {
struct IoError {
    std::error_code code;
    std::string message;  // the I/O error's text
    bool operator==(const IoError&) const = default;
};
struct TargetParseError {
    std::string text;
    bool operator==(const TargetParseError&) const = default;
};
struct HttpParseError {
    HttpParseErrorKind kind;
    bool operator==(const HttpParseError&) const = default;
};
struct MaximumResponseHeaderLengthExceeded {
    std::size_t length;  // bytes of the reply read so far
    bool operator==(const MaximumResponseHeaderLengthExceeded&) const = default;
};
struct EndOfFile {
    bool operator==(const EndOfFile&) const = default;
};
struct UrlBadScheme {
    std::string text;
    bool operator==(const UrlBadScheme&) const = default;
};
struct UrlParseScheme {
    UrlParseErrorKind kind;
    bool operator==(const UrlParseScheme&) const = default;
};
struct NoHttpCode {
    bool operator==(const NoHttpCode&) const = default;
};
struct HttpCode200 {
    std::uint16_t code;  // the status that was not 200
    bool operator==(const HttpCode200&) const = default;
};
struct AddressResolutionFailed {
    std::string text;
    bool operator==(const AddressResolutionFailed&) const = default;
};
struct NativeTlsError {
    std::int32_t code;  // the OpenSSL connector's code (see tls::native_tls_category)
    std::optional<std::string> message;  // its text, when it has one
    bool operator==(const NativeTlsError&) const = default;
};
}  // namespace errors

class ProxyConnectError {
public:
    // The variant's number is its index, and the value of its code in proxy_error_category().
    using Variant =
        std::variant<errors::IoError, errors::TargetParseError, errors::HttpParseError,
                     errors::MaximumResponseHeaderLengthExceeded, errors::EndOfFile,
                     errors::UrlBadScheme, errors::UrlParseScheme, errors::NoHttpCode,
                     errors::HttpCode200, errors::AddressResolutionFailed, errors::NativeTlsError>;

    enum class Kind : std::uint8_t {
        IoError = 0,
        TargetParseError,
        HttpParseError,
        MaximumResponseHeaderLengthExceeded,
        EndOfFile,
        UrlBadScheme,
        UrlParseScheme,
        NoHttpCode,
        HttpCode200,
        AddressResolutionFailed,
        NativeTlsError,
    };

    explicit ProxyConnectError(Variant value) : value_(std::move(value)) {}

    // The I/O error's text is code.message() unless one is given.
    static ProxyConnectError io_error(std::error_code code);
    static ProxyConnectError io_error(std::error_code code, std::string message);
    // The system's error value as an I/O error: its code and its text.
    static ProxyConnectError io_error(const Error& error);
    static ProxyConnectError target_parse_error(std::string text);
    static ProxyConnectError http_parse_error(HttpParseErrorKind kind);
    static ProxyConnectError maximum_response_header_length_exceeded(std::size_t length);
    static ProxyConnectError end_of_file();
    static ProxyConnectError url_bad_scheme(std::string text);
    static ProxyConnectError url_parse_scheme(UrlParseErrorKind kind);
    static ProxyConnectError no_http_code();
    static ProxyConnectError http_code_200(std::uint16_t code);
    static ProxyConnectError address_resolution_failed(std::string text);
    // Without a message the text says "error code N".
    static ProxyConnectError native_tls_error(std::int32_t code,
                                              std::optional<std::string> message = std::nullopt);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    // "The end of file is reached", "IO Error: ...", ...
    std::string text() const;
    // The variant's name, then its payload's debug form in parentheses: IoError(...),
    // TargetParseError("..."), HttpCode200(407), HttpParseError(TooManyHeaders), EndOfFile.
    std::string debug() const;
    // The system's error value: the text form as message, the debug form as detail; the code
    // of an I/O error is its own, every other variant's is make_error_code(kind()).
    Error to_error() const;

    bool operator==(const ProxyConnectError&) const = default;

private:
    Variant value_;
};

// The variant's name, for example "EndOfFile".
std::string_view proxy_error_kind_name(ProxyConnectError::Kind kind);

using qtx_common::make_error_code;

}  // namespace qtx_common::proxy

// The "proxy" category: a code's value is the variant's number; its message the variant's
// name. I/O errors keep their own category.
template <>
struct qtx_common::ErrorTable<qtx_common::proxy::ProxyConnectError::Kind> {
    using Errc = qtx_common::proxy::ProxyConnectError::Kind;
    static constexpr const char* name = "proxy";
    static constexpr ErrorEntry<Errc> entries[] = {
        {Errc::TargetParseError, "target parse error"},
        {Errc::HttpParseError, "HTTP parse error"},
        {Errc::MaximumResponseHeaderLengthExceeded, "response header too long"},
        {Errc::EndOfFile, "end of file"},
        {Errc::UrlBadScheme, "bad proxy url"},
        {Errc::UrlParseScheme, "proxy url parse error"},
        {Errc::NoHttpCode, "no HTTP code"},
        {Errc::HttpCode200, "HTTP code not 200"},
        {Errc::AddressResolutionFailed, "proxy address resolution failed"},
        {Errc::NativeTlsError, "native tls error"},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::proxy::ProxyConnectError::Kind> : std::true_type {};
