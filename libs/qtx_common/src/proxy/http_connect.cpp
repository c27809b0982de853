#include "qtx_common/proxy/http_connect.hpp"

namespace qtx_common::proxy {

std::string http_connect_request(const ProxyServer&, std::string_view, std::uint16_t) {
    return {};
}

ReplyHeadRead read_connect_reply_head(std::span<const std::uint8_t> reply, bool at_eof) {
    return read_connect_reply_head(
        std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()), at_eof);
}

ReplyHeadRead read_connect_reply_head(std::string_view, bool) {
    return {};
}

std::optional<ResponseHead> parse_response_head(std::string_view, std::size_t,
                                                std::optional<HttpParseErrorKind>&) {
    return std::nullopt;
}

}  // namespace qtx_common::proxy
