#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check_child.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "vidrel/common/hwcodec.hpp"
#include "vidrel/common/hwcodec_testing.hpp"

extern char** environ;

namespace {

using namespace vidrel::common::hwcodec;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtx_common::log::Level;
namespace check_testing = vidrel::common::hwcodec::testing;
using check_testing::CheckSeams;

constexpr std::string_view kTarget = "vidrel::common::hwcodec";
constexpr std::string_view kExitWith = "Check hwcodec config, exit with: ";
constexpr std::string_view kNotReady =
    "Check hwcodec config, status not ready yet, let's really wait";
constexpr std::string_view kWaitResult = "Check hwcodec config, wait result: ";
constexpr std::string_view kWaitError = "Check hwcodec config, error attempting to wait: ";
// The step of a check whose child is to exit by itself: 30 of them leave a child under the
// sanitizers on a loaded machine time to start.
constexpr auto kExitStep = 50ms;

// The lines of the check's target, each with the time it was logged.
struct TimedLine {
    Level level;
    std::string message;
    Clock::time_point at;
};
std::mutex g_lines_lock;
std::vector<TimedLine> g_lines;

void timed_sink(const qtx_common::log::Record& r) {
    if (r.target != kTarget) return;
    std::lock_guard guard(g_lines_lock);
    g_lines.push_back({r.level, std::string(r.message), Clock::now()});
}

std::vector<TimedLine> lines() {
    std::lock_guard guard(g_lines_lock);
    return g_lines;
}

// What the seams saw: every call, in order, with its time and answer.
struct Call {
    enum Kind { Executable, Spawn, Poll, Wait, Kill } kind;
    Clock::time_point at;
    pid_t result = 0;
};

struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;
    pid_t child = -1;
    bool ended = false;

    void add(Call::Kind kind, pid_t result = 0) {
        std::lock_guard guard(lock);
        calls.push_back({kind, Clock::now(), result});
    }
    std::vector<Call> all() {
        std::lock_guard guard(lock);
        return calls;
    }
    std::size_t count(Call::Kind kind) {
        std::size_t n = 0;
        for (const auto& c : all())
            n += c.kind == kind;
        return n;
    }
    bool kill_seen() { return count(Call::Kill) > 0; }
    // Until the check thread has ended.
    bool wait_end(std::chrono::milliseconds limit = 20s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return ended; });
    }
};

class HwCodecCheckTest : public test_support::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        qtx_common::process_state::testing::reset_all();
        {
            std::lock_guard guard(g_lines_lock);
            g_lines.clear();
        }
        qtx_common::log::install(&timed_sink, Level::Trace);
        ::unsetenv(hwcodec_child::kBehaviour);
        ::unsetenv(hwcodec_child::kReport);
    }
    void TearDown() override {
        ::unsetenv(hwcodec_child::kBehaviour);
        ::unsetenv(hwcodec_child::kReport);
        // A child the check left uncollected is reaped here.
        if (probe_->child > 0) {
            ::kill(probe_->child, SIGKILL);
            ::waitpid(probe_->child, nullptr, 0);
        }
        qtx_common::process_state::testing::reset_all();
        TempHomeTest::TearDown();
    }

    // Seams that watch the real calls; the overrides replace single calls.
    CheckSeams watching(std::chrono::milliseconds step) {
        CheckSeams s;
        s.step = step;
        auto probe = probe_;
        s.executable = [probe] {
            probe->add(Call::Executable);
            return qtx_common::platform::current_executable();
        };
        s.spawn = [probe](const std::string& path, pid_t& pid) {
            char argument[] = "--check-hwcodec-config";
            char* argv[] = {const_cast<char*>(path.c_str()), argument, nullptr};
            const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
            probe->add(Call::Spawn, rc == 0 ? pid : -1);
            if (rc == 0) {
                std::lock_guard guard(probe->lock);
                probe->child = pid;
            }
            return rc;
        };
        s.wait = [probe](pid_t pid, int* status, int options) {
            const pid_t r = ::waitpid(pid, status, options);
            if (r == pid) {
                std::lock_guard guard(probe->lock);
                probe->child = -1;
            }
            probe->add(options == WNOHANG ? Call::Poll : Call::Wait, r);
            return r;
        };
        s.kill = [probe](pid_t pid, int signal) {
            probe->add(Call::Kill, signal);
            return ::kill(pid, signal);
        };
        s.on_end = [probe] {
            std::lock_guard guard(probe->lock);
            probe->ended = true;
            probe->changed.notify_all();
        };
        return s;
    }

    static void child_does(std::string behaviour) {
        ::setenv(hwcodec_child::kBehaviour, behaviour.c_str(), 1);
    }

    // Starts the check and waits until its thread has ended.
    void start_and_wait() {
        start_check_hwcodec();
        ASSERT_TRUE(probe_->wait_end()) << "the check thread never ended";
    }

    // The last line names signal 9: at once, or after the blocking wait.
    static void expect_killed_line() {
        const auto got = lines();
        ASSERT_FALSE(got.empty());
        const auto& last = got.back();
        EXPECT_EQ(last.level, Level::Info);
        if (last.message.starts_with(kExitWith)) {
            EXPECT_EQ(last.message, std::string(kExitWith) + "signal: 9 (SIGKILL)");
        } else {
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(got[got.size() - 2].message, kNotReady);
            EXPECT_TRUE(last.message.starts_with(kWaitResult)) << last.message;
            EXPECT_NE(last.message.find("signal: 9 (SIGKILL)"), std::string::npos);
        }
    }

    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(HwCodecCheckTest, ChildThatExitsIsNotKilled) {
    const std::string report = root_ + "/child-report";
    ::setenv(hwcodec_child::kReport, report.c_str(), 1);
    child_does("exit:3");
    check_testing::set_check_seams(watching(kExitStep));
    run_hwcodec_check_process();

    const auto calls = probe_->all();
    EXPECT_EQ(probe_->count(Call::Kill), 0u);
    EXPECT_EQ(probe_->count(Call::Wait), 0u);
    ASSERT_FALSE(calls.empty());
    const Call& seen = calls.back();
    ASSERT_EQ(seen.kind, Call::Poll);
    EXPECT_GT(seen.result, 0);
    EXPECT_LE(probe_->count(Call::Poll), 30u);

    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, Level::Info);
    EXPECT_EQ(got[0].message, std::string(kExitWith) + "exit status: 3");
    EXPECT_GE(got[0].at - seen.at, 30ms);
    EXPECT_LT(got[0].at - seen.at, 1s);

    // One argument; environment (this report's path) and working directory inherited.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(test_support::read_file(report),
              "arg --check-hwcodec-config\ncwd " + std::string(cwd) + "\n");
}

TEST_F(HwCodecCheckTest, ChildEndedByASignalIsNamedBySignal) {
    child_does("raise:15");
    check_testing::set_check_seams(watching(kExitStep));
    run_hwcodec_check_process();
    EXPECT_FALSE(probe_->kill_seen());
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, std::string(kExitWith) + "signal: 15 (SIGTERM)");
}

TEST_F(HwCodecCheckTest, RealScheduleFirstPollAfterOneSecond) {
    child_does("exit:3");
    CheckSeams seams = watching(1s);
    check_testing::set_check_seams(seams);
    const auto start = Clock::now();
    run_hwcodec_check_process();
    const auto calls = probe_->all();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, Call::Spawn);
    ASSERT_EQ(calls[2].kind, Call::Poll);
    EXPECT_GE(calls[2].at - calls[1].at, 1s);
    EXPECT_LT(calls[2].at - start, 5s);
    // The child exited long before the first poll, which sees it.
    EXPECT_EQ(probe_->count(Call::Poll), 1u);
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, std::string(kExitWith) + "exit status: 3");
    EXPECT_GE(got[0].at - calls[2].at, 30ms);
}

TEST_F(HwCodecCheckTest, ChildThatNeverEndsIsKilledAfterTheThirtiethPoll) {
    child_does(hwcodec_child::kSleep);
    check_testing::set_check_seams(watching(10ms));
    run_hwcodec_check_process();

    const auto calls = probe_->all();
    std::size_t polls_before_kill = 0;
    std::optional<Call> kill, spawn;
    for (const auto& c : calls) {
        if (c.kind == Call::Spawn) spawn = c;
        if (c.kind == Call::Kill) kill = c;
        if (c.kind == Call::Poll && !kill) {
            ++polls_before_kill;
            EXPECT_EQ(c.result, 0);
        }
    }
    ASSERT_TRUE(kill && spawn);
    EXPECT_EQ(polls_before_kill, 30u);
    EXPECT_EQ(kill->result, SIGKILL);
    EXPECT_GE(kill->at - spawn->at, 300ms);
    expect_killed_line();
    EXPECT_EQ(probe_->child, -1) << "the killed child was not collected";
}

TEST_F(HwCodecCheckTest, FailedPollsAreIgnored) {
    child_does("exit:3");
    CheckSeams seams = watching(kExitStep);
    auto failures = std::make_shared<int>(0);
    seams.wait = [inner = seams.wait, failures](pid_t pid, int* status, int options) -> pid_t {
        if (++*failures <= 3) {
            errno = EINTR;
            return -1;
        }
        return inner(pid, status, options);
    };
    check_testing::set_check_seams(seams);
    run_hwcodec_check_process();
    EXPECT_FALSE(probe_->kill_seen());
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, std::string(kExitWith) + "exit status: 3");
    EXPECT_GE(*failures, 4);
}

TEST_F(HwCodecCheckTest, NotReadyAfterTheKillWaitsForTheChild) {
    child_does(hwcodec_child::kSleep);
    CheckSeams seams = watching(5ms);
    auto probe = probe_;
    seams.wait = [inner = seams.wait, probe](pid_t pid, int* status, int options) -> pid_t {
        if (options == WNOHANG && probe->kill_seen()) {
            probe->add(Call::Poll, 0);
            return 0;
        }
        return inner(pid, status, options);
    };
    check_testing::set_check_seams(seams);
    run_hwcodec_check_process();
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, Level::Info);
    EXPECT_EQ(got[0].message, kNotReady);
    EXPECT_EQ(got[1].level, Level::Info);
    EXPECT_EQ(got[1].message, std::string(kWaitResult) + "raw wait status 9, signal: 9 (SIGKILL)");
    EXPECT_EQ(probe_->count(Call::Wait), 1u);
    EXPECT_EQ(probe_->child, -1);
}

TEST_F(HwCodecCheckTest, FailedWaitAfterTheKillIsAnError) {
    child_does(hwcodec_child::kSleep);
    CheckSeams seams = watching(5ms);
    auto probe = probe_;
    seams.wait = [inner = seams.wait, probe](pid_t pid, int* status, int options) -> pid_t {
        if (options == WNOHANG && probe->kill_seen()) {
            errno = ECHILD;
            return -1;
        }
        return inner(pid, status, options);
    };
    check_testing::set_check_seams(seams);
    run_hwcodec_check_process();
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, Level::Error);
    EXPECT_EQ(got[0].message, std::string(kWaitError) + "No child processes (os error 10)");
    // Left uncollected by the check; the fixture reaps it.
    EXPECT_GT(probe_->child, 0);
}

TEST_F(HwCodecCheckTest, FailedKillIsNoted) {
    child_does(hwcodec_child::kSleep);
    CheckSeams seams = watching(5ms);
    seams.kill = [inner = seams.kill](pid_t pid, int signal) {
        inner(pid, signal);
        errno = EPERM;
        return -1;
    };
    check_testing::set_check_seams(seams);
    run_hwcodec_check_process();
    const auto got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].level, Level::Debug);
    static const std::regex noted(
        R"(Operation not permitted \(os error 1\), vidrel::common::hwcodec:)"
        R"(libs/vidrel/src/common/hwcodec\.cpp:[0-9]+:[0-9]+)");
    EXPECT_TRUE(std::regex_match(got[0].message, noted)) << got[0].message;
    expect_killed_line();
}

TEST_F(HwCodecCheckTest, EndsSilentlyWithoutExecutableOrChild) {
    struct Case {
        std::string_view what;
        std::optional<std::string> executable;  // none: the lookup fails
        int spawn_error = 0;                    // else the real spawn
        std::size_t spawns;
    };
    const Case cases[] = {
        {"no executable path", std::nullopt, 0, 0},
        {"the root", "/", 0, 0},
        {"a parent reference", "/usr/..", 0, 0},
        {"the empty path", "", 0, 0},
        {"no such file", "/nonexistent-dir/service", 0, 1},
        {"spawn refused", "/bin/true", EAGAIN, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qtx_common::process_state::testing::reset_all();
        probe_ = std::make_shared<Probe>();
        {
            std::lock_guard guard(g_lines_lock);
            g_lines.clear();
        }
        CheckSeams seams = watching(1s);
        seams.executable = [probe = probe_,
                            path = c.executable]() -> qtx_common::Result<std::string> {
            probe->add(Call::Executable);
            if (!path) return qtx_common::make_error("no executable");
            return *path;
        };
        if (c.spawn_error)
            seams.spawn = [probe = probe_, error = c.spawn_error](const std::string&, pid_t&) {
                probe->add(Call::Spawn, -1);
                return error;
            };
        check_testing::set_check_seams(seams);
        const auto start = Clock::now();
        run_hwcodec_check_process();
        EXPECT_LT(Clock::now() - start, 900ms) << "it polled";
        EXPECT_EQ(probe_->count(Call::Spawn), c.spawns);
        EXPECT_EQ(probe_->count(Call::Poll), 0u);
        EXPECT_TRUE(lines().empty());
    }
}

// ---- start_check_hwcodec ---------------------------------------------------------------

// Seams whose executable lookup fails, so a started check ends at once.
CheckSeams ending_at_once(const std::shared_ptr<Probe>& probe, CheckSeams base) {
    base.executable = [probe]() -> qtx_common::Result<std::string> {
        probe->add(Call::Executable);
        return qtx_common::make_error("none");
    };
    return base;
}

TEST_F(HwCodecCheckTest, OptionOffOnlyWhenExactlyN) {
    struct Case {
        std::optional<std::string> option;
        bool starts;
    };
    const Case cases[] = {
        {"N", false}, {"n", true}, {"No", true}, {std::nullopt, true}, {"Y", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option.value_or("(absent)"));
        qtx_common::process_state::testing::reset_all();
        probe_ = std::make_shared<Probe>();
        // The empty value removes the option.
        qtx_common::config::set_option("enable-hwcodec", c.option.value_or(""));
        ASSERT_EQ(qtx_common::config::get_option("enable-hwcodec"), c.option.value_or(""));
        check_testing::set_check_seams(ending_at_once(probe_, watching(1s)));
        start_check_hwcodec();
        if (c.starts) {
            ASSERT_TRUE(probe_->wait_end());
            EXPECT_EQ(probe_->count(Call::Executable), 1u);
            continue;
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(probe_->count(Call::Executable), 0u) << "a thread started";
        // Refused by the option, the check may still start once the option changes.
        qtx_common::config::set_option("enable-hwcodec", "");
        start_and_wait();
        EXPECT_EQ(probe_->count(Call::Executable), 1u);
    }
}

TEST_F(HwCodecCheckTest, NoCheckOnceAConfigurationIsSet) {
    check_testing::set_check_seams(ending_at_once(probe_, watching(1s)));
    set_hwcodec_config("{}");
    start_check_hwcodec();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe_->count(Call::Executable), 0u);
}

TEST_F(HwCodecCheckTest, UnreadableConfigurationLeavesTheCheckToStart) {
    check_testing::set_check_seams(ending_at_once(probe_, watching(1s)));
    set_hwcodec_config("{\"signature\":");
    start_and_wait();
    EXPECT_EQ(probe_->count(Call::Executable), 1u);
}

TEST_F(HwCodecCheckTest, SecondStartDoesNothing) {
    struct Case {
        std::string_view what;
        std::string behaviour;  // of a real child; empty: no executable path
    };
    const Case cases[] = {
        {"after an exit", "exit:0"},
        {"after a kill", hwcodec_child::kSleep},
        {"after a silent end", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qtx_common::process_state::testing::reset_all();
        probe_ = std::make_shared<Probe>();
        child_does(c.behaviour);
        CheckSeams seams = watching(5ms);
        if (c.behaviour.empty()) seams = ending_at_once(probe_, seams);
        check_testing::set_check_seams(seams);
        start_and_wait();
        EXPECT_EQ(probe_->count(Call::Executable), 1u);
        EXPECT_EQ(probe_->count(Call::Spawn), c.behaviour.empty() ? 0u : 1u);
        start_check_hwcodec();
        start_check_hwcodec();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(probe_->count(Call::Executable), 1u);
        EXPECT_EQ(probe_->count(Call::Spawn), c.behaviour.empty() ? 0u : 1u);
    }
}

}  // namespace
