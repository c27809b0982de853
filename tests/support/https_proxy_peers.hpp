// Peers for the HTTPS proxy tests: stunnel4 in front of a plain proxy (the HTTPS proxy) and a
// relay that counts the TCP connections it carries. Both on 127.0.0.1, port 0.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qtx_common/result.hpp"
#include "support/tls_peers.hpp"

namespace test_support {

// stunnel4 in the foreground: TLS with cert on 127.0.0.1, each connection passed on in the
// clear to 127.0.0.1:connect_port.
class StunnelProxy : public PeerProcess {
public:
    // dir receives the configuration and stunnel's output.
    static qtx_common::Result<std::unique_ptr<StunnelProxy>> start(const CertKey& cert,
                                                                   std::uint16_t connect_port,
                                                                   const std::string& dir);

private:
    explicit StunnelProxy(PeerProcess process) : PeerProcess(std::move(process)) {}
};

// Passes each connection on to 127.0.0.1:target_port, both ways, on a thread of its own, and
// keeps the client address of each: the attempts a client made through it.
class CountingRelay {
public:
    static qtx_common::Result<std::unique_ptr<CountingRelay>> start(std::uint16_t target_port);
    ~CountingRelay();
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return clients().size(); }
    // A connection that carries nothing may be accepted after its client has given up on it:
    // waits until n have been accepted; false when limit passes first.
    bool wait_for_connections(std::size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The client address of every connection accepted so far, in order.
    std::vector<boost::asio::ip::tcp::endpoint> clients() const;

private:
    explicit CountingRelay(std::uint16_t target_port);
    void accept_next();

    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t target_port_;
    mutable std::mutex lock_;
    std::vector<boost::asio::ip::tcp::endpoint> clients_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace test_support
