#include "halvoran/common/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "qtx_common/clock.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::common {

using qtx_common::log::Level;
using qtx_common::log::Record;

namespace {

constexpr std::string_view kCurrentMark = "_rCURRENT";
constexpr std::string_view kSuffix = ".log";
constexpr std::string_view kRestart = ".restart-";
constexpr std::size_t kStampSize = 19;  // "%Y-%m-%d_%H-%M-%S"

// Spaces, tabs and line ends around a filter's parts; not the Unicode trim.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::optional<Level> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        Level level;
    };
    static constexpr Name kNames[] = {{"off", Level::Off},     {"error", Level::Error},
                                      {"warn", Level::Warn},   {"info", Level::Info},
                                      {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (const auto& n : kNames) {
        if (text.size() != n.name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == n.name[i];
        }
        if (same) return n.level;
    }
    return std::nullopt;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Segments of word characters joined by "::".
bool is_module_path(std::string_view text) {
    for (;;) {
        std::size_t n = 0;
        while (n < text.size() && is_word_char(text[n]))
            ++n;
        if (n == 0) return false;
        text.remove_prefix(n);
        if (text.empty()) return true;
        if (!text.starts_with("::")) return false;
        text.remove_prefix(2);
    }
}

std::tm local_tm(std::time_t t) {
    std::tm out{};
    if (::localtime_r(&t, &out) == nullptr) ::gmtime_r(&t, &out);
    return out;
}

std::tm local_tm(std::chrono::system_clock::time_point when) {
    return local_tm(std::chrono::system_clock::to_time_t(when));
}

std::string stamp_of(const std::tm& tm) {
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD_HH-MM-SS" with digits where the format puts them.
bool is_stamp(std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
        if (!ok) return false;
    }
    return true;
}

// The begin time of a file that this logger wrote: the stamp of its first line.
std::optional<std::string> stamp_of_first_line(int fd) {
    char head[32];
    ssize_t n;
    do {
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 20 || head[0] != '[' || head[11] != ' ') return std::nullopt;
    std::string stamp(head + 1, 19);
    stamp[10] = '_';
    if (stamp[13] != ':' || stamp[16] != ':') return std::nullopt;
    stamp[13] = '-';
    stamp[16] = '-';
    if (!is_stamp(stamp)) return std::nullopt;
    return stamp;
}

struct RotatedKey {
    std::string stamp;
    unsigned long long restart = 0;  // 0 for the plain name
    std::string name;
};

// A rotated file of base: "<base>_r<stamp>[.restart-N].log".
std::optional<RotatedKey> rotated_key(std::string_view name, std::string_view base) {
    const std::string_view full = name;
    if (!name.starts_with(base)) return std::nullopt;
    name.remove_prefix(base.size());
    if (!name.starts_with("_r") || !name.ends_with(kSuffix)) return std::nullopt;
    name.remove_prefix(2);
    name.remove_suffix(kSuffix.size());
    if (name.size() < kStampSize || !is_stamp(name.substr(0, kStampSize))) return std::nullopt;
    RotatedKey key{std::string(name.substr(0, kStampSize)), 0, std::string(full)};
    name.remove_prefix(kStampSize);
    if (name.empty()) return key;
    if (!name.starts_with(kRestart)) return std::nullopt;
    name.remove_prefix(kRestart.size());
    if (!is_digits(name) || name.size() > 18) return std::nullopt;
    key.restart = std::stoull(std::string(name));
    return key;
}

// Moves from to to unless to is taken; errno tells why not.
bool rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check, then move.
    struct stat st;
    if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
}

// One write() per line: beside another process appending to the same file (O_APPEND), a
// line lands whole. A short write is not continued, which could split it.
void write_line(int fd, std::string_view line) {
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

// Serialises, between the loggers of all processes, the steps that open, lock or rename a
// current file, so that none takes a file another has just begun for a leftover.
class DirectoryLock {
public:
    explicit DirectoryLock(int dir_fd) : fd_(dir_fd) {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        // Without the lock the steps still run, as they would with a single logger.
        locked_ = rc == 0;
    }
    ~DirectoryLock() {
        if (locked_) ::flock(fd_, LOCK_UN);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
    bool locked_;
};

}  // namespace

Level LevelSpec::max_level() const {
    Level max = level;
    for (const auto& m : modules)
        max = std::max(max, m.level);
    return max;
}

Level LevelSpec::level_for(std::string_view target) const {
    const ModuleLevel* best = nullptr;
    for (const auto& m : modules)
        if (qtx_common::log::covers(m.module, target) &&
            (!best || m.module.size() > best->module.size()))
            best = &m;
    return best ? best->level : level;
}

std::optional<LevelSpec> parse_level_spec(std::string_view text) {
    LevelSpec spec;
    bool any = false;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        const std::string_view entry =
            trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // Empty entries (a trailing comma, say) are no entries.
        if (!entry.empty()) {
            any = true;
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(entry);
                if (!level) return std::nullopt;
                spec.level = *level;
            } else {
                const std::string_view module = trim(entry.substr(0, eq));
                auto level = parse_level(trim(entry.substr(eq + 1)));
                if (!level || !is_module_path(module)) return std::nullopt;
                std::erase_if(spec.modules,
                              [&](const ModuleLevel& m) { return m.module == module; });
                spec.modules.push_back({std::string(module), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!any) return std::nullopt;
    return spec;
}

LevelSpec default_level_spec() {
    return *parse_level_spec(kDefaultLevelSpec);
}

std::string format_log_line(std::chrono::system_clock::time_point when, const Record& record) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    const std::tm tm = local_tm(static_cast<std::time_t>(seconds));
    long offset = tm.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    const char* file = record.where.file ? record.where.file : "<unnamed>";
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, fraction, sign, offset / 3600, offset % 3600 / 60,
                       qtx_common::log::level_name(record.level), file, record.where.line,
                       record.message);
}

std::string log_base_name(std::string_view argv0, std::string_view fallback) {
    std::string stem = std::filesystem::path(argv0).stem().string();
    return stem.empty() ? std::string(fallback) : stem;
}

qtx_common::Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(const std::string& dir,
                                                                           std::string base) {
    qtx_common::posix::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return qtx_common::make_error(qtx_common::last_os_error());
    std::unique_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(dir_fd), std::move(base)));
    std::lock_guard lock(file->lock_);
    {
        DirectoryLock dir_lock(file->dir_fd_.get());
        if (!file->take_current(qtx_common::clock::system_now()))
            return qtx_common::make_error(qtx_common::last_os_error());
    }
    file->remove_surplus();
    return file;
}

RotatingLogFile::RotatingLogFile(qtx_common::posix::UniqueFd dir_fd, std::string base)
    : dir_fd_(std::move(dir_fd)), base_(std::move(base)) {}

std::string RotatingLogFile::current_name() const {
    return base_ + std::string(kCurrentMark) + std::string(kSuffix);
}

bool RotatingLogFile::take_current(std::chrono::system_clock::time_point now) {
    fd_.reset();
    const std::string current = current_name();
    // Each pass either takes a file or moves a leftover aside; the third finds the name free.
    for (int pass = 0; pass < 3; ++pass) {
        struct stat st;
        const bool existed =
            ::fstatat(dir_fd_.get(), current.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (existed && !S_ISREG(st.st_mode)) {
            // A symbolic link, say: moved aside, never followed.
            if (!rotate_current(stamp_of(local_tm(st.st_mtime)))) return false;
            continue;
        }
        qtx_common::posix::UniqueFd fd(
            ::openat(dir_fd_.get(), current.c_str(),
                     O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        // A file system without advisory locks leaves every logger the holder.
        const bool held_elsewhere =
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (existed && !held_elsewhere) {
            // No logger writes it any more: it takes the name of its begin time. Closing it
            // drops the lock on it.
            const auto stamp = stamp_of_first_line(fd.get());
            if (rotate_current(stamp ? *stamp : stamp_of(local_tm(st.st_mtime)))) continue;
            // It cannot be moved: write on where it is.
        }
        struct stat own;
        if (::fstat(fd.get(), &own) != 0) return false;
        dev_ = own.st_dev;
        ino_ = own.st_ino;
        holder_ = !held_elsewhere;
        fd_ = std::move(fd);
        begun_ = now;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool RotatingLogFile::still_current() const {
    struct stat st;
    return ::fstatat(dir_fd_.get(), current_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == dev_ && st.st_ino == ino_;
}

bool RotatingLogFile::rotate_current(std::string_view stamp) {
    const std::string current = current_name();
    const std::string plain = base_ + "_r" + std::string(stamp);
    for (unsigned n = 0; n < 100000; ++n) {
        const std::string target = n == 0 ? plain + std::string(kSuffix)
                                          : fmt::format("{}{}{}{}", plain, kRestart, n, kSuffix);
        if (rename_no_replace(dir_fd_.get(), current, target)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void RotatingLogFile::remove_surplus() {
    qtx_common::posix::UniqueFd fd(::dup(dir_fd_.get()));
    if (fd.get() < 0) return;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return;
    fd.release();  // the stream owns it now
    ::rewinddir(dir);
    std::vector<RotatedKey> rotated;
    while (const dirent* entry = ::readdir(dir))
        if (auto key = rotated_key(entry->d_name, base_)) rotated.push_back(std::move(*key));
    ::closedir(dir);
    if (rotated.size() <= kMaxRotatedLogs) return;
    // Newest first: the stamp orders by time, and a restart name follows the plain one.
    std::sort(rotated.begin(), rotated.end(), [](const RotatedKey& a, const RotatedKey& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.restart > b.restart;
    });
    for (std::size_t i = kMaxRotatedLogs; i < rotated.size(); ++i)
        ::unlinkat(dir_fd_.get(), rotated[i].name.c_str(), 0);
}

void RotatingLogFile::write(const Record& record) {
    std::lock_guard lock(lock_);
    const auto now = qtx_common::clock::system_now();
    const std::tm then = local_tm(begun_);
    const std::tm today = local_tm(now);
    const bool new_date = then.tm_year != today.tm_year || then.tm_yday != today.tm_yday;
    if (fd_.get() < 0 || (holder_ && new_date)) {
        bool rotated = false;
        {
            DirectoryLock dir_lock(dir_fd_.get());
            if (fd_.get() < 0) {
                take_current(now);
            } else if (rotate_current(stamp_of(then))) {
                take_current(now);
                rotated = true;
            } else {
                // Keep writing where we are rather than retrying at every record.
                begun_ = now;
            }
        }
        if (rotated) remove_surplus();
    } else if (!holder_ && (new_date || !still_current())) {
        // Follow the holder to the file it has begun, or take the current file over when
        // its holder has gone (a leftover is then rotated, as at start).
        {
            DirectoryLock dir_lock(dir_fd_.get());
            take_current(now);
        }
        if (holder_) remove_surplus();
    }
    if (fd_.get() >= 0) write_line(fd_.get(), format_log_line(now, record));
}

namespace {

struct Installed {
    std::unique_ptr<RotatingLogFile> file;
};

struct StartState {
    std::mutex lock;
    bool started = false;
    std::string dir;
    // Set once and never freed: the logger lives until the process ends.
    std::atomic<Installed*> installed{nullptr};
};

// Logging starts once per process; tests do not reset that.
constinit qtx_common::process_state::Global<StartState> g_start_state{
    qtx_common::process_state::Reset::never};

StartState& start_state() {
    return g_start_state.get();
}

void file_sink(const Record& record) {
    if (const Installed* installed = start_state().installed.load(std::memory_order_acquire))
        installed->file->write(record);
}

LevelSpec chosen_spec() {
    const char* text = std::getenv(kLogSpecVariable);
    if (text && qtx_common::is_valid_utf8(text))
        if (auto spec = parse_level_spec(text)) return std::move(*spec);
    return default_level_spec();
}

std::string log_dir(std::string_view name) {
    std::string dir = qtx_common::config::log_dir_path();
    // Without a home there is no log directory; a path relative to the working directory
    // would be a surprise.
    if (dir.empty()) return {};
    if (name.empty()) return dir;
    if (name.starts_with('/')) return std::string(name);
    if (!dir.ends_with('/')) dir += '/';
    dir += name;
    return dir;
}

}  // namespace

std::optional<LoggingHandle> start_logging(bool is_async, std::string_view name,
                                           std::string_view argv0) {
    // Asynchronous writing is not offered; records are written directly either way.
    (void)is_async;
    auto& state = start_state();
    std::lock_guard lock(state.lock);
    if (state.started) return std::nullopt;

    LevelSpec spec = chosen_spec();
    const std::string dir = state.dir.empty() ? log_dir(name) : state.dir;
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;

    auto file = RotatingLogFile::open(dir, log_base_name(argv0, name.empty() ? "halvoran" : name));
    if (!file) return std::nullopt;

    state.started = true;
    for (const auto& m : spec.modules)
        qtx_common::log::set_target_level(m.module, m.level);
    state.installed.store(new Installed{std::move(file.value())}, std::memory_order_release);
    qtx_common::log::install(&file_sink, spec.level);
    return LoggingHandle{};
}

namespace test_hooks {

void set_log_dir(std::string dir) {
    auto& state = start_state();
    std::lock_guard lock(state.lock);
    state.dir = std::move(dir);
}

}  // namespace test_hooks

}  // namespace libhalvoran::common
