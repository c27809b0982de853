#include "qtx_common/proxy/socks5.hpp"

#include <algorithm>
#include <array>

namespace qtx_common::proxy {

namespace {

constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIpv6 = 4;
constexpr std::size_t kMaxField = 255;
// VER, REP, RSV, ATYP.
constexpr std::size_t kReplyHeader = 4;

Error socks5_error(Socks5Errc errc) {
    return make_error(make_error_code(errc));
}

void append_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

// ATYP, the address and the port, as a request or a reply carries them.
void append_address(std::vector<std::uint8_t>& out, const ProxyTarget& address) {
    if (const auto* name = std::get_if<TargetHost>(&address)) {
        const std::size_t length = std::min(name->host.size(), kMaxField);
        out.push_back(kAtypDomain);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), name->host.begin(), name->host.begin() + static_cast<long>(length));
        append_port(out, name->port);
        return;
    }
    const auto& endpoint = std::get<SocketAddress>(address);
    if (!endpoint.is_v6()) {
        const auto bytes = endpoint.v4_bytes();
        out.push_back(kAtypIpv4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(kAtypIpv6);
        out.insert(out.end(), endpoint.bytes.begin(), endpoint.bytes.end());
    }
    append_port(out, endpoint.port);
}

Socks5ReplyRead need(std::size_t more) {
    Socks5ReplyRead read;
    read.need = more;
    return read;
}

Socks5ReplyRead reply_failed(Socks5Errc errc) {
    Socks5ReplyRead read;
    read.status = Socks5ReplyRead::Status::Failed;
    read.error = socks5_error(errc);
    return read;
}

std::uint16_t read_port(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace

std::vector<std::uint8_t> socks5_greeting(bool with_password) {
    const auto no_auth = static_cast<std::uint8_t>(Socks5Method::NoAuth);
    if (!with_password) return {kSocks5Version, 1, no_auth};
    return {kSocks5Version, 2, no_auth, static_cast<std::uint8_t>(Socks5Method::UserPassword)};
}

Result<Socks5Method> socks5_check_method_reply(std::span<const std::uint8_t> reply,
                                               bool offered_password) {
    if (reply.size() != kSocks5MethodReplyLength || reply[0] != kSocks5Version) {
        return socks5_error(Socks5Errc::wrong_version);
    }
    if (reply[1] == static_cast<std::uint8_t>(Socks5Method::NoAuth)) return Socks5Method::NoAuth;
    if (reply[1] == static_cast<std::uint8_t>(Socks5Method::UserPassword) && offered_password) {
        return Socks5Method::UserPassword;
    }
    if (reply[1] == kNoAcceptableMethod) return socks5_error(Socks5Errc::no_acceptable_method);
    return socks5_error(Socks5Errc::unexpected_method);
}

Result<std::vector<std::uint8_t>> socks5_auth_request(std::string_view username,
                                                      std::string_view password) {
    const auto fits = [](std::string_view field) {
        return !field.empty() && field.size() <= kMaxField;
    };
    if (!fits(username) || !fits(password)) return socks5_error(Socks5Errc::bad_credentials_length);
    std::vector<std::uint8_t> out;
    out.reserve(3 + username.size() + password.size());
    out.push_back(kSocks5AuthVersion);
    out.push_back(static_cast<std::uint8_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Status socks5_check_auth_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() != kSocks5AuthReplyLength || reply[0] != kSocks5AuthVersion) {
        return socks5_error(Socks5Errc::wrong_version);
    }
    if (reply[1] != 0) return socks5_error(Socks5Errc::auth_refused);
    return success();
}

Result<std::vector<std::uint8_t>> socks5_connect_request(const ProxyTarget& target) {
    if (const auto* name = std::get_if<TargetHost>(&target);
        name && name->host.size() > kMaxField) {
        return socks5_error(Socks5Errc::overlong_domain);
    }
    std::vector<std::uint8_t> out{kSocks5Version, kConnect, 0};
    append_address(out, target);
    return out;
}

Socks5ReplyRead read_socks5_connect_reply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return need(kReplyHeader);
    if (bytes[0] != kSocks5Version) return reply_failed(Socks5Errc::wrong_version);
    if (bytes.size() < 2) return need(kReplyHeader - bytes.size());
    if (const std::uint8_t code = bytes[1]; code != 0) {
        if (code <= static_cast<std::uint8_t>(Socks5Errc::address_type_not_supported)) {
            return reply_failed(static_cast<Socks5Errc>(code));
        }
        return reply_failed(Socks5Errc::unknown_reply_code);
    }
    if (bytes.size() < kReplyHeader) return need(kReplyHeader - bytes.size());

    std::size_t length = 0;
    switch (bytes[3]) {
        case kAtypIpv4:
            length = kReplyHeader + 4 + 2;
            break;
        case kAtypIpv6:
            length = kReplyHeader + 16 + 2;
            break;
        case kAtypDomain:
            if (bytes.size() < kReplyHeader + 1) return need(1);
            length = kReplyHeader + 1 + bytes[4] + 2;
            break;
        default:
            return reply_failed(Socks5Errc::unknown_address_type);
    }
    if (bytes.size() < length) return need(length - bytes.size());

    Socks5ReplyRead read;
    read.status = Socks5ReplyRead::Status::Done;
    read.length = length;
    read.reply.reply = bytes[1];
    read.reply.reserved = bytes[2];
    const auto port = read_port(bytes.subspan(length - 2, 2));
    if (bytes[3] == kAtypIpv4) {
        std::array<std::uint8_t, 4> address{};
        std::copy_n(bytes.begin() + kReplyHeader, address.size(), address.begin());
        read.reply.bound = SocketAddress::v4(address, port);
    } else if (bytes[3] == kAtypIpv6) {
        std::array<std::uint8_t, 16> address{};
        std::copy_n(bytes.begin() + kReplyHeader, address.size(), address.begin());
        read.reply.bound = SocketAddress::v6(address, port);
    } else {
        const auto* name = reinterpret_cast<const char*>(bytes.data() + kReplyHeader + 1);
        read.reply.bound = TargetHost{std::string(name, bytes[4]), port};
    }
    return read;
}

std::vector<std::uint8_t> encode_socks5_connect_reply(const Socks5Reply& reply) {
    std::vector<std::uint8_t> out{kSocks5Version, reply.reply, reply.reserved};
    append_address(out, reply.bound);
    return out;
}

}  // namespace qtx_common::proxy
