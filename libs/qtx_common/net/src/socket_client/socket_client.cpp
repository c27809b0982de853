#include "qtx_common/net/socket_client/socket_client.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/net/proxy/connect.hpp"
#include "qtx_common/net/tcp/byte_stream.hpp"
#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/net/websocket/websocket.hpp"
#include "qtx_common/ws_url.hpp"

namespace qtx_common::socket_client {

namespace {

Error failed_to_connect(std::string_view target) {
    return make_error("Failed to connect to " + std::string(target),
                      std::make_error_code(std::errc::connection_refused));
}

asio::awaitable<Result<stream::MessageStream>> connect_tcp_stream(std::string target,
                                                                  std::optional<Endpoint> local,
                                                                  std::uint64_t ms) {
    if (auto socks = config::get_socks()) {
        auto proxied = co_await proxy::connect_via_proxy(*socks, target, local, ms);
        if (!proxied) co_return proxied.error();
        co_return stream::MessageStream(
            tcp::TcpMessageStream(std::move(proxied->stream), proxied->local_addr));
    }
    auto addresses = co_await tcp::resolve_target(target);
    if (!addresses) co_return addresses.error();
    for (const auto& address : addresses.value()) {
        auto connected = co_await tcp::tcp_connect_with_deadline(
            local.value_or(tcp::any_address_like(address)), address, ms);
        if (!connected) continue;
        boost::system::error_code ec;
        auto local_addr = connected->local_endpoint(ec);
        if (ec) co_return make_error(ec);
        co_return stream::MessageStream(tcp::TcpMessageStream(
            std::make_unique<tcp::TcpByteStream>(std::move(connected.value())), local_addr));
    }
    co_return failed_to_connect(target);
}

asio::awaitable<Result<stream::MessageStream>> connect_message_stream(std::string target,
                                                                      std::uint64_t ms) {
    std::string converted = websocket::endpoint_to_ws_url(target);
    if (websocket::is_ws_url(converted)) {
        target = {};
        auto ws = co_await websocket::open_websocket_stream(std::move(converted), ms);
        if (!ws) co_return ws.error();
        co_return stream::MessageStream(std::move(ws.value()));
    }
    converted = {};
    co_return co_await open_tcp_stream(target, std::nullopt, ms);
}

}  // namespace

asio::awaitable<Result<stream::MessageStream>> open_tcp_stream(std::string_view target,
                                                               std::optional<Endpoint> local,
                                                               std::uint64_t ms) {
    // Owned from here on: the caller's text may go while this waits.
    return net::ending_cancellation(connect_tcp_stream(std::string(target), std::move(local), ms));
}

asio::awaitable<Result<stream::MessageStream>> open_message_stream(std::string target,
                                                                   std::uint64_t ms) {
    return net::ending_cancellation(connect_message_stream(std::move(target), ms));
}

}  // namespace qtx_common::socket_client
