// The SOCKS5 client's messages (RFC 1928, user name and password authentication of RFC 1929)
// as pure functions over buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "qtx_common/error_category.hpp"
#include "qtx_common/proxy/target.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::proxy {

enum class Socks5Errc {
    // Reply codes 1 to 8, by their number.
    general_failure = 1,
    not_allowed_by_ruleset,
    network_unreachable,
    host_unreachable,
    connection_refused,
    ttl_expired,
    command_not_supported,
    address_type_not_supported,
    // Protocol faults.
    unknown_reply_code = 100,  // 9 to 255
    wrong_version,
    no_acceptable_method,  // the proxy refused every offered method
    unexpected_method,     // the proxy chose one we did not offer
    auth_refused,
    unknown_address_type,
    bad_credentials_length,  // a user name or password outside 1 to 255 bytes
    overlong_domain,         // a target host longer than 255 bytes
};
using qtx_common::make_error_code;

inline constexpr std::uint8_t kSocks5Version = 5;
inline constexpr std::uint8_t kSocks5AuthVersion = 1;

enum class Socks5Method : std::uint8_t { NoAuth = 0, UserPassword = 2 };

// Offers no authentication only, or no authentication and user name/password.
std::vector<std::uint8_t> socks5_greeting(bool with_password);
// The 2-byte method selection: the method chosen, which must be one that was offered.
Result<Socks5Method> socks5_check_method_reply(std::span<const std::uint8_t> reply,
                                               bool offered_password);
inline constexpr std::size_t kSocks5MethodReplyLength = 2;

// The user name/password request; bad_credentials_length, before anything is sent, when
// either is empty or longer than 255 bytes.
Result<std::vector<std::uint8_t>> socks5_auth_request(std::string_view username,
                                                      std::string_view password);
// The 2-byte reply: status 0 passes, anything else is auth_refused.
Status socks5_check_auth_reply(std::span<const std::uint8_t> reply);
inline constexpr std::size_t kSocks5AuthReplyLength = 2;

// CONNECT to the target: IPv4, IPv6 or domain address type.
Result<std::vector<std::uint8_t>> socks5_connect_request(const ProxyTarget& target);

struct Socks5Reply {
    std::uint8_t reply = 0;     // 0: succeeded
    std::uint8_t reserved = 0;  // kept as sent, not checked
    ProxyTarget bound;          // the proxy's bound address (a domain for type 3)
    bool operator==(const Socks5Reply&) const = default;
};

struct Socks5ReplyRead {
    enum class Status : std::uint8_t { NeedMore, Done, Failed };
    Status status = Status::NeedMore;
    std::size_t need = 0;    // NeedMore: at least this many more bytes; never past the reply
    std::size_t length = 0;  // Done: the reply's exact length, bound address included
    Socks5Reply reply;       // Done
    Error error;             // Failed: a Socks5Errc code

    bool needs_more() const { return status == Status::NeedMore; }
    bool done() const { return status == Status::Done; }
    bool failed() const { return status == Status::Failed; }
};

// Fed the bytes of the CONNECT reply read so far: asks for exactly the bytes still missing,
// so the stream after it starts at the target's first byte. A reply code other than 0 fails
// as soon as it is read.
Socks5ReplyRead read_socks5_connect_reply(std::span<const std::uint8_t> bytes);
// The reply's bytes, as a proxy sends them.
std::vector<std::uint8_t> encode_socks5_connect_reply(const Socks5Reply& reply);

}  // namespace qtx_common::proxy

template <>
struct qtx_common::ErrorTable<qtx_common::proxy::Socks5Errc> {
    using Errc = qtx_common::proxy::Socks5Errc;
    static constexpr const char* name = "socks5";
    static constexpr ErrorEntry<Errc> entries[] = {
        {Errc::general_failure, "SOCKS5 proxy: general server failure"},
        {Errc::not_allowed_by_ruleset, "SOCKS5 proxy: connection not allowed by ruleset",
         std::errc::permission_denied},
        {Errc::network_unreachable, "SOCKS5 proxy: network unreachable",
         std::errc::network_unreachable},
        {Errc::host_unreachable, "SOCKS5 proxy: host unreachable", std::errc::host_unreachable},
        {Errc::connection_refused, "SOCKS5 proxy: connection refused",
         std::errc::connection_refused},
        {Errc::ttl_expired, "SOCKS5 proxy: TTL expired", std::errc::timed_out},
        {Errc::command_not_supported, "SOCKS5 proxy: command not supported",
         std::errc::operation_not_supported},
        {Errc::address_type_not_supported, "SOCKS5 proxy: address type not supported",
         std::errc::address_family_not_supported},
        {Errc::unknown_reply_code, "SOCKS5 proxy: unknown reply code"},
        {Errc::wrong_version, "SOCKS5 proxy: wrong protocol version in reply"},
        {Errc::no_acceptable_method, "SOCKS5 proxy: no acceptable authentication method"},
        {Errc::unexpected_method, "SOCKS5 proxy: chose an authentication method not offered"},
        {Errc::auth_refused, "SOCKS5 proxy: user name or password refused",
         std::errc::permission_denied},
        {Errc::unknown_address_type, "SOCKS5 proxy: unknown address type in reply"},
        {Errc::bad_credentials_length,
         "SOCKS5 proxy: user name and password must each be 1 to 255 bytes",
         std::errc::invalid_argument},
        {Errc::overlong_domain, "SOCKS5 proxy: target host longer than 255 bytes",
         std::errc::invalid_argument},
    };
};

template <>
struct std::is_error_code_enum<qtx_common::proxy::Socks5Errc> : std::true_type {};
