// Peer programs the tests start and stop: one pid, one output file, stopped by pid when the
// owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/result.hpp"

namespace test_support {

// Runs a program (no shell) with stdin from /dev/null; its exit status, or -1 when it could
// not start or ran past the limit (it is then killed). Output is stdout and stderr together.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Starts a program (no shell, looked up on PATH) with stdin from /dev/null and stdout and
// stderr on out_fd; its pid, or -1 when it could not start. For peers that run until stopped.
pid_t start_process(const std::vector<std::string>& argv, int out_fd);
// SIGTERM, SIGKILL when it has not ended 2 s later; the process is reaped.
void stop_process(pid_t pid);

// "127.0.0.1:P", or "[::1]:P" for an IPv6 host.
std::string host_port(const std::string& host, std::uint16_t port);

// Whether a TCP connect to the numeric host and port succeeds.
bool connects(const std::string& host, std::uint16_t port);

// A peer program listening on host:port until it is destroyed (stopped by its pid).
class PeerProcess {
public:
    PeerProcess(pid_t pid, std::string host, std::uint16_t port, std::string log)
        : pid_(pid), host_(std::move(host)), port_(port), log_(std::move(log)) {}
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess& operator=(PeerProcess&&) = delete;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string address() const { return host_port(host_, port_); }
    // Everything the program printed so far.
    std::string output() const;
    // Waits up to limit for text to appear in the output.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    pid_t pid_;
    std::string host_;
    std::uint16_t port_;
    std::string log_;
};

struct PeerLaunch {
    std::string name = {};  // in error texts and the output file's name
    std::vector<std::string> argv = {};
    std::string dir = {};  // receives the output file
    std::string host = "127.0.0.1";
    // The port from everything printed so far: none while it is not there yet, 0 when the
    // line that should give it has none.
    std::function<std::optional<std::uint16_t>(std::string_view output)> port_in_output = {};
    // Without port_in_output: the port the program was told to use, known once a connect
    // to it succeeds.
    std::uint16_t listen_port = 0;
    std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// The port at the end of the first complete line that holds marker (an empty marker: the first
// line): the number after the text's last ':' past the marker, or after the marker itself.
// None while no such line is complete; 0 when the line has no port.
std::optional<std::uint16_t> port_after(std::string_view output, std::string_view marker);

// Starts the program with its output to a file in dir and waits until its port is known, it
// ended, or the limit passed. When it ended by itself, the error's code is
// std::errc::no_such_process (so that a caller may try another port).
qtx_common::Result<PeerProcess> start_peer_process(const PeerLaunch& launch);

}  // namespace test_support
