#include "qtx_common/ws_url.hpp"

#include <cctype>
#include <string>
#include <utility>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/proxy/url.hpp"
#include "text_chars.hpp"

namespace qtx_common::websocket {

namespace {

using namespace text_chars;

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every byte is unreserved, a sub-delimiter, one of extra, or part of a "%XX" escape.
bool valid_component(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!is_unreserved(c) && !is_sub_delim(c) &&
                   extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

Error invalid(std::string_view why) {
    return make_error("invalid URL: " + std::string(why));
}

}  // namespace

std::string endpoint_to_ws_url(std::string_view target) {
    if (config::get_option("allow-websocket") != "Y") return std::string(target);
    if (target.empty()) return {};
    if (is_ws_url(target)) return std::string(target);
    auto split = socket_client::split_endpoint_port(target);
    if (!split) return std::string(target);
    auto& [host, port] = *split;

    std::int32_t rz = RENDEZVOUS_PORT;
    if (auto server = socket_client::split_endpoint_port(config::get_rendezvous_server()))
        rz = server->second;

    std::int32_t ws_port = wrapping_add(port, 2);
    std::string_view path = "/ws/relay";
    if (port == rz) {
        ws_port = wrapping_add(rz, 2);
        path = "/ws/id";
    } else if (port == wrapping_add(rz, -1)) {
        ws_port = wrapping_add(port, 3);
        path = "/ws/id";
    }

    if (matches_ipv4_address_pattern(target) || matches_ipv6_address_pattern(target))
        return "ws://" + host + ":" + std::to_string(ws_port);
    const std::string scheme = config::get_option("api-server").starts_with("https") ? "wss" : "ws";
    return scheme + "://" + host + std::string(path);
}

bool is_ws_url(std::string_view text) {
    return text.starts_with("ws://") || text.starts_with("wss://");
}

std::uint16_t WsUrl::port_or_default() const {
    if (port) return *port;
    if (scheme == "wss") return 443;
    if (scheme == "ws") return 80;
    return 0;
}

std::string_view WsUrl::host_name() const {
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name;
}

std::string WsUrl::authority() const {
    if (!port) return host;
    return host + ":" + std::to_string(*port);
}

std::string WsUrl::to_string() const {
    std::string out = scheme + "://";
    if (!user_info.empty()) out += user_info + "@";
    return out + authority() + target;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return invalid("no scheme");
    const auto scheme = url.substr(0, colon);
    if (!is_alpha(scheme.front())) return invalid("bad scheme");
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return invalid("bad scheme");
        out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view rest = url.substr(colon + 3);
    if (rest.find('#') != std::string_view::npos) return invalid("fragment");

    const auto authority_end = rest.find_first_of("/?");
    const auto parts = proxy::url_authority_parts(rest.substr(0, authority_end));
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    if (parts.userinfo) {
        out.user_info = std::string(*parts.userinfo);
        if (!valid_component(out.user_info, ":")) return invalid("bad user information");
    }

    const auto [host, port_text] = proxy::url_host_parts(parts.host_port);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return invalid("bad IPv6 host");
        const auto inner = host.substr(1, host.size() - 2);
        if (inner.empty()) return invalid("empty host");
        for (char c : inner)
            if (!is_hex(c) && c != ':' && c != '.') return invalid("bad IPv6 host");
    } else if (!valid_component(host, "")) {
        return invalid("bad host");
    }
    if (host.empty()) return invalid("empty host");
    out.host = std::string(host);

    if (port_text && !port_text->empty()) {
        const auto port = port_text->size() <= 5 ? read_port(*port_text) : std::nullopt;
        if (!port) return invalid("bad port");
        out.port = *port;
    }

    if (!valid_component(target, "/?:@")) return invalid("bad path");
    if (target.empty() || target.front() == '?') out.target = "/";
    out.target += std::string(target);
    return out;
}

}  // namespace qtx_common::websocket
