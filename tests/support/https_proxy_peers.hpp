// Peers for the HTTPS proxy tests: stunnel4 in front of a plain proxy (the HTTPS proxy), a
// relay that counts the TCP connections it carries, and a byte echo as the tunnel's target.
// All on 127.0.0.1, port 0, stopped by pid or by their own thread's end.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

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
class StunnelProxy {
public:
    // dir receives the configuration and stunnel's output.
    static qtx_common::Result<std::unique_ptr<StunnelProxy>> start(const CertKey& cert,
                                                                   std::uint16_t connect_port,
                                                                   const std::string& dir);
    ~StunnelProxy();
    StunnelProxy(const StunnelProxy&) = delete;
    StunnelProxy& operator=(const StunnelProxy&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string output() const;

private:
    StunnelProxy(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
    pid_t pid_;
    std::string log_;
    std::uint16_t port_ = 0;
};

// Accepts on 127.0.0.1, port 0, and serves each connection on a thread of its own runtime
// until destroyed.
class LoopbackService {
public:
    virtual ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    std::uint16_t port() const { return port_; }
    // The client address of every connection accepted so far, in order.
    std::vector<boost::asio::ip::tcp::endpoint> clients() const;

protected:
    LoopbackService();
    // Binds, listens and starts the thread; serve runs for each accepted connection.
    qtx_common::Status run();
    // Ends the thread and drops every connection; a subclass calls it first in its
    // destructor, as serve is its own.
    void stop();
    virtual void serve(boost::asio::ip::tcp::socket client) = 0;
    boost::asio::io_context io_{1};

private:
    void accept_next();

    boost::asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex lock_;
    std::vector<boost::asio::ip::tcp::endpoint> clients_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Passes each connection on to 127.0.0.1:target_port, both ways, and counts the connections:
// the attempts a client made through it.
class CountingRelay final : public LoopbackService {
public:
    static qtx_common::Result<std::unique_ptr<CountingRelay>> start(std::uint16_t target_port);
    ~CountingRelay() override;
    std::size_t connections() const { return clients().size(); }

private:
    explicit CountingRelay(std::uint16_t target_port) : target_port_(target_port) {}
    void serve(boost::asio::ip::tcp::socket client) override;
    std::uint16_t target_port_;
};

// Sends back every byte it receives, on every connection.
class EchoServer final : public LoopbackService {
public:
    static qtx_common::Result<std::unique_ptr<EchoServer>> start();
    ~EchoServer() override;

private:
    EchoServer() = default;
    void serve(boost::asio::ip::tcp::socket client) override;
};

}  // namespace test_support
