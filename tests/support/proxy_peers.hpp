// Proxy peers for the tests: tinyproxy and microsocks on a free loopback port (stopped by
// pid), a loopback echo target, and a scripted peer for the replies no real proxy gives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/peer_process.hpp"

namespace test_support {

struct PeerCredentials {
    std::string user;
    std::string password;
};

// tinyproxy in the foreground with a configuration written into dir: it listens on host,
// tunnels CONNECT to any port, and asks for Basic authorisation when auth is given.
qtx_common::Result<std::unique_ptr<PeerProcess>> start_tinyproxy(
    const std::string& dir, const std::string& host = "127.0.0.1",
    const std::optional<PeerCredentials>& auth = std::nullopt);

// microsocks on 127.0.0.1, with user name and password authentication when auth is given.
qtx_common::Result<std::unique_ptr<PeerProcess>> start_microsocks(
    const std::string& dir, const std::optional<PeerCredentials>& auth = std::nullopt);

// Echoes every byte of every connection back, so frames come back as they were sent. It
// listens on one port on each of the hosts.
class LoopbackEcho {
public:
    static qtx_common::Result<std::unique_ptr<LoopbackEcho>> start(
        const std::vector<std::string>& hosts = {"127.0.0.1"});
    ~LoopbackEcho();
    LoopbackEcho(const LoopbackEcho&) = delete;
    LoopbackEcho& operator=(const LoopbackEcho&) = delete;
    std::uint16_t port() const { return port_; }

private:
    LoopbackEcho() = default;
    std::vector<int> listen_fds_;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One accepted connection as a script sees it. Every call waits at most a few seconds and
// gives up early when the peer is being stopped.
class PeerConnection {
public:
    PeerConnection(int fd, int wake) : fd_(fd), wake_(wake) {}
    // Whatever arrives next; empty at the end of input or on failure.
    std::string read_some();
    // Exactly n bytes; fewer at the end of input.
    std::string read_exact(std::size_t n);
    // Up to and including end; what came when the input ended first.
    std::string read_until(std::string_view end);
    bool send(std::string_view bytes);
    // Until the client closes its end (true) or the peer is stopped.
    bool wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every byte read so far.
    const std::string& received() const { return received_; }

private:
    bool wait_readable(std::chrono::milliseconds limit);
    int fd_;
    int wake_;
    std::string received_;
    std::string pending_;  // read past what read_until returned
};

// Runs the script on every connection it accepts on host, port 0, each on a thread of its
// own, and keeps what each connection received.
class ScriptedPeer {
public:
    using Script = std::function<void(PeerConnection&)>;
    struct Seen {
        std::string received;
        std::string client;  // the client's address, as host_port gives it
    };
    static qtx_common::Result<std::unique_ptr<ScriptedPeer>> start(
        Script script, const std::string& host = "127.0.0.1");
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return host_port(host_, port_); }
    // The connections whose script has ended, in the order they ended.
    std::vector<Seen> seen() const;
    // Waits until n scripts have ended; false when limit passes first.
    bool wait_for_seen(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t accepted() const { return accepted_->load(); }

private:
    ScriptedPeer() = default;
    struct Shared {
        std::mutex lock;
        std::vector<Seen> seen;
    };
    std::string host_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<std::atomic<std::size_t>> accepted_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace test_support
