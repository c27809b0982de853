#include "support/proxy_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace test_support {

namespace {

using qtx_common::make_error;
using Clock = std::chrono::steady_clock;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

bool is_v6(const std::string& host) {
    return host.find(':') != std::string::npos;
}

SocketAddress socket_address(const std::string& host, std::uint16_t port) {
    SocketAddress out;
    if (is_v6(host)) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        out.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        out.length = sizeof *a;
    }
    return out;
}

std::uint16_t port_of(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

std::string text_of(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.storage.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr,
                    text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr,
                    text, sizeof text);
    }
    return host_port(text, port_of(address));
}

// A listening socket on host:port (0: a free one); -1 on failure.
int listen_on(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(is_v6(host) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto address = socket_address(host, port);
    if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getsockname(fd, address.get(), &address.length) != 0) return 0;
    return port_of(address);
}

// A port that was free on host a moment ago, asked of the kernel.
std::uint16_t free_port(const std::string& host) {
    const int fd = listen_on(host, 0);
    if (fd < 0) return 0;
    const std::uint16_t port = local_port(fd);
    ::close(fd);
    return port;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void wake_up(const int (&wake)[2]) {
    if (wake[1] < 0) return;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
}

// Starts argv_for(port) on a free port of host and waits until a connect succeeds. A port
// taken by someone else in between makes the program end; then another port is tried.
qtx_common::Result<std::unique_ptr<PeerProcess>> start_listening_program(
    const std::string& name, const std::string& dir, const std::string& host,
    const std::function<std::vector<std::string>(std::uint16_t)>& argv_for) {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = free_port(host);
        if (port == 0) return make_error("no free port on " + host);
        auto process = start_peer_process(
            {.name = name, .argv = argv_for(port), .dir = dir, .host = host, .listen_port = port});
        if (process) return std::make_unique<PeerProcess>(std::move(process).value());
        if (process.error().code != std::errc::no_such_process) return process.error();
        last = process.error().message;
    }
    return make_error(name + " ended at its start: " + last);
}

}  // namespace

qtx_common::Result<std::unique_ptr<PeerProcess>> start_tinyproxy(
    const std::string& dir, const std::string& host, const std::optional<PeerCredentials>& auth) {
    return start_listening_program("tinyproxy", dir, host, [&](std::uint16_t port) {
        // No ConnectPort line: CONNECT may reach any port.
        std::string config = "Port " + std::to_string(port) + "\nListen " + host +
                             "\nTimeout 60\nMaxClients 50\nLogLevel Info\n";
        if (auth) config += "BasicAuth " + auth->user + " " + auth->password + "\n";
        const std::string path = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
        std::ofstream(path, std::ios::trunc) << config;
        return std::vector<std::string>{"tinyproxy", "-d", "-c", path};
    });
}

qtx_common::Result<std::unique_ptr<PeerProcess>> start_microsocks(
    const std::string& dir, const std::optional<PeerCredentials>& auth) {
    return start_listening_program("microsocks", dir, "127.0.0.1", [&](std::uint16_t port) {
        std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (auth) {
            for (const auto& a : {std::string("-u"), auth->user, std::string("-P"), auth->password})
                argv.push_back(a);
        }
        return argv;
    });
}

// ---- the echo target ------------------------------------------------------------------

qtx_common::Result<std::unique_ptr<LoopbackEcho>> LoopbackEcho::start(
    const std::vector<std::string>& hosts) {
    std::unique_ptr<LoopbackEcho> server(new LoopbackEcho());
    if (hosts.empty() || ::pipe2(server->wake_, O_CLOEXEC) != 0)
        return make_error("echo server: no host or no pipe");
    // One port on every host: the first host's free port, tried again when another host has
    // it taken.
    for (int attempt = 0; attempt < 20 && server->listen_fds_.size() < hosts.size(); ++attempt) {
        for (int fd : server->listen_fds_)
            ::close(fd);
        server->listen_fds_.clear();
        const int first = listen_on(hosts[0], 0);
        if (first < 0) return make_error(std::string("echo server: ") + std::strerror(errno));
        server->listen_fds_.push_back(first);
        server->port_ = local_port(first);
        for (std::size_t i = 1; i < hosts.size(); ++i) {
            const int fd = listen_on(hosts[i], server->port_);
            if (fd < 0) break;
            server->listen_fds_.push_back(fd);
        }
    }
    if (server->listen_fds_.size() < hosts.size())
        return make_error("echo server: no port free on every host");

    const std::vector<int> listeners = server->listen_fds_;
    const int wake = server->wake_[0];
    server->thread_ = std::thread([listeners, wake] {
        std::vector<int> connections;
        for (;;) {
            std::vector<pollfd> fds{{wake, POLLIN, 0}};
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : connections)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const int fd = fds[i].fd;
                if (i <= listeners.size()) {
                    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (accepted >= 0) connections.push_back(accepted);
                    continue;
                }
                char buffer[16384];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0 || !send_all(fd, {buffer, static_cast<std::size_t>(n)})) {
                    ::close(fd);
                    connections.erase(std::find(connections.begin(), connections.end(), fd));
                }
            }
        }
        for (int fd : connections)
            ::close(fd);
    });
    return server;
}

LoopbackEcho::~LoopbackEcho() {
    wake_up(wake_);
    if (thread_.joinable()) thread_.join();
    for (int fd : listen_fds_)
        ::close(fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

// ---- the scripted peer ----------------------------------------------------------------

bool PeerConnection::wait_readable(std::chrono::milliseconds limit) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 2, static_cast<int>(limit.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p[1].revents & POLLIN) == 0;
    }
}

std::string PeerConnection::read_some() {
    if (!pending_.empty()) return std::exchange(pending_, {});
    if (!wait_readable(std::chrono::seconds(10))) return {};
    char buffer[16384];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string out(buffer, static_cast<std::size_t>(n));
    received_ += out;
    return out;
}

std::string PeerConnection::read_exact(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        std::string more = read_some();
        if (more.empty()) break;
        out += more;
    }
    if (out.size() > n) {
        pending_ = out.substr(n);
        out.resize(n);
    }
    return out;
}

std::string PeerConnection::read_until(std::string_view end) {
    std::string out;
    for (;;) {
        if (const auto at = out.find(end); at != std::string::npos) {
            pending_ = out.substr(at + end.size()) + pending_;
            out.resize(at + end.size());
            return out;
        }
        std::string more = read_some();
        if (more.empty()) return out;
        out += more;
    }
}

bool PeerConnection::send(std::string_view bytes) {
    return send_all(fd_, bytes);
}

bool PeerConnection::wait_for_close(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !wait_readable(left)) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return true;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

qtx_common::Result<std::unique_ptr<ScriptedPeer>> ScriptedPeer::start(Script script,
                                                                      const std::string& host) {
    std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer());
    peer->host_ = host;
    peer->listen_fd_ = listen_on(host, 0);
    if (peer->listen_fd_ < 0 || ::pipe2(peer->wake_, O_CLOEXEC) != 0)
        return make_error(std::string("scripted peer: ") + std::strerror(errno));
    peer->port_ = local_port(peer->listen_fd_);

    const int listen_fd = peer->listen_fd_;
    const int wake = peer->wake_[0];
    peer->thread_ = std::thread([listen_fd, wake, script = std::move(script),
                                 shared = peer->shared_, accepted = peer->accepted_] {
        std::vector<std::thread> workers;
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents != 0) break;
            SocketAddress client;
            client.length = sizeof client.storage;
            const int fd = ::accept4(listen_fd, client.get(), &client.length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++*accepted;
            workers.emplace_back([fd, wake, &script, shared, client] {
                PeerConnection connection(fd, wake);
                script(connection);
                ::close(fd);
                std::lock_guard lock(shared->lock);
                shared->seen.push_back({connection.received(), text_of(client)});
            });
        }
        for (auto& w : workers)
            w.join();
    });
    return peer;
}

std::vector<ScriptedPeer::Seen> ScriptedPeer::seen() const {
    std::lock_guard lock(shared_->lock);
    return shared_->seen;
}

bool ScriptedPeer::wait_for_seen(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (seen().size() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ScriptedPeer::~ScriptedPeer() {
    wake_up(wake_);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

}  // namespace test_support
