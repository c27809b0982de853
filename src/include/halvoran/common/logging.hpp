// Logging start-up: the level specification, the log files with their daily rotation and
// clean-up, and the sink that writes every enabled record to them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/log.hpp"
#include "qtx_common/posix/fd.hpp"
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

// "[<local time> <offset>] LEVEL [file:line] message\n".
std::string format_log_line(std::chrono::system_clock::time_point when,
                            const qtx_common::log::Record& record);

// The stem of argv0; fallback when it has none.
std::string log_base_name(std::string_view argv0, std::string_view fallback);

// The current log file of one base name in one directory, rotated when the local date of
// the system clock (qtx_common::clock) changes; at most kMaxRotatedLogs rotated files
// remain. The logger that writes the current file holds an advisory lock on it; any other
// logger (a second instance of the program) appends to the held file and leaves its
// rotation to the holder.
class RotatingLogFile {
public:
    // Rotates a current file left by an earlier run and begins a fresh one; a current file
    // that another logger holds is appended to instead.
    static qtx_common::Result<std::unique_ptr<RotatingLogFile>> open(const std::string& dir,
                                                                     std::string base);
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Write failures are dropped: logging never stops the caller.
    void write(const qtx_common::log::Record& record);

    std::string current_name() const;  // "<base>_rCURRENT.log"

private:
    RotatingLogFile(qtx_common::posix::UniqueFd dir_fd, std::string base);
    // Opens the current file, rotating a leftover that no logger holds; false when no
    // current file could be opened. The caller holds the directory lock.
    bool take_current(std::chrono::system_clock::time_point now);
    // Gives the current file its rotated name; false when it keeps the current one.
    bool rotate_current(std::string_view stamp);
    // For a logger that does not hold it: whether the current name still is the file it
    // writes, or the holder has moved it away.
    bool still_current() const;
    void remove_surplus();

    std::mutex lock_;
    qtx_common::posix::UniqueFd dir_fd_;
    qtx_common::posix::UniqueFd fd_;
    bool holder_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string base_;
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
// Used instead of log_dir_path()/name at the next start; empty restores that.
void set_log_dir(std::string dir);
}  // namespace test_hooks

}  // namespace libhalvoran::common
