/*
 * Starts the two STUN peers that tests talk to on [::1] and reads back what the scripted one has
 * printed. coturn must be told its port, so a free one is probed first and passed on its command
 * line; the Python responder reports its port in its output instead. Both starts go through
 * start_peer_process and hand back a PeerProcess or an error.
 */
#include "support/stun_peers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <system_error>

namespace test_support {

namespace {

// A port free for UDP and TCP on [::1] just now; 0 when none could be had.
std::uint16_t free_ipv6_port() {
    const int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // The port is still 0 here, so the kernel chooses one; getsockname writes the choice into
    // address, which the TCP bind below reuses. The UDP socket stays open meanwhile, which holds
    // the number during the TCP check.
    if (::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        // coturn listens on TCP too.
        const int tcp = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            port = ntohs(address.sin6_port);
        if (tcp >= 0) ::close(tcp);
    }
    ::close(udp);
    return port;
}

}  // namespace

qtx_common::Result<PeerProcess> start_coturn(const std::string& dir) {
    qtx_common::Error last = qtx_common::make_error("no free port for coturn");
    // Another program may take the port between the check and coturn's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = free_ipv6_port();
        // A failed probe also uses up one of the five attempts and leaves last as it was.
        if (port == 0) continue;
        const std::string pid_file = dir + "/turnserver-" + std::to_string(port) + ".pid";
        auto process = start_peer_process(
            {.name = "turnserver",
             .argv = {"turnserver", "--stun-only", "-L", "::1", "-p", std::to_string(port),
                      "--alt-listening-port", "0", "--no-tls", "--no-dtls", "--no-cli",
                      "--log-file", "stdout", "--simple-log", "--pidfile", pid_file},
             .dir = dir,
             .host = "::1",
             .listen_port = port,
             .limit = std::chrono::seconds(10)});
        if (process) return process;
        last = process.error();
    }
    return last;
}

qtx_common::Result<PeerProcess> start_stun_responder(const std::string& dir,
                                                     std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", STUN_RESPONDER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_peer_process(
        {.name = "stun_responder",
         .argv = std::move(argv),
         .dir = dir,
         .host = "::1",
         .port_in_output = [](std::string_view out) { return port_after(out, "listening on"); },
         .limit = std::chrono::seconds(10)});
}

std::vector<std::string> responder_requests(const PeerProcess& responder) {
    std::vector<std::string> requests;
    std::istringstream lines(responder.output());
    // rfind from position 0 can match only at the start of a line, so "request " further along
    // does not count. The prefix stays in the returned strings, which keep the order of the
    // output.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("request ", 0) == 0) requests.push_back(line);
    return requests;
}

}  // namespace test_support
