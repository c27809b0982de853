// The current hardware-codec configuration, its settings file, and the check child.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/settings_file.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/process_state.hpp"
#include "vidrel/common/hwcodec.hpp"
#include "vidrel/common/hwcodec_testing.hpp"

extern char** environ;

namespace vidrel::common::hwcodec {

namespace {

namespace process_state = qtx_common::process_state;
using testing::CheckSeams;

constexpr std::string_view kTarget = "vidrel::common::hwcodec";
constexpr int kPolls = 30;
constexpr std::chrono::milliseconds kAfterPolls{30};

// The record's mutex and the flag's are never held together: set takes the record's, then
// the flag's; get the flag's, then the record's. The record is in place before the flag
// says so and is never removed, so a reader that sees the flag finds a record.
struct ConfigSlot {
    std::mutex lock;
    std::optional<HwCodecConfig> config;
};

struct SetFlag {
    std::mutex lock;
    bool set = false;
};

struct CheckOnce {
    std::once_flag started;
};

struct SeamSlot {
    std::mutex lock;
    std::shared_ptr<const CheckSeams> seams = std::make_shared<const CheckSeams>();
};

constinit process_state::Global<ConfigSlot> g_config;
constinit process_state::Global<SetFlag> g_config_set;
constinit process_state::Global<CheckOnce> g_check_once;
constinit process_state::Global<SeamSlot> g_seams;

ConfigSlot& HWCODEC_CONFIG() {
    return g_config.get();
}
SetFlag& HWCODEC_CONFIG_SET() {
    return g_config_set.get();
}
CheckOnce& HWCODEC_CHECK_ONCE() {
    return g_check_once.get();
}

std::shared_ptr<const CheckSeams> seams() {
    auto& slot = g_seams.get();
    std::lock_guard guard(slot.lock);
    return slot.seams;
}

std::string os_error_text(int code) {
    return qtx_common::os_error(code).message() + " (os error " + std::to_string(code) + ")";
}

std::string signal_text(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    std::string out = "signal: " + std::to_string(signal);
    if (abbrev) out += std::string(" (SIG") + abbrev + ")";
    return out;
}

// How the child ended: its exit code, or the signal that ended it.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string out = signal_text(WTERMSIG(status));
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

// Sleeps the whole time, also when a signal cuts a sleep short.
void sleep_fully(std::chrono::milliseconds time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(time - seconds).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int spawn_child(const std::string& path, pid_t& pid) {
    char argument[] = "--check-hwcodec-config";
    char* argv[] = {const_cast<char*>(path.c_str()), argument, nullptr};
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
}

pid_t wait_child(const CheckSeams& s, pid_t pid, int* status, int options) {
    return s.wait ? s.wait(pid, status, options) : ::waitpid(pid, status, options);
}

[[noreturn]] void fail_thread_spawn() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

void check_thread() {
    const auto s = seams();
    run_hwcodec_check_process();
    if (s->on_end) s->on_end();
}

}  // namespace

void set_hwcodec_config(std::string_view text) {
    auto read = hwcodec_config_from_json(text);
    if (!read) {
        // The reader's message may quote the text; it stays out of the log.
        LOG_WARN(kTarget, "Ignored a hardware codec configuration that cannot be read");
        return;
    }
    HwCodecConfig config = std::move(read.value());
    LOG_INFO(kTarget, "set hwcodec config");
    LOG_DEBUG(kTarget, "{}", hwcodec_config_debug_string(config));

    qtx_common::config::TomlWriter toml;
    toml.pretty_text("config", hwcodec_config_to_pretty_json(config));
    qtx_common::config::store_settings_file("_hwcodec", toml.text());

    {
        auto& slot = HWCODEC_CONFIG();
        std::lock_guard guard(slot.lock);
        slot.config = std::move(config);
    }
    auto& flag = HWCODEC_CONFIG_SET();
    std::lock_guard guard(flag.lock);
    flag.set = true;
}

std::optional<HwCodecConfig> get_hwcodec_config() {
    if (!hwcodec_config_is_set()) return std::nullopt;
    auto& slot = HWCODEC_CONFIG();
    std::lock_guard guard(slot.lock);
    return slot.config;
}

bool hwcodec_config_is_set() {
    auto& flag = HWCODEC_CONFIG_SET();
    std::lock_guard guard(flag.lock);
    return flag.set;
}

void start_check_hwcodec() {
    if (qtx_common::config::get_option("enable-hwcodec") == "N") return;
    if (hwcodec_config_is_set()) return;
    std::call_once(HWCODEC_CHECK_ONCE().started, [] {
        try {
            std::thread(check_thread).detach();
        } catch (const std::system_error&) {
            fail_thread_spawn();
        }
    });
}

void run_hwcodec_check_process() {
    const auto s = seams();
    auto executable = s->executable ? s->executable() : qtx_common::platform::current_executable();
    if (!executable) return;
    const std::string& path = executable.value();
    const auto name = qtx_common::config::final_name(path);
    if (!name || path.substr(name->start, name->end - name->start) == "..") return;

    pid_t pid = -1;
    if ((s->spawn ? s->spawn(path, pid) : spawn_child(path, pid)) != 0) return;

    std::optional<int> ended;
    for (int poll = 0; poll < kPolls; ++poll) {
        sleep_fully(s->step);
        int status = 0;
        // A failed poll is no answer; the next one asks again.
        if (wait_child(*s, pid, &status, WNOHANG) == pid) {
            ended = status;
            break;
        }
    }
    if (!ended) {
        if ((s->kill ? s->kill(pid, SIGKILL) : ::kill(pid, SIGKILL)) != 0) {
            const int error = errno;
            qtx_common::log::note_error(kTarget, os_error_text(error));
        }
    }
    sleep_fully(kAfterPolls);
    if (ended) {
        LOG_INFO(kTarget, "Check hwcodec config, exit with: {}", exit_status_text(*ended));
        return;
    }

    int status = 0;
    const pid_t polled = wait_child(*s, pid, &status, WNOHANG);
    const int poll_error = errno;
    if (polled == pid) {
        LOG_INFO(kTarget, "Check hwcodec config, exit with: {}", exit_status_text(status));
    } else if (polled == 0) {
        LOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
        pid_t waited;
        int wait_error = 0;
        do {
            waited = wait_child(*s, pid, &status, 0);
            wait_error = errno;
        } while (waited < 0 && wait_error == EINTR);
        const std::string result = waited == pid ? "raw wait status " + std::to_string(status) +
                                                       ", " + exit_status_text(status)
                                                 : "error: " + os_error_text(wait_error);
        LOG_INFO(kTarget, "Check hwcodec config, wait result: {}", result);
    } else {
        LOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}",
                  os_error_text(poll_error));
    }
}

namespace testing {

void set_check_seams(CheckSeams seams) {
    auto& slot = g_seams.get();
    std::lock_guard guard(slot.lock);
    slot.seams = std::make_shared<const CheckSeams>(std::move(seams));
}

}  // namespace testing

}  // namespace vidrel::common::hwcodec
