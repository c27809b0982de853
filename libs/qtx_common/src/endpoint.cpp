#include "qtx_common/endpoint.hpp"

#include "text_chars.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace qtx_common {

namespace {

using namespace text_chars;

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// Hex runs of 1-4 digits joined by ":" or "::", at least two runs, no colon at either end.
bool is_loose_ipv6_literal(std::string_view text) {
    std::size_t run = 0;
    std::size_t colons = 0;
    std::size_t runs = 0;
    for (char c : text) {
        if (is_hex(c)) {
            if (run == 0) ++runs;
            if (++run > 4) return false;
            colons = 0;
        } else if (c == ':') {
            if (run == 0 && colons == 0) return false;  // leading colon
            if (++colons > 2) return false;
            run = 0;
        } else {
            return false;
        }
    }
    return runs >= 2 && run > 0;
}

bool is_octet(std::string_view text) {
    if (text.empty() || text.size() > 3 || !all_digits(text)) return false;
    int value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value <= 255;
}

// Pieces of text between occurrences of sep, as a split that keeps empty pieces.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::int32_t> positive_port(std::string_view text) {
    auto port = read_i32(text);
    if (!port || *port <= 0) return std::nullopt;
    return port;
}

}  // namespace

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

bool matches_ipv4_address_pattern(std::string_view text) {
    std::string_view address = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        if (!all_digits(text.substr(colon + 1))) return false;
        address = text.substr(0, colon);
    }
    const auto octets = split_all(address, ".");
    if (octets.size() != 4) return false;
    for (auto octet : octets)
        if (!is_octet(octet)) return false;
    return true;
}

bool matches_ipv6_address_pattern(std::string_view text) {
    if (is_loose_ipv6_literal(text)) return true;
    if (text.empty() || text.front() != '[') return false;
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    return is_loose_ipv6_literal(text.substr(1, close - 1)) && all_digits(text.substr(close + 2));
}

std::optional<std::uint16_t> read_port(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::int32_t> read_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    // Accumulate as a negative number so that the minimum reads too.
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 - (c - '0');
        if (value < kMin) return std::nullopt;
    }
    if (!negative) {
        if (value < -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        value = -value;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace qtx_common

namespace qtx_common::socket_client {

namespace {

// The host text and port text of an endpoint with exactly one port separator, and how they
// are joined again.
struct PortSplit {
    std::string_view host;
    std::string_view port;
    std::string_view joint;
};

std::optional<PortSplit> split_port_text(std::string_view endpoint) {
    if (matches_ipv6_address_pattern(endpoint)) {
        if (endpoint.empty() || endpoint.front() != '[') return std::nullopt;
        const auto pieces = split_all(endpoint, "]:");
        if (pieces.size() != 2) return std::nullopt;
        return PortSplit{pieces[0], pieces[1], "]:"};
    }
    if (endpoint.find(':') == std::string_view::npos) return std::nullopt;
    const auto pieces = split_all(endpoint, ":");
    if (pieces.size() != 2) return std::nullopt;
    return PortSplit{pieces[0], pieces[1], ":"};
}

}  // namespace

std::string with_default_port(std::string_view endpoint) {
    const std::string port = std::to_string(RENDEZVOUS_PORT);
    if (matches_ipv6_address_pattern(endpoint)) {
        if (endpoint.front() == '[') return std::string(endpoint);
        return "[" + std::string(endpoint) + "]:" + port;
    }
    if (endpoint.find(':') != std::string_view::npos) return std::string(endpoint);
    return std::string(endpoint) + ":" + port;
}

std::string offset_endpoint_port(std::string_view endpoint, std::int32_t delta) {
    const auto split = split_port_text(endpoint);
    if (!split) return std::string(endpoint);
    const auto port = positive_port(split->port);
    if (!port) return std::string(endpoint);
    return std::string(split->host) + std::string(split->joint) +
           std::to_string(wrapping_add(*port, delta));
}

std::optional<std::pair<std::string, std::int32_t>> split_endpoint_port(std::string_view endpoint) {
    const auto split = split_port_text(endpoint);
    if (!split) return std::nullopt;
    const auto port = positive_port(split->port);
    if (!port) return std::nullopt;
    std::string host(split->host);
    if (split->joint == "]:") host.push_back(']');
    return std::pair{std::move(host), *port};
}

}  // namespace qtx_common::socket_client
