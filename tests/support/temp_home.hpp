// Test support: a fresh HOME per test, captured log records, and work run in a child
// process (for what must not happen in the test process: losing the home, dropping root).
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/clock.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"

#include "support/log_capture.hpp"

namespace test_support {

// Gives back owner permissions on the way down so that remove_all can empty the tree.
inline void make_removable(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || status.type() != std::filesystem::file_type::directory) return;
    ::chmod(path.c_str(), 0700);
    for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        make_removable(entry.path());
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::string& path, std::string_view data, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ::chmod(path.c_str(), mode);
}

// Each test runs with HOME at a fresh directory, the default application name, the real
// clocks and a log sink that keeps every record. HOME is root_/home, so that a test can keep
// files of its own outside it.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        saved_app_name_ = qtx_common::config::app_name();
        std::string pattern = (std::filesystem::temp_directory_path() / "qtx_home_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // A user that a test's child becomes can still pass through to HOME.
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        home_ = root_ + "/home";
        ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
        ::setenv("HOME", home_.c_str(), 1);
        qtx_common::clock::testing::reset();
        clear_log();
        qtx_common::log::install(&capture_sink, qtx_common::log::Level::Trace);
    }

    void TearDown() override {
        qtx_common::log::install(nullptr, qtx_common::log::Level::Off);
        clear_log();
        qtx_common::clock::testing::reset();
        if (!own_socket_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(own_socket_dir_, ec);
        }
        qtx_common::config::set_app_name(saved_app_name_);
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        if (root_.empty()) return;
        make_removable(root_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // An application name of this test alone, so the IPC socket directory in /tmp is
    // nobody else's; that directory goes at teardown with the name.
    std::string use_own_app_name(std::string_view prefix) {
        static std::atomic<int> counter{0};
        const std::string app =
            std::string(prefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        qtx_common::config::set_app_name(app);
        own_socket_dir_ = "/tmp/" + app + "-" + std::to_string(::geteuid());
        return own_socket_dir_;
    }

    std::string root_;
    std::string home_;

private:
    std::optional<std::string> saved_home_;
    std::string saved_app_name_;
    std::string own_socket_dir_;
};

struct ChildResult {
    bool exited = false;  // ran to its end and exited with status 0
    std::string output;
};

// Runs body in a forked child and hands back what it returned.
inline ChildResult run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        std::string_view rest = out;
        while (!rest.empty()) {
            ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) ::_exit(2);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult result;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// Printed by a child that could not set up what the test needs.
constexpr std::string_view kChildSkip = "SKIP: ";

// In a child: drops every privilege and becomes uid, which then has no way around
// file permissions. False when the system refuses.
inline bool become_user(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// In a child: leaves the process with no home directory at all (HOME unset, and a real
// uid that the user database does not know). The text is why it could not, else empty.
inline std::string lose_home() {
    ::unsetenv("HOME");
    if (::geteuid() == 0) {
        for (uid_t uid = 61000; uid < 62000; ++uid) {
            if (::getpwuid(uid) != nullptr) continue;
            if (!become_user(uid, static_cast<gid_t>(uid))) return "cannot drop root";
            return {};
        }
        return "no free uid";
    }
    const passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && *entry->pw_dir)
        return "not root, and the user database gives this user a home";
    return {};
}

}  // namespace test_support
