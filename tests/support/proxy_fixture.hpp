// A fixture for the proxy connect tests: a temporary HOME whose settings hold the proxy under
// test, the log captured at trace level, an io_context, and checks that no secret reaches a
// log line or an error text.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/stream/message_stream.hpp"
#include "support/asio_run.hpp"
#include "support/proxy_peers.hpp"
#include "support/settings_fixture.hpp"

namespace proxy_test {

namespace asio = boost::asio;
using Frame = std::vector<std::uint8_t>;

// The SOCKS5 reply to a CONNECT: succeeded, bound to 127.0.0.1:0.
inline constexpr std::string_view kSocks5Succeeded{"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10};

class ProxyTest : public settings_test::SettingsTest {
protected:
    // The proxy settings every connect of the test reads; its password is a secret.
    void use_proxy(std::string url, std::string user = {}, std::string password = {}) {
        forbid_text(password);
        qtx_common::config::set_socks(
            qtx_common::config::Socks5Server{std::move(url), std::move(user), std::move(password)});
    }

    qtx_common::Result<qtx_common::stream::MessageStream> open(
        const std::string& target, std::uint64_t ms = 5000,
        std::optional<asio::ip::tcp::endpoint> local = std::nullopt) {
        auto opened =
            test_support::run(io, qtx_common::socket_client::open_tcp_stream(target, local, ms));
        if (!opened) expect_no_secret(opened.error().message);
        return opened;
    }

    // Sends each payload as a frame and reads one frame back for each: what an echo target
    // behind the proxy gives.
    std::vector<std::string> round_trip(qtx_common::stream::MessageStream& stream,
                                        const std::vector<std::string>& payloads) {
        std::vector<std::string> out;
        auto* tcp = stream.tcp();
        if (tcp == nullptr) return {"<not a TCP stream>"};
        for (const auto& p : payloads) {
            auto sent = test_support::run(io, tcp->send_bytes(Frame(p.begin(), p.end())));
            if (!sent) return {"send: " + sent.error().message};
            auto next = test_support::run(io, tcp->next());
            if (!next) return {"next: " + next.error().message};
            if (!next.value()) return {"<end>"};
            out.emplace_back(next.value()->begin(), next.value()->end());
        }
        return out;
    }

    // The trace lines of the proxy module, in order.
    static std::vector<std::string> proxy_trace() {
        std::vector<std::string> out;
        for (const auto& r : settings_test::captured())
            if (r.target == "qtx_common::proxy" && r.level == settings_test::Level::Trace)
                out.push_back(r.message);
        return out;
    }

    void expect_no_secret(const std::string& text) {
        for (const auto& secret : secrets_)
            EXPECT_EQ(text.find(secret), std::string::npos)
                << "an error text shows a secret: " << text;
    }

    // A secret that neither a log line nor an error text may show.
    void forbid_text(const std::string& secret) {
        forbid(secret);
        if (!secret.empty()) secrets_.push_back(secret);
    }

    // Files of the peer programs.
    const std::string& peer_dir() const { return root_; }

    asio::io_context io;

private:
    std::vector<std::string> secrets_;
};

}  // namespace proxy_test
