#include "qtx_common/proxy/http_connect.hpp"

#include <fmt/format.h>

#include <system_error>

#include "qtx_common/crypto.hpp"
#include "qtx_common/socket_address.hpp"
#include "qtx_common/utf8.hpp"

namespace qtx_common::proxy {

namespace {

bool is_ipv6_literal(std::string_view host) {
    return host.find(':') != std::string_view::npos && parse_ipv6_address(host).has_value();
}

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// HTAB, SP, visible ASCII and obs-text: what a reason phrase and a field value may hold.
bool is_text_char(unsigned char c) {
    return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f);
}

ReplyHeadRead failed(const ProxyConnectError& error) {
    ReplyHeadRead read;
    read.status = ReplyHeadRead::Status::Failed;
    read.error = error.to_error();
    return read;
}

ProxyConnectError not_utf8() {
    return ProxyConnectError::io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                       "stream did not contain valid UTF-8");
}

// Walks the head text; every step either takes what it expects or records the error.
class HeadParser {
public:
    explicit HeadParser(std::string_view head) : head_(head) {}

    std::optional<ResponseHead> parse(std::size_t max_headers,
                                      std::optional<HttpParseErrorKind>& error) {
        error.reset();
        while (take("\r\n") || take("\n")) {
        }
        if (at_end()) return std::nullopt;

        ResponseHead result;
        if (!take("HTTP/1.")) return fail(error, HttpParseErrorKind::Version);
        if (take("0")) {
            result.minor_version = 0;
        } else if (take("1")) {
            result.minor_version = 1;
        } else {
            return fail(error, HttpParseErrorKind::Version);
        }
        if (!take(" ")) return fail(error, HttpParseErrorKind::Version);

        for (int i = 0; i < 3; ++i) {
            const int c = peek();
            if (c < '0' || c > '9') return fail(error, HttpParseErrorKind::Status);
            result.code = static_cast<std::uint16_t>(result.code * 10 + (c - '0'));
            ++pos_;
        }
        if (take(" ")) {
            const auto start = pos_;
            while (!at_end() && head_[pos_] != '\r' && head_[pos_] != '\n') {
                if (!is_text_char(static_cast<unsigned char>(head_[pos_]))) {
                    return fail(error, HttpParseErrorKind::Status);
                }
                ++pos_;
            }
            result.reason = head_.substr(start, pos_ - start);
        }
        if (!take("\r\n") && !take("\n")) {
            if (at_end()) return std::nullopt;
            return fail(error, HttpParseErrorKind::Status);
        }

        for (;;) {
            if (take("\r\n") || take("\n")) break;
            if (take("\r")) {
                if (at_end()) return std::nullopt;
                return fail(error, HttpParseErrorKind::NewLine);
            }
            if (at_end()) return std::nullopt;
            if (result.header_count == max_headers) {
                return fail(error, HttpParseErrorKind::TooManyHeaders);
            }
            if (const auto kind = field_line()) {
                if (*kind == kIncomplete) return std::nullopt;
                return fail(error, static_cast<HttpParseErrorKind>(*kind));
            }
            ++result.header_count;
        }
        return result;
    }

private:
    static constexpr int kIncomplete = -1;

    // nullopt when the line is a valid field line; else the error kind, or kIncomplete.
    std::optional<int> field_line() {
        if (!is_token_char(static_cast<unsigned char>(head_[pos_]))) {
            return static_cast<int>(HttpParseErrorKind::HeaderName);
        }
        while (!at_end() && is_token_char(static_cast<unsigned char>(head_[pos_])))
            ++pos_;
        if (at_end()) return kIncomplete;
        const char after = head_[pos_];
        if (after != ':') {
            if (after == ' ' || after == '\t' || after == '\r' || after == '\n') {
                return static_cast<int>(HttpParseErrorKind::HeaderName);
            }
            return static_cast<int>(HttpParseErrorKind::Token);
        }
        ++pos_;
        while (!at_end() && head_[pos_] != '\r' && head_[pos_] != '\n') {
            if (!is_text_char(static_cast<unsigned char>(head_[pos_]))) {
                return static_cast<int>(HttpParseErrorKind::HeaderValue);
            }
            ++pos_;
        }
        if (take("\r\n") || take("\n")) return std::nullopt;
        if (take("\r")) {
            if (at_end()) return kIncomplete;
            return static_cast<int>(HttpParseErrorKind::HeaderValue);
        }
        return kIncomplete;
    }

    bool at_end() const { return pos_ >= head_.size(); }
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(head_[pos_]); }
    bool take(std::string_view expected) {
        if (!head_.substr(pos_).starts_with(expected)) return false;
        pos_ += expected.size();
        return true;
    }
    static std::optional<ResponseHead> fail(std::optional<HttpParseErrorKind>& error,
                                            HttpParseErrorKind kind) {
        error = kind;
        return std::nullopt;
    }

    std::string_view head_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string http_connect_request(const ProxyServer& proxy, std::string_view host,
                                 std::uint16_t port) {
    const std::string target = is_ipv6_literal(host) ? fmt::format("[{}]:{}", host, port)
                                                     : fmt::format("{}:{}", host, port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (proxy.credentials) {
        const std::string pair = proxy.credentials->username + ":" + proxy.credentials->password;
        request += "Proxy-Authorization: Basic ";
        request += crypto::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()});
        request += "\r\n";
    }
    request += "\r\n";
    return request;
}

ReplyHeadRead read_connect_reply_head(std::span<const std::uint8_t> reply, bool at_eof) {
    return read_connect_reply_head(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()), at_eof);
}

ReplyHeadRead read_connect_reply_head(std::string_view reply, bool at_eof) {
    std::size_t pos = 0;
    for (;;) {
        const auto newline = reply.find('\n', pos);
        if (newline == std::string_view::npos || newline >= kMaxReplyHeadLength) {
            // No further complete line within the budget.
            if (reply.size() > kMaxReplyHeadLength) {
                return failed(ProxyConnectError::maximum_response_header_length_exceeded(
                    kMaxReplyHeadLength + 1));
            }
            if (!at_eof) return {};
            if (!is_valid_utf8(reply.substr(pos))) return failed(not_utf8());
            return failed(ProxyConnectError::end_of_file());
        }
        const auto line = reply.substr(pos, newline + 1 - pos);
        if (!is_valid_utf8(line)) return failed(not_utf8());
        pos = newline + 1;
        // The head ends once the text read ends with an empty line after a line, both CRLF; a
        // bare LF ends a line but not the head.
        if (pos >= 4 && reply.substr(pos - 4, 4) == "\r\n\r\n") break;
    }

    std::optional<HttpParseErrorKind> error;
    const auto head = parse_response_head(reply.substr(0, pos), kMaxReplyHeaders, error);
    if (error) return failed(ProxyConnectError::http_parse_error(*error));
    if (!head) return failed(ProxyConnectError::no_http_code());
    if (head->code != 200) return failed(ProxyConnectError::http_code_200(head->code));
    ReplyHeadRead read;
    read.status = ReplyHeadRead::Status::Done;
    read.head_length = pos;
    read.status_code = head->code;
    return read;
}

std::optional<ResponseHead> parse_response_head(std::string_view head, std::size_t max_headers,
                                                std::optional<HttpParseErrorKind>& error) {
    return HeadParser(head).parse(max_headers, error);
}

}  // namespace qtx_common::proxy
