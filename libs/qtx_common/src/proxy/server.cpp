#include "qtx_common/proxy/server.hpp"

namespace qtx_common::proxy {

void ProxyServer::set_credentials(std::string_view username, std::string_view password) {
    credentials = ProxyCredentials{std::string(username), std::string(password)};
}

ProxyResult<ProxyServer> parse_proxy_url(std::string_view url, std::uint64_t) {
    return ProxyConnectError::url_bad_scheme(url_without_userinfo(url));
}

std::string proxy_host_text(const ProxyServer& proxy) {
    return proxy.host;
}

std::string proxy_address_text(const ProxyServer& proxy) {
    return proxy.host;
}

ProxyResult<boost::asio::ip::tcp::endpoint> resolve_proxy_address(const ProxyServer& proxy) {
    return proxy.socket_addr;
}

ProxyResult<boost::asio::ip::tcp::endpoint> parse_host_port(std::string_view text, std::uint16_t) {
    return ProxyConnectError::address_resolution_failed(std::string(text));
}

std::string url_without_userinfo(std::string_view url) {
    return std::string(url.substr(0, 0));
}

}  // namespace qtx_common::proxy
