// WebSocket URLs: the conversion of an endpoint to the URL of its WebSocket service, and the
// reader of "ws://" and "wss://" URLs for the upgrade request. Pure: no I/O, nothing logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qtx_common/result.hpp"

namespace qtx_common::websocket {

// The WebSocket URL of an endpoint when "allow-websocket" is "Y", else the target unchanged.
// Reads the options and the rendezvous server at every call.
std::string endpoint_to_ws_url(std::string_view target);

// Whether a text is taken as a WebSocket URL: it begins with "ws://" or "wss://" (exact bytes).
bool is_ws_url(std::string_view text);

// A URL read into the parts the upgrade needs.
struct WsUrl {
    std::string scheme;                 // lower case
    std::string user_info;              // without the "@"
    std::string host;                   // as written; an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;  // as written
    std::string target;                 // path and query, "/" when the path is empty

    bool secure() const { return scheme == "wss"; }
    // The written port, else 443 for "wss" and 80 for "ws" (0 for another scheme).
    std::uint16_t port_or_default() const;
    // The host without IPv6 brackets: the name to resolve and the server name of TLS.
    std::string_view host_name() const;
    // The "Host" header: the authority without user information.
    std::string authority() const;
    // The URL written again; reading it gives the same parts.
    std::string to_string() const;

    bool operator==(const WsUrl&) const = default;
};

// Reads "scheme://[user@]host[:port][/path][?query]". The scheme is not checked here; a URL
// that does not read, has no host or carries a fragment is an error.
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace qtx_common::websocket
