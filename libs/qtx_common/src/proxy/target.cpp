#include "qtx_common/proxy/target.hpp"

namespace qtx_common::proxy {

ProxyResult<ProxyTarget> parse_proxy_target(std::string_view) {
    return ProxyConnectError::target_parse_error(
        "Target address is invalid: invalid address format");
}

HostPort proxy_target_host_port(const ProxyTarget&) {
    return {};
}

}  // namespace qtx_common::proxy
