#include "qtx_common/net/proxy_connect.hpp"

#include <system_error>

namespace qtx_common::proxy {

boost::asio::awaitable<Result<ProxiedStream>> connect_via_proxy(
    const config::Socks5Server& /*settings*/, std::string_view /*target*/,
    std::optional<boost::asio::ip::tcp::endpoint> /*local*/, std::uint64_t /*ms*/) {
    co_return make_error("proxy connections are not supported yet",
                         std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace qtx_common::proxy
