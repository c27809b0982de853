// Any bytes as a proxy's reply to CONNECT. The reader is fed one growing buffer, so every
// split must give the one result the whole input gives: a prefix either needs more or has
// already decided. A head that reads reads the same with anything after it, and after a close.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qtx_common/proxy/error.hpp"
#include "qtx_common/proxy/http_connect.hpp"

using fuzz::check;

namespace {

using qtx_common::proxy::read_connect_reply_head;
using qtx_common::proxy::ReplyHeadRead;

bool same(const ReplyHeadRead& a, const ReplyHeadRead& b) {
    return a.status == b.status && a.head_length == b.head_length &&
           a.status_code == b.status_code && a.error.code == b.error.code &&
           a.error.message == b.error.message && a.error.detail == b.error.detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto whole = read_connect_reply_head(reply);

    check(whole.failed() == static_cast<bool>(whole.error.code));
    if (whole.done()) {
        check(whole.status_code == 200);
        check(whole.head_length <= size);
        check(whole.head_length <= qtx_common::proxy::kMaxReplyHeadLength);
        check(same(read_connect_reply_head(reply.substr(0, whole.head_length)), whole));
        std::string longer(reply);
        longer += "\r\n\r\nHTTP/1.1 500 x\r\n\r\n\xff";
        check(same(read_connect_reply_head(longer), whole));
    }
    if (whole.error.code ==
        qtx_common::proxy::ProxyConnectError::Kind::MaximumResponseHeaderLengthExceeded) {
        check(whole.error.message ==
              "The maximum response header length is exceeded: " +
                  std::to_string(qtx_common::proxy::kMaxReplyHeadLength + 1));
    }

    // After a close: the same decision, or the end of the input.
    const auto closed = read_connect_reply_head(reply, /*at_eof=*/true);
    check(!closed.needs_more());
    if (!whole.needs_more()) check(same(closed, whole));

    // Every split point for short inputs, an even spread of them for long ones; each first
    // step that decides must agree with the whole.
    const std::size_t step = size <= 512 ? 1 : size / 257 + 1;
    for (std::size_t cut = 0; cut < size; cut += step) {
        const auto first = read_connect_reply_head(reply.substr(0, cut));
        if (!first.needs_more()) {
            check(same(first, whole));
            continue;
        }
        // A second cut between this one and the end, then the rest.
        const std::size_t second = cut + (size - cut) / 2;
        const auto middle = read_connect_reply_head(reply.substr(0, second));
        check(middle.needs_more() || same(middle, whole));
    }
    return 0;
}
