#include "qtx_common/net/proxy/socks5_client.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "qtx_common/net/await.hpp"
#include "qtx_common/proxy/socks5.hpp"

namespace qtx_common::proxy {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

asio::awaitable<Status> write_all(tcp::ByteStream& stream, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await stream.write_some(bytes);
        if (ec) co_return net::io_error(ec);
        if (n == 0) co_return net::io_error(asio::error::broken_pipe);
        bytes = bytes.subspan(n);
    }
    if (auto ec = co_await stream.flush(); ec) co_return net::io_error(ec);
    co_return success();
}

// Appends exactly n more bytes to into; the end of input before them is an error.
asio::awaitable<Status> read_more(tcp::ByteStream& stream, Bytes& into, std::size_t n) {
    const std::size_t want = into.size() + n;
    while (into.size() < want) {
        const std::size_t have = into.size();
        into.resize(want);
        auto [ec, got] = co_await stream.read_some(std::span(into.data() + have, want - have));
        into.resize(have + got);
        if (got > 0) continue;
        co_return net::io_error(ec ? ec : asio::error::eof);
    }
    co_return success();
}

}  // namespace

asio::awaitable<Status> socks5_handshake(tcp::ByteStream& stream, const ProxyTarget& target,
                                         const std::optional<ProxyCredentials>& credentials) {
    // Every message that can be refused is made before the first byte goes out.
    std::optional<Bytes> auth;
    if (credentials) {
        auto request = socks5_auth_request(credentials->username, credentials->password);
        if (!request) co_return request.error();
        auth = std::move(request.value());
    }
    auto connect = socks5_connect_request(target);
    if (!connect) co_return connect.error();

    const bool with_password = auth.has_value();
    if (auto s = co_await write_all(stream, socks5_greeting(with_password)); !s) co_return s;
    Bytes reply;
    if (auto s = co_await read_more(stream, reply, kSocks5MethodReplyLength); !s) co_return s;
    auto method = socks5_check_method_reply(reply, with_password);
    if (!method) co_return method.error();

    if (method.value() == Socks5Method::UserPassword) {
        if (auto s = co_await write_all(stream, *auth); !s) co_return s;
        reply.clear();
        if (auto s = co_await read_more(stream, reply, kSocks5AuthReplyLength); !s) co_return s;
        if (auto s = socks5_check_auth_reply(reply); !s) co_return s;
    }

    if (auto s = co_await write_all(stream, connect.value()); !s) co_return s;
    reply.clear();
    for (;;) {
        const auto read = read_socks5_connect_reply(reply);
        if (read.failed()) co_return read.error;
        if (read.done()) co_return success();
        if (auto s = co_await read_more(stream, reply, std::max<std::size_t>(read.need, 1)); !s)
            co_return s;
    }
}

}  // namespace qtx_common::proxy
