// What the probe tests share: a fresh home and application name per test (so that the NAT
// probe's settings fetch finds no server unless the test serves one), the seams back to
// their defaults afterwards, and a main IPC server that answers the fetch.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvoran/common/probes/nat_probe.hpp"
#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/common/probes/probe_timing.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "support/settings_fixture.hpp"

namespace probe_test {

namespace asio = boost::asio;
namespace cfg = qtx_common::config;
namespace common = libhalvoran::common;
using qtx_common::log::Level;

constexpr std::string_view kTarget = "libhalvoran::common";

// A port on 127.0.0.1 that nothing listens at (bound once, then let go).
inline std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// The main IPC server (empty postfix) on a thread of its own: counts connections and answers
// the first frame of each with `reply`, then closes.
class MainIpcServer {
public:
    MainIpcServer(const std::string& path, std::string reply)
        : acceptor_(io_, asio::local::stream_protocol::endpoint(path)), reply_(std::move(reply)) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~MainIpcServer() {
        io_.stop();
        thread_.join();
    }
    MainIpcServer(const MainIpcServer&) = delete;
    MainIpcServer& operator=(const MainIpcServer&) = delete;

    int connections() const { return connections_.load(); }

private:
    static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
            if (ec) co_return;
            ++connections_;
            // The request is read whole before the answer goes.
            qtx_common::bytes_codec::LengthPrefixCodec codec;
            qtx_common::bytes_codec::ByteBuffer buffer;
            bool framed = false;
            while (!framed) {
                std::array<std::uint8_t, 256> chunk;
                auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
                if (read_ec) break;
                buffer.append({chunk.data(), n});
                auto decoded = codec.decode(buffer);
                framed = decoded.has_frame() || decoded.failed();
            }
            std::vector<std::uint8_t> out;
            if (!codec.encode({reinterpret_cast<const std::uint8_t*>(reply_.data()), reply_.size()},
                              out))
                co_return;
            static_cast<void>(co_await asio::async_write(socket, asio::buffer(out), kAwait));
        }
    }

    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::string reply_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class ProbeTest : public settings_test::SettingsTest {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        saved_app_ = cfg::app_name();
        app_ = "hvp" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        cfg::set_app_name(app_);
        ipc_dir_ = "/tmp/" + app_ + "-" + std::to_string(::geteuid());
        SettingsTest::SetUp();
        if (HasFatalFailure()) return;
        peers_ = root_ + "/peers";
        std::filesystem::create_directories(peers_);
        // No silent peer keeps a test waiting for long.
        common::testing::set_probe_timeout_ms(2000);
        common::testing::set_retry_sleeper(
            [](std::chrono::seconds) { ADD_FAILURE() << "a retry slept for real"; });
    }
    void TearDown() override {
        common::testing::set_thread_start({});
        common::testing::set_retry_sleeper({});
        common::testing::set_probe_timeout_ms(std::nullopt);
        SettingsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(ipc_dir_, ec);
        cfg::set_app_name(saved_app_);
    }

    // Serves the main IPC socket with one reply to every connection.
    std::unique_ptr<MainIpcServer> serve_main_ipc(std::string reply) {
        std::filesystem::create_directories(ipc_dir_);
        ::chmod(ipc_dir_.c_str(), 0700);
        return std::make_unique<MainIpcServer>(cfg::ipc_path(""), std::move(reply));
    }

    // The retry pauses of a thread run, in order; the pause that makes `last` pauses switches
    // WebSocket on, so that the next round ends the thread.
    std::vector<std::int64_t>& record_pauses(std::size_t last) {
        common::testing::set_retry_sleeper([this, last](std::chrono::seconds pause) {
            std::lock_guard guard(pauses_lock_);
            pauses_.push_back(pause.count());
            if (pauses_.size() == last) cfg::set_option("allow-websocket", "Y");
        });
        return pauses_;
    }

    static std::string stored_line(std::string_view key) {
        return settings_test::line_value(test_support::read_file(settings_test::second_file()), key)
            .value_or("<none>");
    }

    // The messages logged with the probes' target, at any level.
    static std::vector<std::string> probe_lines(std::optional<Level> level = std::nullopt) {
        std::vector<std::string> out;
        for (const auto& r : settings_test::captured())
            if (r.target == kTarget && (!level || r.level == *level)) out.push_back(r.message);
        return out;
    }

    std::string peers_;
    std::string ipc_dir_;
    std::mutex pauses_lock_;
    std::vector<std::int64_t> pauses_;

private:
    std::string app_;
    std::string saved_app_;
};

}  // namespace probe_test
