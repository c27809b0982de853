#include "qtx_common/net/https_proxy.hpp"

#include <system_error>
#include <utility>

namespace qtx_common::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

std::unique_ptr<HttpsProxyAttempt> boxed_https_proxy_connect(
    const ProxyServer& proxy, std::string url, tcp::endpoint bind, tcp::endpoint proxy_addr,
    std::optional<tcp::socket> handed, const ProxyTarget& target, bool stack_from_cache,
    std::optional<bool> choice) {
    return std::make_unique<HttpsProxyAttempt>(HttpsProxyAttempt{proxy, std::move(url), bind,
                                                                 proxy_addr, std::move(handed),
                                                                 target, stack_from_cache, choice});
}

// Not built yet.
asio::awaitable<Result<ProxiedStream>> connect_via_https_proxy(
    std::unique_ptr<HttpsProxyAttempt> /*attempt*/) {
    co_return make_error("HTTPS proxies are not supported yet",
                         std::make_error_code(std::errc::operation_not_supported));
}

asio::awaitable<Result<ProxiedStream>> connect_https_proxy_native_tls(
    tcp::endpoint /*bind*/, tcp::endpoint /*proxy_addr*/, const ProxyServer& /*proxy*/,
    std::string /*url*/, const ProxyTarget& /*target*/, std::optional<bool> /*choice*/,
    std::optional<tcp::socket> /*handed*/) {
    co_return make_error("HTTPS proxies are not supported yet",
                         std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace qtx_common::proxy
