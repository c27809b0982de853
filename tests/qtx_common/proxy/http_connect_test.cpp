#include "qtx_common/proxy/http_connect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>

namespace {

using qtx_common::proxy::HttpParseErrorKind;
using qtx_common::proxy::ProxyConnectError;
using qtx_common::proxy::ProxyServer;
using qtx_common::proxy::read_connect_reply_head;
using qtx_common::proxy::ReplyHeadRead;

TEST(HttpConnectRequest, ExactBytes) {
    ProxyServer plain;
    ProxyServer with_credentials;
    with_credentials.set_credentials("u", "p");
    ProxyServer empty_password;
    empty_password.set_credentials("u", "");
    const struct {
        const ProxyServer* proxy;
        const char* host;
        std::uint16_t port;
        const char* expected;
    } cases[] = {
        {&plain, "127.0.0.1", 9, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"},
        {&with_credentials, "127.0.0.1", 9,
         "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
         "Proxy-Authorization: Basic dTpw\r\n\r\n"},
        {&empty_password, "h", 1,
         "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n"
         "Proxy-Authorization: Basic dTo=\r\n\r\n"},
        {&plain, "::1", 9, "CONNECT [::1]:9 HTTP/1.1\r\nHost: [::1]:9\r\n\r\n"},
        {&plain, "example.com", 443,
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qtx_common::proxy::http_connect_request(*c.proxy, c.host, c.port), c.expected);
    }
}

std::string headers(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
}

// The whole reply, given at once and byte by byte, reads the same.
ReplyHeadRead read_all(const std::string& reply) {
    const auto whole = read_connect_reply_head(reply);
    for (std::size_t n = 0; n < reply.size(); ++n) {
        const auto part = read_connect_reply_head(std::string_view(reply).substr(0, n));
        if (!part.needs_more()) {
            EXPECT_EQ(part.status, whole.status) << "at " << n;
            EXPECT_EQ(part.error.code, whole.error.code) << "at " << n;
            EXPECT_EQ(part.error.message, whole.error.message) << "at " << n;
            EXPECT_EQ(part.head_length, whole.head_length) << "at " << n;
        }
    }
    return whole;
}

TEST(ReadConnectReplyHead, SuccessfulHeadsLeaveTheBytesAfterThem) {
    const struct {
        std::string reply;
        std::size_t head_length;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 39},
        {"HTTP/1.0 200 OK\r\n\r\nHELLO", 19},
        {"HTTP/1.1 200 \r\n\r\n", 17},
        {"HTTP/1.1 200\r\n\r\n", 16},
        {"HTTP/1.1 200 Tout va tr\xC3\xA8s bien\r\nVia: x\r\n\r\n", 43},
        {"HTTP/1.1 200 OK\r\nProxy-Agent: p/1\r\nX: \t a b \r\n\r\nHELLO", 48},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", 21},
        {"HTTP/1.1 200 OK\r\n" + headers(16) + "\r\n", 17 + 10 * 8 + 6 * 9 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto read = read_all(c.reply);
        ASSERT_TRUE(read.done()) << (read.failed() ? read.error.message : "needs more");
        EXPECT_EQ(read.status_code, 200);
        EXPECT_EQ(read.head_length, c.head_length);
    }
}

std::string head_of_length(std::size_t total) {
    std::string reply = "HTTP/1.1 200 OK\r\nX: ";
    reply += std::string(total - reply.size() - 4, 'a');
    reply += "\r\n\r\n";
    return reply;
}

TEST(ReadConnectReplyHead, FailuresGiveTheirErrors) {
    const struct {
        std::string reply;
        std::string text;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "The HTTP code is not equal 200: 407"},
        {"HTTP/1.0 503 Service Unavailable\r\n\r\n", "The HTTP code is not equal 200: 503"},
        {"HTTP/1.1 200 OK\r\n" + headers(17) + "\r\n", "HTTP parse error: too many headers"},
        {"\r\n\r\n", "No HTTP code was found in the response"},
        {"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "No HTTP code was found in the response"},
        // One kind each.
        {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\nName : v\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\nNo-colon\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", "HTTP parse error: invalid header name"},
        {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", "HTTP parse error: invalid header value"},
        {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "HTTP parse error: invalid header value"},
        {"HTTP/1.1 200 OK\r\n\r\r\n\r\n", "HTTP parse error: invalid new line"},
        {"HTTP/1.1 20 OK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"HTTP/1.1 200 O\x7fK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"HTTP/1.1 200 OK\r\nNa(me: v\r\n\r\n", "HTTP parse error: invalid token"},
        {"HTTP/2.0 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"HTTP/1.2 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"http/1.1 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        {"HTTP/1.1  200 OK\r\n\r\n", "HTTP parse error: invalid response status"},
        {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP parse error: invalid HTTP version"},
        // The limit: 4096 bytes pass (above), one more fails, line complete or not.
        {head_of_length(4097), "The maximum response header length is exceeded: 4097"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'a'),
         "The maximum response header length is exceeded: 4097"},
        {std::string(4097, 'a'), "The maximum response header length is exceeded: 4097"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 60));
        const auto read = read_all(c.reply);
        ASSERT_TRUE(read.failed());
        EXPECT_EQ(read.error.message, c.text);
    }
}

TEST(ReadConnectReplyHead, AHeadOfExactly4096BytesPasses) {
    const auto reply = head_of_length(4096);
    ASSERT_EQ(reply.size(), 4096u);
    const auto read = read_connect_reply_head(reply + "HELLO");
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.head_length, 4096u);
}

TEST(ReadConnectReplyHead, FourThousandNinetySixBytesWithoutTheEndAskForMoreAndOneMoreFails) {
    // 4096 bytes cut inside a line, after a complete line, and inside the empty line.
    const std::string line = "HTTP/1.1 200 OK\r\nX: ";
    const std::string inside_a_line = line + std::string(4096 - line.size(), 'a');
    const std::string after_a_line = line + std::string(4096 - line.size() - 2, 'a') + "\r\n";
    const std::string inside_the_end = head_of_length(4097).substr(0, 4096);
    for (const std::string& reply : {inside_a_line, after_a_line, inside_the_end}) {
        SCOPED_TRACE(reply.substr(reply.size() - 4));
        ASSERT_EQ(reply.size(), 4096u);
        EXPECT_TRUE(read_all(reply).needs_more());
        const auto closed = read_connect_reply_head(reply, /*at_eof=*/true);
        ASSERT_TRUE(closed.failed());
        EXPECT_EQ(closed.error.message, "The end of file is reached");
        for (const char next : {'a', '\r', '\n'}) {
            const auto read = read_connect_reply_head(reply + next);
            ASSERT_TRUE(read.failed()) << "with " << int{next} << " next";
            EXPECT_EQ(read.error.message, "The maximum response header length is exceeded: 4097");
        }
    }
}

TEST(ReadConnectReplyHead, LinesMustBeUtf8) {
    for (const std::string reply :
         {"HTTP/1.1 200 \xff\r\n\r\n", "HTTP/1.1 200 OK\r\nX: \xc3\r\n\r\n", "\xe2\x82\r\n"}) {
        const auto read = read_all(reply);
        ASSERT_TRUE(read.failed());
        // An I/O error keeps its own code.
        EXPECT_EQ(read.error.code, std::errc::illegal_byte_sequence);
        EXPECT_EQ(read.error.message, "IO Error: stream did not contain valid UTF-8");
        EXPECT_TRUE(read.error.detail.starts_with("IoError(")) << read.error.detail;
    }
    // Bytes after the head belong to the tunnel and are not looked at.
    EXPECT_TRUE(read_connect_reply_head(std::string("HTTP/1.1 200 OK\r\n\r\n\xff\xfe")).done());
}

TEST(ReadConnectReplyHead, AClosedConnectionBeforeTheEmptyLineIsEndOfFile) {
    for (const std::string reply :
         {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nX: y", "HTTP/1.1 2", "\r\n",
          // Bare LF line ends never end the head.
          "HTTP/1.1 200 OK\n\nHELLO", "\n\n", "HTTP/1.1 200 OK\n\r\n"}) {
        SCOPED_TRACE(reply);
        EXPECT_TRUE(read_connect_reply_head(reply).needs_more());
        const auto read = read_connect_reply_head(reply, /*at_eof=*/true);
        ASSERT_TRUE(read.failed());
        EXPECT_EQ(read.error.message, "The end of file is reached");
    }
    // A complete head reads the same after the close.
    EXPECT_TRUE(read_connect_reply_head("HTTP/1.1 200 OK\r\n\r\n", true).done());
    const auto bad = read_connect_reply_head("HTTP/1.1 200 OK\r\nX: \xff", true);
    ASSERT_TRUE(bad.failed());
    EXPECT_EQ(bad.error.code, std::errc::illegal_byte_sequence);
}

TEST(ParseResponseHead, ReportsVersionCodeReasonAndFieldCount) {
    std::optional<HttpParseErrorKind> error;
    const auto head = qtx_common::proxy::parse_response_head(
        "HTTP/1.0 404 Not Found\r\nA: 1\nB: 2\r\n\r\n", 16, error);
    ASSERT_TRUE(head);
    EXPECT_FALSE(error);
    EXPECT_EQ(head->minor_version, 0);
    EXPECT_EQ(head->code, 404);
    EXPECT_EQ(head->reason, "Not Found");
    EXPECT_EQ(head->header_count, 2u);
    EXPECT_FALSE(qtx_common::proxy::parse_response_head("HTTP/1.1 200 OK\r\n", 16, error));
    EXPECT_FALSE(error);
}

}  // namespace
