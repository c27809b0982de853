#include "qtx_common/config/settings_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/settings_file_testing.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/fd.hpp"
#include "qtx_common/posix/file.hpp"
#include "qtx_common/process_state.hpp"
#include "qtx_common/utf8.hpp"
#include "settings_toml.hpp"

namespace qtx_common::config {

namespace {

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Tries at distinct names before giving up; a clock that never moves must not hang a store.
constexpr unsigned kMaxTemporaryAttempts = 1000;

struct Failure {
    ConfigFileError kind;
    std::string detail;  // the text of BadConfigDirectory
};

std::string message_of(const Failure& failure) {
    std::string out(error_message(failure.kind));
    out += failure.detail;
    return out;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// How a double-quoted form writes what cannot stand as it is.
struct Escapes {
    std::string_view from;                  // characters written as a backslash and...
    std::string_view to;                    // ...the letter at the same place
    std::string (*control)(unsigned char);  // any other control character
};

// The log lines' form of a path.
constexpr Escapes kPathEscapes{
    {"\t\r\n\0", 4}, "trn0", [](unsigned char c) { return fmt::format("\\u{{{:x}}}", c); }};
// A TOML basic string.
constexpr Escapes kTomlEscapes{"\b\t\n\f\r", "btnfr",
                               [](unsigned char c) { return fmt::format("\\u{:04X}", c); }};

// text in double quotes, with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text, const Escapes& escapes) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (auto at = escapes.from.find(ch); at != std::string_view::npos) {
            out += '\\';
            out += escapes.to[at];
        } else if (is_control(c)) {
            out += escapes.control(c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

std::string quoted(std::string_view path) {
    std::string out;
    append_quoted(out, utf8_lossy(path), kPathEscapes);
    return out;
}

// The file a failed load saw, so that a store keeps that file and not one that another
// process has put in its place since.
struct FileId {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

FileId id_of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino};
}

// Settings files whose last load failed for a reason other than absence; the next store
// keeps a copy of them before replacing them.
struct BadFiles {
    std::mutex lock;
    std::map<std::string, FileId, std::less<>> paths;
};

constinit process_state::Global<BadFiles> g_bad_files;

BadFiles& bad_files() {
    return g_bad_files.get();
}

void remember_bad(const std::string& path) {
    FileId id;
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0) id = id_of(st);
    auto& bad = bad_files();
    std::lock_guard lock(bad.lock);
    bad.paths[path] = id;
}

void forget_bad(std::string_view path) {
    auto& bad = bad_files();
    std::lock_guard lock(bad.lock);
    if (auto at = bad.paths.find(path); at != bad.paths.end()) bad.paths.erase(at);
}

std::optional<FileId> bad_file(std::string_view path) {
    auto& bad = bad_files();
    std::lock_guard lock(bad.lock);
    if (auto at = bad.paths.find(path); at != bad.paths.end()) return at->second;
    return std::nullopt;
}

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

using Fd = posix::UniqueFd;
using testing::StoreStep;

struct StepHook {
    std::mutex lock;
    std::shared_ptr<const testing::StoreStepHook> hook;  // none outside tests
};

constinit process_state::Global<StepHook> g_step_hook;

StepHook& STEP_HOOK() {
    return g_step_hook.get();
}

// One step of a store, as the test hook sees it.
struct Step {
    StoreStep kind;
    std::string_view temporary;
};

// Makes one system call of a step, or fails it with the errno that the test hook gives;
// calls outside a store's steps (no step) always run.
template <class Call>
auto system_call(const Step* step, Call&& call) -> decltype(call()) {
    if (step) {
        std::shared_ptr<const testing::StoreStepHook> hook;
        {
            std::lock_guard guard(STEP_HOOK().lock);
            hook = STEP_HOOK().hook;
        }
        if (hook) {
            if (int injected = (*hook)(step->kind, step->temporary); injected != 0) {
                errno = injected;
                return -1;
            }
        }
    }
    return call();
}

// The store's writes and syncs, each system call seen by the test hook.
bool write_all(int fd, std::string_view data, const Step* step) {
    return posix::write_all(data, [&](const char* bytes, std::size_t size) {
               return system_call(step, [&] { return ::write(fd, bytes, size); });
           }) == posix::WriteEnd::Done;
}

bool fsync_retrying(int fd, const Step* step) {
    return posix::fsync_retrying([&] { return system_call(step, [&] { return ::fsync(fd); }); });
}

// The target split into its directory and final name, as far as it has them.
struct TargetParts {
    std::string dir;   // empty for a bare relative name
    std::string name;  // ".." when the path ends in a parent reference
};

// None for the empty path and the root, which have no parent directory.
std::optional<TargetParts> split_target(std::string_view path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    std::size_t dir_end = name->start;
    while (dir_end > 0 && path[dir_end - 1] == '/')
        --dir_end;
    std::string dir(path.substr(0, dir_end));
    if (dir.empty() && name->start > 0) dir = "/";
    return TargetParts{std::move(dir),
                       std::string(path.substr(name->start, name->end - name->start))};
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 less the umask; directories already there are fine.
bool create_directories(const std::string& dir) {
    if (dir.empty()) return true;
    if (dir.find('\0') != std::string::npos) return false;
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        if (dir[at - 1] == '/') continue;  // repeated separator
        std::string prefix = dir.substr(0, at);
        if (::mkdir(prefix.c_str(), 0777) != 0 && !is_directory(prefix)) return false;
    }
    return true;
}

// Name before the extension, the part of the final name after its last dot; a name whose
// only dot leads it has no extension.
std::string_view stem_of(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Consumes a non-empty run of decimal digits.
bool take_digits(std::string_view& text, std::string_view& digits) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        ++n;
    if (n == 0) return false;
    digits = text.substr(0, n);
    text.remove_prefix(n);
    return true;
}

bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// The pid of a temporary name "<stem>.<pid>_ThreadId(<n>)_<digits>", or 0 when it is not one.
pid_t temporary_owner(std::string_view name, std::string_view stem) {
    std::string_view rest = name;
    std::string_view pid_digits, ignored;
    if (!take(rest, stem) || !take(rest, ".") || !take_digits(rest, pid_digits) ||
        !take(rest, "_ThreadId(") || !take_digits(rest, ignored) || !take(rest, ")_") ||
        !take_digits(rest, ignored) || !rest.empty())
        return 0;
    if (pid_digits.size() > 10) return 0;
    long long pid = 0;
    for (char c : pid_digits)
        pid = pid * 10 + (c - '0');
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
    return static_cast<pid_t>(pid);
}

// Whether a modification time lies more than a minute before now.
bool older_than_a_minute(const timespec& mtime, const timespec& now) {
    const time_t limit = now.tv_sec - 60;
    return mtime.tv_sec < limit || (mtime.tv_sec == limit && mtime.tv_nsec < now.tv_nsec);
}

// Removes what killed stores of this target left behind; live writers keep their files.
// A pid is judged in this process's pid namespace only, where a writer in another one can
// look dead, so a file must also have been left untouched for a minute.
void remove_stale_temporaries(int dir_fd, std::string_view stem) {
    Fd list_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (list_fd.get() < 0) return;
    DIR* dir = ::fdopendir(list_fd.get());
    if (!dir) return;
    list_fd.release();  // the stream owns it now
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        pid_t owner = temporary_owner(name, stem);
        if (owner == 0) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        stale.emplace_back(name);
    }
    ::closedir(dir);
    timespec now{};
    if (stale.empty() || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    for (const auto& name : stale) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            older_than_a_minute(st.st_mtim, now))
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

std::string temporary_name(std::string_view stem, unsigned attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string stamp;
    if (now.tv_sec < 0)
        stamp = std::to_string(attempt);
    else if (now.tv_sec == 0)
        stamp = std::to_string(now.tv_nsec);
    else
        stamp = fmt::format("{}{:09}", now.tv_sec, now.tv_nsec);
    return fmt::format("{}.{}_ThreadId({})_{}", stem, ::getpid(), thread_number(), stamp);
}

// A private copy of a regular file, for file systems without hard links.
bool copy_file(int dir_fd, const std::string& from, const std::string& to) {
    const auto in = posix::read_regular_file_at(dir_fd, from, {.no_follow = true});
    if (!in) return false;
    Fd out(
        ::openat(dir_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return false;
    bool ok = posix::write_all(out.get(), in.text) == posix::WriteEnd::Done &&
              posix::fsync_retrying(out.get());
    if (!ok) ::unlinkat(dir_fd, to.c_str(), 0);
    return ok;
}

// Keeps the unreadable old file as "<name>.bad" before it is replaced.
bool set_aside(int dir_fd, const std::string& name, const FileId& seen) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;  // nothing left to keep
    if (seen.known && (st.st_dev != seen.dev || st.st_ino != seen.ino))
        return true;  // already replaced by someone else
    const std::string bad = name + ".bad";
    ::unlinkat(dir_fd, bad.c_str(), 0);
    if (::linkat(dir_fd, name.c_str(), dir_fd, bad.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return true;  // nothing left to keep
    return copy_file(dir_fd, name, bad);
}

// A failure before the rename leaves the old file; a failed sync of the directory after it
// sets sync_error and leaves the new file in place.
std::optional<Failure> store_text(const std::string& target, std::string_view toml_text,
                                  std::error_code& sync_error) {
    sync_error.clear();
    auto parts = split_target(target);
    if (!parts)
        return Failure{ConfigFileError::BadConfigDirectory,
                       quoted(target) + " is a root or prefix"};
    if (!create_directories(parts->dir))
        return Failure{ConfigFileError::DirectoryCreationFailed, {}};
    // Only text the loader accepts may replace a file.
    if (!is_valid_utf8(toml_text)) return Failure{ConfigFileError::SerializeTomlError, {}};
    if (parts->name == ".." || parts->name.find('\0') != std::string::npos)
        return Failure{ConfigFileError::OpenConfigurationFileError, {}};

    Fd dir(
        ::open(parts->dir.empty() ? "." : parts->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Failure{ConfigFileError::OpenConfigurationFileError, {}};

    const std::string stem(stem_of(parts->name));
    remove_stale_temporaries(dir.get(), stem);

    std::string temp;
    Fd file;
    for (unsigned attempt = 1;; ++attempt) {
        if (attempt > kMaxTemporaryAttempts)
            return Failure{ConfigFileError::OpenConfigurationFileError, {}};
        temp = temporary_name(stem, attempt);
        const Step create_step{StoreStep::CreateTemporary, temp};
        int fd;
        do {
            // Exclusive: a file already at this name is someone else's and stays as it is.
            fd = system_call(&create_step, [&] {
                return ::openat(dir.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            });
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            file = Fd(fd);
            break;
        }
        if (errno != EEXIST) return Failure{ConfigFileError::OpenConfigurationFileError, {}};
    }

    auto fail = [&](ConfigFileError kind) {
        file.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return Failure{kind, {}};
    };

    int rc;
    do {
        rc = ::fchmod(file.get(), 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(ConfigFileError::SetPermissionsFileError);
    const Step write_step{StoreStep::WriteTemporary, temp};
    const Step sync_step{StoreStep::SyncTemporary, temp};
    if (!write_all(file.get(), toml_text, &write_step) || !fsync_retrying(file.get(), &sync_step))
        return fail(ConfigFileError::WriteConfigurationFileError);
    file.reset();

    const auto seen_bad = bad_file(target);
    if (seen_bad && !set_aside(dir.get(), parts->name, *seen_bad))
        return fail(ConfigFileError::WriteConfigurationFileError);
    const Step rename_step{StoreStep::Rename, temp};
    if (system_call(&rename_step, [&] {
            return ::renameat(dir.get(), temp.c_str(), dir.get(), parts->name.c_str());
        }) != 0)
        return fail(ConfigFileError::WriteConfigurationFileError);
    if (seen_bad) forget_bad(target);
    // The new file is in place; only its directory entry may not have reached the disk.
    const Step dir_sync_step{StoreStep::SyncDirectory, temp};
    if (!fsync_retrying(dir.get(), &dir_sync_step)) sync_error = last_os_error();
    return std::nullopt;
}

std::optional<Failure> load_text(const std::string& path,
                                 const std::function<bool(const toml::table&)>& read,
                                 bool& missing) {
    missing = false;
    // Non-blocking so that a FIFO in the file's place cannot stall the open.
    auto file = posix::read_regular_file(path, {.non_blocking = true});
    if (file.status == posix::ReadStatus::OpenFailed) {
        missing = file.error == std::errc::no_such_file_or_directory;
        return Failure{ConfigFileError::GeneralLoadError, {}};
    }
    if (!file || !is_valid_utf8(file.text))
        return Failure{ConfigFileError::ReadConfigurationFileError, {}};
    const std::string text = std::move(file.text);

    std::string_view body = text;
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    // The parser would drop a second mark too; only one is allowed.
    if (body.starts_with(kBom)) return Failure{ConfigFileError::BadTomlData, {}};
    toml::table table;
    try {
        table = toml::parse(body);
    } catch (const std::exception&) {
        return Failure{ConfigFileError::BadTomlData, {}};
    }
    if (!read(table)) return Failure{ConfigFileError::BadTomlData, {}};
    return std::nullopt;
}

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void append_basic_string(std::string& out, std::string_view text) {
    append_quoted(out, text, kTomlEscapes);
}

void append_key(std::string& out, std::string_view key) {
    if (is_bare_key(key))
        out += key;
    else
        append_basic_string(out, key);
}

void append_string(std::string& out, std::string_view text) {
    bool literal = true;
    for (char ch : text)
        if (ch == '\'' || is_control(static_cast<unsigned char>(ch))) literal = false;
    if (!literal) return append_basic_string(out, text);
    out += '\'';
    out += text;
    out += '\'';
}

// Multi-line forms: the line break after the opening quotes is not part of the value.
bool literal_holds_lines(std::string_view text) {
    if (text.find("'''") != std::string_view::npos) return false;
    for (char ch : text)
        if (ch != '\t' && ch != '\n' && is_control(static_cast<unsigned char>(ch))) return false;
    return true;
}

void append_multiline_string(std::string& out, std::string_view text) {
    if (literal_holds_lines(text)) {
        out += "'''\n";
        out += text;
        out += "'''";
        return;
    }
    out += "\"\"\"\n";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Every quote escaped, so that no run of three ends the string early.
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n' || ch == '\t' || !is_control(c)) {
            out += ch;
        } else if (auto at = kTomlEscapes.from.find(ch); at != std::string_view::npos) {
            out += '\\';
            out += kTomlEscapes.to[at];
        } else {
            out += kTomlEscapes.control(c);
        }
    }
    out += "\"\"\"";
}

}  // namespace

std::string_view error_message(ConfigFileError error) {
    switch (error) {
        case ConfigFileError::BadTomlData:
            return "Bad TOML data";
        case ConfigFileError::DirectoryCreationFailed:
            return "Failed to create directory";
        case ConfigFileError::GeneralLoadError:
            return "Failed to load configuration file";
        case ConfigFileError::BadConfigDirectory:
            return "Bad configuration directory: ";
        case ConfigFileError::SerializeTomlError:
            return "Failed to serialize configuration data into TOML";
        case ConfigFileError::WriteConfigurationFileError:
            return "Failed to write configuration file";
        case ConfigFileError::ReadConfigurationFileError:
            return "Failed to read configuration file";
        case ConfigFileError::OpenConfigurationFileError:
            return "Failed to open configuration file";
        case ConfigFileError::SetPermissionsFileError:
            return "Failed to set configuration file permissions";
    }
    return "Unknown configuration file error";
}

std::string toml_text(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (const auto* value = node ? node->as_string() : nullptr) return value->get();
    return {};
}

std::int32_t toml_i32(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (const auto* value = node ? node->as_integer() : nullptr) {
        const std::int64_t v = value->get();
        if (v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(v);
    }
    return 0;
}

bool toml_bool(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (const auto* value = node ? node->as_boolean() : nullptr) return value->get();
    return false;
}

void TomlWriter::text(std::string_view key, std::string_view value) {
    append_key(out_, key);
    out_ += " = ";
    append_string(out_, value);
    out_ += '\n';
}

void TomlWriter::pretty_text(std::string_view key, std::string_view value) {
    if (value.find('\n') == std::string_view::npos) return text(key, value);
    append_key(out_, key);
    out_ += " = ";
    append_multiline_string(out_, value);
    out_ += '\n';
}

void TomlWriter::integer(std::string_view key, std::int64_t value) {
    append_key(out_, key);
    out_ += " = ";
    out_ += std::to_string(value);
    out_ += '\n';
}

void TomlWriter::boolean(std::string_view key, bool value) {
    append_key(out_, key);
    out_ += value ? " = true\n" : " = false\n";
}

void TomlWriter::byte_arrays(std::string_view key,
                             std::span<const std::vector<std::uint8_t>> arrays) {
    append_key(out_, key);
    if (arrays.empty()) {
        out_ += " = []\n";
        return;
    }
    out_ += " = [\n";
    for (const auto& array : arrays) {
        if (array.empty()) {
            out_ += "    [],\n";
            continue;
        }
        out_ += "    [\n";
        for (std::uint8_t byte : array)
            out_ += fmt::format("        {},\n", byte);
        out_ += "    ],\n";
    }
    out_ += "]\n";
}

void TomlWriter::table(std::string_view name) {
    out_ += "\n[";
    append_key(out_, name);
    out_ += "]\n";
}

bool load_settings_file(std::string_view suffix,
                        const std::function<bool(const toml::table&)>& read) {
    const std::string path = config_file_path(suffix);
    bool missing = false;
    auto failure = load_text(path, read, missing);
    if (!failure) {
        forget_bad(path);
        return true;
    }
    if (missing) {
        forget_bad(path);
        return false;
    }
    remember_bad(path);
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", utf8_lossy(path), message_of(*failure));
    return false;
}

void store_settings_file(std::string_view suffix, std::string_view toml_text) {
    const std::string target = config_file_path(suffix);
    std::error_code sync_error;
    if (auto failure = store_text(target, toml_text, sync_error))
        LOG_ERROR(kTarget, "Failed to store {} config: {}", utf8_lossy(suffix),
                  message_of(*failure));
    else if (sync_error)
        LOG_WARN(kTarget, "Stored {} config, but syncing its directory failed: {}",
                 utf8_lossy(suffix), sync_error.message());
}

void testing::set_store_step_hook(StoreStepHook hook) {
    auto& hook_slot = STEP_HOOK();
    std::lock_guard guard(hook_slot.lock);
    hook_slot.hook = hook ? std::make_shared<const StoreStepHook>(std::move(hook)) : nullptr;
}

}  // namespace qtx_common::config
