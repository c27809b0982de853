// Any text through the proxy URL reader. A URL that reads writes back to an href that reads
// to the same URL; the parts agree with the href they came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/proxy/url.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace px = qtx_common::proxy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check(px::percent_decode(text).size() <= size);

    const auto result = px::parse_url(text);
    if (!result) {
        check(result.error().message ==
              px::url_parse_error_text(px::url_parse_error_kind(result.error())));
        return 0;
    }
    const px::Url* url = &result.value();
    check(url->href.starts_with(url->scheme + ":"));
    check(!url->password.empty() ? url->host.has_value() : true);
    if (url->host) {
        check(url->href.find(*url->host) != std::string::npos);
        check((url->host_kind == px::HostKind::Empty) == url->host->empty());
        check((url->host_kind == px::HostKind::Ipv6) == url->host->starts_with("["));
    }

    const auto again = px::parse_url(url->href);
    check(again.ok() && again.value() == *url);
    return 0;
}
