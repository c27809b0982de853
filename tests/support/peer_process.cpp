#include "support/peer_process.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

using qtx_common::make_error;
using Clock = std::chrono::steady_clock;

// Waits until pid exits or the deadline passes; its wait status, or none.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

pid_t start_process(const std::vector<std::string>& argv, int out_fd) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (wait_until(pid, Clock::now() + std::chrono::seconds(2))) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = start_process(argv, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    const auto deadline = Clock::now() + limit;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (output) *output = std::move(text);
    const auto status = wait_until(pid, deadline);
    if (!status) {
        stop_process(pid);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string host_port(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool connects(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ok = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      host_(std::move(other.host_)),
      port_(other.port_),
      log_(std::move(other.log_)) {}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) stop_process(pid_);
}

std::string PeerProcess::output() const {
    return read_file(log_);
}

bool PeerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::uint16_t> port_after(std::string_view output, std::string_view marker) {
    const std::size_t at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t eol = output.find('\n', at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string rest(output.substr(at + marker.size(), eol - at - marker.size()));
    if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos)
        rest.erase(0, colon + 1);
    const unsigned long port = std::strtoul(rest.c_str(), nullptr, 10);
    return static_cast<std::uint16_t>(port <= 65535 ? port : 0);
}

qtx_common::Result<PeerProcess> start_peer_process(const PeerLaunch& launch) {
    std::string log = launch.dir + "/" + launch.name + "-XXXXXX";
    const int fd = ::mkstemp(log.data());
    if (fd < 0) return make_error("cannot create the output file of " + launch.name);
    const pid_t pid = start_process(launch.argv, fd);
    ::close(fd);
    if (pid < 0) return make_error("cannot start " + launch.name);

    const auto deadline = Clock::now() + launch.limit;
    while (Clock::now() < deadline) {
        if (launch.port_in_output) {
            const std::string out = read_file(log);
            if (const auto port = launch.port_in_output(out)) {
                if (*port != 0) return PeerProcess(pid, launch.host, *port, log);
                stop_process(pid);
                return make_error("no port in the output of " + launch.name + ": " + out);
            }
        } else if (connects(launch.host, launch.listen_port)) {
            return PeerProcess(pid, launch.host, launch.listen_port, log);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return make_error(launch.name + " ended: " + read_file(log),
                              std::make_error_code(std::errc::no_such_process));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_process(pid);
    return make_error(launch.name + " gave no port on " + launch.host +
                      " in time: " + read_file(log));
}

}  // namespace test_support
