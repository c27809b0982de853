// Any bytes as a SOCKS5 proxy's CONNECT reply. A reply that reads encodes back to exactly its
// bytes and reads again the same; no prefix of it is asked to grow past the reply's end, so
// the tunnel's first byte is never read as part of it. The other replies' checks take any
// bytes without harm.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "qtx_common/proxy/socks5.hpp"

using fuzz::check;

namespace {

namespace proxy = qtx_common::proxy;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto whole = proxy::read_socks5_connect_reply(bytes);
    check(whole.failed() == static_cast<bool>(whole.error.code));

    if (whole.needs_more()) check(whole.need >= 1);
    if (whole.done()) {
        check(whole.length <= size);
        const auto reply = bytes.first(whole.length);
        const auto encoded = proxy::encode_socks5_connect_reply(whole.reply);
        check(std::equal(encoded.begin(), encoded.end(), reply.begin(), reply.end()));
        const auto again = proxy::read_socks5_connect_reply(encoded);
        check(again.done() && again.length == whole.length && again.reply == whole.reply);
        for (std::size_t n = 0; n < whole.length; ++n) {
            const auto part = proxy::read_socks5_connect_reply(reply.first(n));
            check(part.needs_more());
            check(part.need >= 1 && n + part.need <= whole.length);
        }
    } else {
        // Reading stops where the reply decided: more bytes change nothing.
        std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
        longer.resize(size + 300, 0);
        const auto extended = proxy::read_socks5_connect_reply(longer);
        if (whole.failed()) check(extended.failed() && extended.error.code == whole.error.code);
    }

    // The two-byte replies and a request built from the input's text.
    const auto two = bytes.first(std::min<std::size_t>(size, 2));
    (void)proxy::socks5_check_method_reply(two, size % 2 == 0);
    (void)proxy::socks5_check_auth_reply(two);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\0');
    const auto username = text.substr(0, split);
    const auto password =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    if (auto request = proxy::socks5_auth_request(username, password)) {
        check(request.value().size() == 3 + username.size() + password.size());
    }
    if (auto target = proxy::parse_proxy_target(text)) {
        auto request = proxy::socks5_connect_request(target.value());
        check(request.ok() && request.value().size() >= 7);
    }
    return 0;
}
