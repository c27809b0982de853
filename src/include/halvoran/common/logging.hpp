// Logging start-up: the level specification, the log files with their daily rotation and
// clean-up, and the sink that writes every enabled record to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/log.hpp"
#include "qtx_common/result.hpp"

namespace libhalvoran::common {

// The environment variable that holds the level specification.
inline constexpr const char* kLogSpecVariable = "HALVORAN_LOG";
// Rotated files kept beside the current one.
inline constexpr std::size_t kMaxRotatedLogs = 31;

struct ModuleLevel {
    std::string module;  // a module path such as "libhalvoran::ipc"
    qtx_common::log::Level level;
};

// "level" and "module=level" entries, comma-separated.
struct LevelSpec {
    // For targets that no module entry covers; Off when the text names no bare level.
    qtx_common::log::Level level = qtx_common::log::Level::Off;
    std::vector<ModuleLevel> modules;  // one per module, the last given wins

    qtx_common::log::Level max_level() const;
    // The level of the longest module entry that covers target, else the bare level.
    qtx_common::log::Level level_for(std::string_view target) const;
};

// None when any entry is invalid or there is no entry at all. Level names ignore case.
std::optional<LevelSpec> parse_level_spec(std::string_view text);
// Debug, with the HTTP client, TLS client and real-time media modules lowered to warn.
LevelSpec default_level_spec();
inline constexpr std::string_view kDefaultLevelSpec =
    "debug,libhalvoran::http=warn,libhalvoran::tls=warn,libhalvoran::rtc=warn,"
    "libhalvoran::rtc::sctp=warn";

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// "[<local time> <offset>] LEVEL [file:line] message\n".
std::string format_log_line(std::chrono::system_clock::time_point when,
                            const qtx_common::log::Record& record);

// The stem of argv0; fallback when it has none.
std::string log_base_name(std::string_view argv0, std::string_view fallback);

// The current log file of one base name in one directory, rotated when the local date
// changes; at most kMaxRotatedLogs rotated files remain.
class RotatingLogFile {
public:
    // Rotates a current file left by an earlier run and begins a fresh one.
    static qtx_common::Result<std::unique_ptr<RotatingLogFile>> open(const std::string& dir,
                                                                     std::string base,
                                                                     LogClock clock);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Write failures are dropped: logging never stops the caller.
    void write(const qtx_common::log::Record& record);

    std::string current_name() const;  // "<base>_rCURRENT.log"

private:
    RotatingLogFile(int dir_fd, std::string base, LogClock clock);
    void begin_current(std::chrono::system_clock::time_point now);
    // Gives the current file its rotated name; false when it keeps the current one.
    bool rotate_current(std::string_view stamp);
    void remove_surplus();

    std::mutex lock_;
    int dir_fd_;
    int fd_ = -1;
    std::string base_;
    LogClock clock_;
    std::chrono::system_clock::time_point begun_{};
};

// Stands for the running logger. Releasing it leaves the logger installed: records written
// directly need no flush, and the clean-up is done by the writing thread.
class LoggingHandle {
public:
    LoggingHandle() = default;
    LoggingHandle(LoggingHandle&&) = default;
    LoggingHandle& operator=(LoggingHandle&&) = default;
    void release() {}
};

// Installs the process-wide file logger under log_dir_path()/name, with files named after
// the stem of argv0. None when logging cannot start or was started before; then nothing is
// installed. Writing is always direct: is_async is accepted for the callers' sake.
std::optional<LoggingHandle> start_logging(bool is_async, std::string_view name,
                                           std::string_view argv0);

namespace test_hooks {
// Takes effect at the next start_logging; an empty clock restores the system clock.
void set_clock(LogClock clock);
// Used instead of log_dir_path()/name at the next start; empty restores that.
void set_log_dir(std::string dir);
}  // namespace test_hooks

}  // namespace libhalvoran::common
