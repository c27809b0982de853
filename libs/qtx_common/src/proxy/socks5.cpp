#include "qtx_common/proxy/socks5.hpp"

namespace qtx_common::proxy {

std::vector<std::uint8_t> socks5_greeting(bool) {
    return {};
}

Result<Socks5Method> socks5_check_method_reply(std::span<const std::uint8_t>, bool) {
    return make_error(make_error_code(Socks5Errc::wrong_version));
}

Result<std::vector<std::uint8_t>> socks5_auth_request(std::string_view, std::string_view) {
    return make_error(make_error_code(Socks5Errc::bad_credentials_length));
}

Status socks5_check_auth_reply(std::span<const std::uint8_t>) {
    return make_error(make_error_code(Socks5Errc::auth_refused));
}

Result<std::vector<std::uint8_t>> socks5_connect_request(const ProxyTarget&) {
    return make_error(make_error_code(Socks5Errc::overlong_domain));
}

Socks5ReplyRead read_socks5_connect_reply(std::span<const std::uint8_t>) {
    return {};
}

std::vector<std::uint8_t> encode_socks5_connect_reply(const Socks5Reply&) {
    return {};
}

}  // namespace qtx_common::proxy
