/*
 * Starts the two peers and moves the relay's bytes. StunnelProxy writes a configuration file and
 * hands it to a stunnel4 process, whose output tells the port. CountingRelay runs its own
 * io_context on one thread: accept_next records each client, spawns a relay coroutine for it and
 * arms itself again, and relay connects to the target and starts one pump for each direction. The
 * list of clients is shared between that thread and the test's, so it is read and written under
 * lock_.
 */
#include "support/https_proxy_peers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace test_support {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qtx_common::make_error;
using Clock = std::chrono::steady_clock;
// With as_tuple the error code comes back as a value, so a closed connection ends a loop instead
// of throwing out of a detached coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Copies from one socket to the other until either side ends, then passes the end on.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer{};
    for (;;) {
        auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), kAwait);
        if (n > 0) {
            auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer, n), kAwait);
            if (wec) break;
        }
        if (rec) break;
    }
    // Closes the sending side alone, so the other pump can still carry an answer back after a
    // client has finished sending.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Both pumps share ownership of the two sockets, which therefore close when the later pump ends.
// If the target can't be reached, returning destroys the accepted socket and the client sees its
// connection close.
asio::awaitable<void> relay(tcp::socket accepted, std::uint16_t target_port) {
    auto client = std::make_shared<tcp::socket>(std::move(accepted));
    auto server = std::make_shared<tcp::socket>(client->get_executor());
    auto [ec] =
        co_await server->async_connect({asio::ip::address_v4::loopback(), target_port}, kAwait);
    if (ec) co_return;
    const auto executor = client->get_executor();
    asio::co_spawn(executor, pump(client, server), asio::detached);
    asio::co_spawn(executor, pump(server, client), asio::detached);
}

}  // namespace

qtx_common::Result<std::unique_ptr<StunnelProxy>> StunnelProxy::start(const CertKey& cert,
                                                                      std::uint16_t connect_port,
                                                                      const std::string& dir) {
    std::string config = dir + "/stunnel-XXXXXX.conf";
    // The 5 is the length of ".conf", the suffix mkstemps leaves alone after the six X's it
    // replaces.
    const int fd = ::mkstemps(config.data(), 5);
    if (fd < 0) return make_error("cannot create stunnel's configuration in " + dir);
    ::close(fd);
    // Info level for the "bound to" line, which gives the port the kernel chose.
    {
        // The inner block closes the stream, and so flushes it, before stunnel is started and
        // reads the file. Staying in the foreground keeps stunnel the very process that was
        // started.
        std::ofstream out(config, std::ios::trunc);
        out << "foreground = yes\npid =\ndebug = info\n[p]\naccept = 127.0.0.1:0\n"
            << "connect = 127.0.0.1:" << connect_port << "\ncert = " << cert.cert
            << "\nkey = " << cert.key << "\n";
        if (!out) return make_error("cannot write " + config);
    }
    auto process = start_peer_process(
        {.name = "stunnel4",
         .argv = {"stunnel4", config},
         .dir = dir,
         .port_in_output =
             [](std::string_view out) { return port_after(out, "bound to 127.0.0.1:"); },
         // Seen to take over 5 s on a loaded machine.
         .limit = std::chrono::seconds(20)});
    if (!process) return process.error();
    return std::unique_ptr<StunnelProxy>(new StunnelProxy(std::move(process).value()));
}

CountingRelay::CountingRelay(std::uint16_t target_port)
    : acceptor_(io_), target_port_(target_port) {}

qtx_common::Result<std::unique_ptr<CountingRelay>> CountingRelay::start(std::uint16_t target_port) {
    std::unique_ptr<CountingRelay> relay(new CountingRelay(target_port));
    boost::system::error_code ec;
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    relay->acceptor_.open(any_port.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    if (!ec) relay->acceptor_.bind(any_port, ec);
    if (!ec) relay->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("relay: " + ec.message(), ec);
    relay->port_ = relay->acceptor_.local_endpoint().port();
    // An accept must be pending before the thread starts, since run() returns at once on an
    // io_context without work. port_ is also set by then, so port() needs no lock.
    relay->accept_next();
    relay->thread_ = std::thread([r = relay.get()] { r->io_.run(); });
    return relay;
}

void CountingRelay::accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket client) {
        // A failed accept ends the chain: nothing arms the next one.
        if (ec) return;
        {
            std::lock_guard guard(lock_);
            // The overload taking ec doesn't throw if the client has already gone; an entry is
            // still added, so the connection counts. Recording comes before the relay connects, so
            // an unreachable target doesn't change the count.
            clients_.push_back(client.remote_endpoint(ec));
        }
        asio::co_spawn(io_, relay(std::move(client), target_port_), asio::detached);
        accept_next();
    });
}

// Stopping the runtime first: the pending relays then go with it, their sockets closed.
CountingRelay::~CountingRelay() {
    io_.stop();
    // There is no thread to join when start failed before creating it.
    if (thread_.joinable()) thread_.join();
}

bool CountingRelay::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    // The count is checked before the deadline, so a limit of 0 still returns true if n
    // connections are already there.
    while (connections() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Returns a copy made under the lock, as the relay's thread may append, and so reallocate, at any
// moment.
std::vector<tcp::endpoint> CountingRelay::clients() const {
    std::lock_guard guard(lock_);
    return clients_;
}

}  // namespace test_support
