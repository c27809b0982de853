// The pure code's socket addresses against Asio's: the same texts read, the same forms written,
// and the endpoints carry them both ways.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "qtx_common/net/tcp/connect.hpp"
#include "qtx_common/socket_address.hpp"

namespace qtx_common::tcp {
namespace {

// Asio's own verdict on each text is the expected result, so the list marks none of them as valid
// or invalid. It mixes both kinds, along with zone suffixes after a percent sign.
TEST(SocketAddressAndEndpoint, ReadTheSameTextsAsAsio) {
    const std::string texts[] = {
        "127.0.0.1",
        "0.0.0.0",
        "255.255.255.255",
        "01.2.3.4",
        "1.2.3",
        "1.2.3.4 ",
        " 1.2.3.4",
        "::",
        "::1",
        "2001:db8::1",
        "::ffff:1.2.3.4",
        "1::2::3",
        "fe80::1%lo",
        "fe80::1%7",
        "fe80::1%",
        "2001:db8::1%9",
        "2001:db8::1%lo",
        "ff02::1%lo",
        "fe80::1%no-such",
        "[::1]",
        "localhost",
        "",
        "1.2.3.4:80",
        "::1%12abc",
        "fe80::1%-3",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        const auto asio_address = boost::asio::ip::make_address(text, ec);
        const auto ours = parse_ip_address(text, 4433);
        // Both parsers must accept or both must refuse. A mismatch ends the test here, because the
        // comparisons below need a value from each side.
        ASSERT_EQ(ours.has_value(), !ec);
        if (!ours) continue;
        const Endpoint endpoint(asio_address, 4433);
        // Port 4433 went into both values, so equality covers address and port. Converting in each
        // direction separately shows a part lost on one way only.
        EXPECT_EQ(to_endpoint(*ours), endpoint);
        EXPECT_EQ(to_socket_address(endpoint), *ours);
        EXPECT_EQ(ours->address_text(), asio_address.to_string());
        EXPECT_EQ(to_endpoint(*ours).address().to_string(), asio_address.to_string());
    }
}

}  // namespace
}  // namespace qtx_common::tcp
