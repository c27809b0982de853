// Any text through the endpoint functions and the WebSocket URL reader. The hand-written
// address matchers must agree with RE2 on the configured patterns; a port moved there and
// back splits as before; a URL that reads writes back to a URL that reads the same.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/endpoint.hpp"
#include "qtx_common/ws_url.hpp"

using fuzz::check;

namespace {

const RE2& ipv4_pattern() {
    static const RE2 re(
        R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
        R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)",
        RE2::Latin1);
    return re;
}
const RE2& ipv6_pattern() {
    static const RE2 re(
        R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)",
        RE2::Latin1);
    return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sc = qtx_common::socket_client;
    namespace ws = qtx_common::websocket;
    const std::string text(reinterpret_cast<const char*>(data), size);

    check(qtx_common::matches_ipv4_address_pattern(text) == RE2::FullMatch(text, ipv4_pattern()));
    check(qtx_common::matches_ipv6_address_pattern(text) == RE2::FullMatch(text, ipv6_pattern()));

    const std::string with_port = sc::with_default_port(text);
    check(with_port == text || with_port.find(':') != std::string::npos);

    constexpr std::int32_t kDeltas[] = {-1, 1, 3, std::numeric_limits<std::int32_t>::max()};
    const std::int32_t delta = kDeltas[size % 4];
    const auto split = sc::split_endpoint_port(text);
    const std::string moved = sc::offset_endpoint_port(text, delta);
    if (!split) {
        check(moved == text);
    } else {
        const std::int32_t sum = qtx_common::wrapping_add(split->second, delta);
        const auto again = sc::split_endpoint_port(moved);
        // A plain host may read as a bare IPv6 literal once a sign or zeros are gone.
        const bool bare_v6 =
            moved.front() != '[' && qtx_common::matches_ipv6_address_pattern(moved);
        if (sum > 0 && !bare_v6)
            check(again && again->first == split->first && again->second == sum);
    }

    if (auto url = ws::parse_ws_url(text)) {
        check(!url->host.empty() && !url->target.empty() && url->target.front() == '/');
        auto again = ws::parse_ws_url(url->to_string());
        check(again.ok() && *again == *url);
    }
    return 0;
}
