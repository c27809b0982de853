// Runs a peer program to its end: input on its stdin, its stdout and stderr gathered, killed
// by its pid when it runs past a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qtx_common/result.hpp"

// posix_spawn takes the child's environment explicitly; passing this on gives the child the same
// one as the test.
extern char** environ;

namespace test_support {

struct ProgramOutput {
    int exit_status = -1;  // -1 unless it exited by itself
    std::string out;
    std::string err;
};

// Debian's python modules are seen only by this interpreter.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// args[0] is used as the path itself, without a search of PATH, so args must hold at least that. A
// nonzero exit status is not an error here: the result is still ok and carries it. Errors drop
// whatever output had been gathered.
inline qtx_common::Result<ProgramOutput> run_program(
    const std::vector<std::string>& args, std::string_view input,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return qtx_common::make_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return qtx_common::make_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps just these three ends of the
    // pipes. Were the write end of its own stdin to stay open in it, it would never read end of
    // file.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent gives up the child's ends as well: while it held a write end of out or err,
    // reading that pipe would never reach its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return qtx_common::make_error(args[0] + ": " + std::strerror(rc));
    }

    // A peer that stops reading early must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0];
    int err_fd = err[0];
    bool timed_out = false;
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left is cut to 0 and counts as out of time. A negative
        // timeout would make poll wait without end.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll skips an entry whose descriptor is -1 and leaves its revents 0, so closed pipes can
        // keep their places.
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Any event counts, not just POLLOUT: once the child has closed its stdin, poll reports an
        // error, the write fails and the pipe is closed here.
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(in_fd, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || input.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (auto [fd, text, index] :
             {std::tuple{&out_fd, &result.out, 1}, std::tuple{&err_fd, &result.err, 2}}) {
            // At end of output poll may report a hangup without POLLIN; the read then returns 0
            // and the descriptor is closed.
            if (*fd < 0 || fds[index].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(*fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    // Out of time, or poll failed: the child is not waited for as it is.
    const bool stopped = timed_out || out_fd >= 0 || err_fd >= 0;
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0) ::close(fd);
    if (stopped) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before stopped, which a timeout sets too.
    if (timed_out) return qtx_common::make_error(args[0] + " ran past its time limit");
    if (stopped) return qtx_common::make_error(args[0] + ": poll failed");
    // A child that exits with 3 gives 3; one ended by a signal keeps the -1.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace test_support
