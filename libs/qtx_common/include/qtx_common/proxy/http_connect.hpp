// The HTTP CONNECT request and the reader of the proxy's reply head, as pure functions over
// buffers; the exchange over a connection is built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qtx_common/proxy/error.hpp"
#include "qtx_common/proxy/server.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

// "CONNECT T HTTP/1.1\r\nHost: T\r\n", with T = host ":" port (an IPv6 host in brackets),
// then "Proxy-Authorization: Basic ..." when the proxy has credentials, then "\r\n".
std::string http_connect_request(const ProxyServer& proxy, std::string_view host,
                                 std::uint16_t port);

// The reply head may take this many bytes; one more fails.
inline constexpr std::size_t kMaxReplyHeadLength = 4096;
// Field lines the head may have.
inline constexpr std::size_t kMaxReplyHeaders = 16;

struct ReplyHeadRead {
    enum class Status : std::uint8_t { NeedMore, Done, Failed };
    Status status = Status::NeedMore;
    // Done: the head's bytes, up to and including its empty line; the bytes after it belong to
    // the tunnel.
    std::size_t head_length = 0;
    std::uint16_t status_code = 0;  // Done: always 200
    Error error;                    // Failed: a ProxyConnectError's

    bool needs_more() const { return status == Status::NeedMore; }
    bool done() const { return status == Status::Done; }
    bool failed() const { return status == Status::Failed; }
};

// Fed every byte of the reply read so far (one growing buffer, from its first byte): needs
// more, done with a 200 head, or failed. Line by line: each line must be UTF-8 (else IoError
// of kind invalid data); the head ends once the text read ends with CRLF CRLF; once the
// reply passes kMaxReplyHeadLength bytes without its end, MaximumResponseHeaderLengthExceeded
// with kMaxReplyHeadLength + 1. The head is then parsed as an HTTP/1.x response head (its
// errors as HttpParseError; only empty lines: NoHttpCode; a status other than 200:
// HttpCode200). With at_eof the peer has closed: never NeedMore; EndOfFile when the bytes end
// before the head does. The result for a buffer that ends before the head does not change
// as more bytes arrive.
ReplyHeadRead read_connect_reply_head(std::span<const std::uint8_t> reply, bool at_eof = false);
ReplyHeadRead read_connect_reply_head(std::string_view reply, bool at_eof = false);

struct ResponseHead {
    std::uint8_t minor_version = 1;  // HTTP/1.x
    std::uint16_t code = 0;
    std::string_view reason;
    std::size_t header_count = 0;
};

// Parses a complete HTTP/1.x response head (status line and field lines, each ending in CRLF
// or LF, then an empty line), after skipping leading empty lines, with room for max_headers
// field lines. nullopt with error unset when no status line is there (only empty lines).
std::optional<ResponseHead> parse_response_head(std::string_view head, std::size_t max_headers,
                                                std::optional<HttpParseErrorKind>& error);

}  // namespace qtx_common::proxy
