#include "qtx_common/proxy/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace {

using qtx_common::proxy::HttpParseErrorKind;
using qtx_common::proxy::ProxyConnectError;
using qtx_common::proxy::UrlParseErrorKind;
using Kind = ProxyConnectError::Kind;

struct FormCase {
    ProxyConnectError error;
    Kind kind;
    std::string text;
    std::string debug;
};

TEST(ProxyConnectError, EveryVariantHasItsTextAndDebugForm) {
    const std::vector<FormCase> cases = {
        {ProxyConnectError::io_error(std::error_code(ECONNREFUSED, std::generic_category()),
                                     "Connection refused (os error 111)"),
         Kind::IoError, "IO Error: Connection refused (os error 111)",
         R"(IoError(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))"},
        {ProxyConnectError::target_parse_error("Target address is invalid: overlong domain"),
         Kind::TargetParseError, "Target parse error: Target address is invalid: overlong domain",
         R"(TargetParseError("Target address is invalid: overlong domain"))"},
        {ProxyConnectError::http_parse_error(HttpParseErrorKind::TooManyHeaders),
         Kind::HttpParseError, "HTTP parse error: too many headers",
         "HttpParseError(TooManyHeaders)"},
        {ProxyConnectError::maximum_response_header_length_exceeded(4097),
         Kind::MaximumResponseHeaderLengthExceeded,
         "The maximum response header length is exceeded: 4097",
         "MaximumResponseHeaderLengthExceeded(4097)"},
        {ProxyConnectError::end_of_file(), Kind::EndOfFile, "The end of file is reached",
         "EndOfFile"},
        {ProxyConnectError::url_bad_scheme("ftp"), Kind::UrlBadScheme, "The url is error: ftp",
         R"(UrlBadScheme("ftp"))"},
        {ProxyConnectError::url_parse_scheme(UrlParseErrorKind::InvalidPort), Kind::UrlParseScheme,
         "The url parse error: invalid port number", "UrlParseScheme(InvalidPort)"},
        {ProxyConnectError::no_http_code(), Kind::NoHttpCode,
         "No HTTP code was found in the response", "NoHttpCode"},
        {ProxyConnectError::http_code_200(407), Kind::HttpCode200,
         "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
        {ProxyConnectError::address_resolution_failed("h:3128"), Kind::AddressResolutionFailed,
         "The proxy address resolution failed: h:3128", R"(AddressResolutionFailed("h:3128"))"},
        {ProxyConnectError::native_tls_error(-9806), Kind::NativeTlsError,
         "The native tls error: error code -9806", "NativeTlsError(-9806)"},
    };
    ASSERT_EQ(cases.size(), 11u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(ProxyConnectError, NativeTlsTextIsTheConnectorsMessageWhenThereIsOne) {
    const auto error = ProxyConnectError::native_tls_error(
        167772294, "certificate verify failed (self-signed certificate)");
    EXPECT_EQ(error.text(),
              "The native tls error: certificate verify failed (self-signed certificate)");
    EXPECT_EQ(error.debug(), "NativeTlsError(167772294)");
}

TEST(ProxyConnectError, DebugFormsQuoteAndEscapeTexts) {
    EXPECT_EQ(ProxyConnectError::url_bad_scheme("a\"b\\c\n").debug(),
              R"(UrlBadScheme("a\"b\\c\n"))");
    const auto custom = ProxyConnectError::io_error(
        std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain UTF-8");
    // A generic code shows as the system's diagnostic form.
    EXPECT_TRUE(custom.debug().starts_with("IoError(Os { code: ")) << custom.debug();
}

TEST(ProxyConnectError, ConvertsToTheSystemsErrorValueKeepingTheKind) {
    const auto io = ProxyConnectError::io_error(std::make_error_code(std::errc::timed_out));
    const auto io_value = io.to_error();
    EXPECT_EQ(io_value.code, std::errc::timed_out);
    EXPECT_EQ(io_value.message, io.text());
    EXPECT_EQ(io_value.detail, io.debug());

    const std::vector<ProxyConnectError> others = {
        ProxyConnectError::target_parse_error("t"),
        ProxyConnectError::http_parse_error(HttpParseErrorKind::Version),
        ProxyConnectError::maximum_response_header_length_exceeded(1),
        ProxyConnectError::end_of_file(),
        ProxyConnectError::url_bad_scheme("s"),
        ProxyConnectError::url_parse_scheme(UrlParseErrorKind::EmptyHost),
        ProxyConnectError::no_http_code(),
        ProxyConnectError::http_code_200(500),
        ProxyConnectError::address_resolution_failed("h"),
        ProxyConnectError::native_tls_error(1),
    };
    for (const auto& error : others) {
        SCOPED_TRACE(error.debug());
        const auto value = error.to_error();
        EXPECT_EQ(value.message, error.text());
        EXPECT_EQ(value.detail, error.debug());
        EXPECT_STREQ(value.code.category().name(), "proxy");
        EXPECT_EQ(value.code.value(), static_cast<int>(error.kind()));
        EXPECT_EQ(value.code, error.kind());
    }
}

// The log lines show the debug form; it comes along with the error value.
TEST(ProxyConnectError, TheErrorValueCarriesTheDebugFormForTheLogLines) {
    const auto value = ProxyConnectError::http_code_200(407).to_error();
    EXPECT_EQ(value.message, "The HTTP code is not equal 200: 407");
    EXPECT_EQ(value.detail, "HttpCode200(407)");
    EXPECT_EQ(value.code, Kind::HttpCode200);

    const auto native = ProxyConnectError::native_tls_error(-9806).to_error();
    EXPECT_EQ(native.detail, "NativeTlsError(-9806)");
    EXPECT_EQ(native.code, Kind::NativeTlsError);
}

TEST(HttpParseErrorKind, TextsAndDebugForms) {
    const struct {
        HttpParseErrorKind kind;
        const char* text;
        const char* debug;
    } cases[] = {
        {HttpParseErrorKind::HeaderName, "invalid header name", "HeaderName"},
        {HttpParseErrorKind::HeaderValue, "invalid header value", "HeaderValue"},
        {HttpParseErrorKind::NewLine, "invalid new line", "NewLine"},
        {HttpParseErrorKind::Status, "invalid response status", "Status"},
        {HttpParseErrorKind::Token, "invalid token", "Token"},
        {HttpParseErrorKind::TooManyHeaders, "too many headers", "TooManyHeaders"},
        {HttpParseErrorKind::Version, "invalid HTTP version", "Version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtx_common::proxy::http_parse_error_text(c.kind), c.text);
        EXPECT_EQ(qtx_common::proxy::http_parse_error_debug(c.kind), c.debug);
        EXPECT_EQ(ProxyConnectError::http_parse_error(c.kind).text(),
                  std::string("HTTP parse error: ") + c.text);
    }
}

TEST(UrlParseErrorKind, EveryKindsTextInTheProxyError) {
    const struct {
        UrlParseErrorKind kind;
        const char* text;
    } cases[] = {
        {UrlParseErrorKind::EmptyHost, "empty host"},
        {UrlParseErrorKind::IdnaError, "invalid international domain name"},
        {UrlParseErrorKind::InvalidPort, "invalid port number"},
        {UrlParseErrorKind::InvalidIpv4Address, "invalid IPv4 address"},
        {UrlParseErrorKind::InvalidIpv6Address, "invalid IPv6 address"},
        {UrlParseErrorKind::InvalidDomainCharacter, "invalid domain character"},
        {UrlParseErrorKind::RelativeUrlWithoutBase, "relative URL without a base"},
        {UrlParseErrorKind::RelativeUrlWithCannotBeABaseBase,
         "relative URL with a cannot-be-a-base base"},
        {UrlParseErrorKind::SetHostOnCannotBeABaseUrl,
         "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set"},
        {UrlParseErrorKind::Overflow, "URLs more than 4 GB are not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyConnectError::url_parse_scheme(c.kind).text(),
                  std::string("The url parse error: ") + c.text);
    }
}

}  // namespace
