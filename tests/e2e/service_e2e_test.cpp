// End-to-end tests of the built service binary. Each test lays out a service tree of its
// own, with the peer tool as the service's peer and a home directory for the settings and
// logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/config/password_security.hpp"
#include "support/service_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = libhalvoran::ipc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRead = R"({"t":"SyncConfig"})";
constexpr std::string_view kAck = R"({"t":"SyncConfig","c":null})";
constexpr std::string_view kEnd = "<end of stream>";
constexpr std::size_t kIdleConnections = 10000;
// The idle case needs its connections on both ends, and a few descriptors more.
constexpr rlim_t kDescriptorsWanted = 16384;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// What identifies one version of a file: a rewrite by rename gives a new inode.
struct FileVersion {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
    off_t size = 0;
    mode_t mode = 0;
    bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {
        true,       st.st_dev,
        st.st_ino,  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        st.st_size, st.st_mode};
}

struct LogLine {
    std::string level;  // empty when the line is not in the log format
    std::string place;  // "<file relative to the tree>:<line>"
    std::string message;
    std::string raw;
};

std::vector<LogLine> parse_log(const std::string& text) {
    static const std::regex format(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] )"
        R"((ERROR|WARN|INFO|DEBUG|TRACE) \[([^\]:]+:[0-9]+)\] (.*)$)");
    std::vector<LogLine> out;
    for (auto& raw : split_lines(text)) {
        LogLine line;
        std::smatch m;
        if (std::regex_match(raw, m, format)) {
            line.level = m[1];
            line.place = m[2];
            line.message = m[3];
        }
        line.raw = std::move(raw);
        out.push_back(std::move(line));
    }
    return out;
}

std::size_t count_message(const std::vector<LogLine>& lines, std::string_view message) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.message == message) ++n;
    return n;
}

const LogLine* find_message(const std::vector<LogLine>& lines, std::string_view message) {
    for (const auto& line : lines)
        if (line.message == message) return &line;
    return nullptr;
}

std::optional<ipc::SyncConfigPair> pair_of(const std::string& reply) {
    auto data = ipc::read_data_json(reply);
    if (!data) return std::nullopt;
    const auto* sync = data->get<ipc::data::SyncConfig>();
    if (!sync || !sync->value) return std::nullopt;
    return *sync->value;
}

std::string write_request(const ipc::SyncConfigPair& pair) {
    std::string text;
    ipc::write_data_json(text,
                         ipc::Data(ipc::data::SyncConfig{ipc::Box<ipc::SyncConfigPair>(pair)}));
    return text;
}

// The raw wait status once pid has ended, or nothing when it has not within limit.
std::optional<int> wait_for_exit(pid_t pid, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const std::string stat = read_file(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(name));
    }
    return out;
}

struct ToolRun {
    int exit_code = -1;  // -1: killed at the time limit or did not exit normally
    std::vector<std::string> lines;
    std::string errors;
};

class ServiceE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Children started by posix_spawn inherit the limit: the service and the tool.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        if (limit.rlim_max < kDescriptorsWanted) limit.rlim_max = kDescriptorsWanted;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service admits only root or the console owner on its socket: "
                            "run as root";
        auto tree = test_support::ServiceTree::make("hv-e2e", "HvE2e", HALVORAN_E2E_SERVICE,
                                                    HALVORAN_E2E_PEER_TOOL);
        ASSERT_TRUE(tree.ok()) << tree.error().message;
        tree_.emplace(std::move(tree.value()));
        app_ = tree_->app();
        root_ = tree_->root();

        service_ = start_service();
    }

    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        children_.clear();
        tree_.reset();
    }

    fs::path service_exe() const { return tree_->service_exe(); }
    fs::path tool_exe() const { return tree_->peer_exe(); }
    std::string socket_dir() const { return tree_->socket_dir(); }
    std::string socket_path() const { return tree_->socket_path(); }
    std::string pid_path() const { return socket_path() + ".pid"; }
    fs::path log_dir() const { return root_ / "home/Library/Logs" / app_ / "service"; }
    fs::path current_log() const { return log_dir() / "service_rCURRENT.log"; }
    fs::path settings_file(std::string_view suffix) const {
        return root_ / "home/Library/Preferences" / ("com.halvoran." + app_) /
               (app_ + std::string(suffix) + ".toml");
    }

    // Every log file of the service, the rotated ones first.
    std::vector<LogLine> all_logs() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(log_dir(), ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& file : files)
            text += read_file(file);
        return parse_log(text);
    }

    std::vector<std::string> child_environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env = {"HOME=" + tree_->home().string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Starts exe with args; standard output and error go to files named by tag.
    pid_t spawn(const fs::path& exe, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& tag) {
        std::vector<std::string> argv_text = {exe.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string out = (root_ / (tag + ".out")).string();
        const std::string err = (root_ / (tag + ".err")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << exe << ": " << std::strerror(rc);
            return -1;
        }
        children_.push_back(pid);
        return pid;
    }

    void forget(pid_t pid) { std::erase(children_, pid); }

    // The peer tool holding `count` connections open (`extra` says what each sends first),
    // once its summary shows them all set up and its own read answered; the summary lines go
    // to `lines`.
    pid_t hold_connections(const std::string& tag, std::size_t count,
                           const std::vector<std::string>& extra, std::vector<std::string>& lines) {
        std::vector<std::string> args = {"--socket", socket_path(), "--idle",
                                         std::to_string(count)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--hold-seconds", "60", "--timeout-ms", "20000", "--json",
                                 std::string(kRead)});
        const pid_t holder = spawn(tool_exe(), args, child_environment({}), tag);
        lines.clear();
        if (holder <= 0) return holder;
        const auto deadline = Clock::now() + 40s;
        while (lines.size() < 2) {
            if (!running(holder) || Clock::now() >= deadline) {
                ADD_FAILURE() << "the connections were not all set up: "
                              << read_file(root_ / (tag + ".out"))
                              << read_file(root_ / (tag + ".err"));
                return holder;
            }
            std::this_thread::sleep_for(10ms);
            lines = split_lines(read_file(root_ / (tag + ".out")));
        }
        return holder;
    }

    void stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        forget(pid);
    }

    pid_t spawn_service(const std::vector<std::string>& extra_env = {}) {
        return spawn(service_exe(), {}, child_environment(extra_env),
                     "service-" + std::to_string(++spawned_));
    }

    // A service that has written its pid file and answers a read; -1 (with a failure) else.
    pid_t start_service(const std::vector<std::string>& extra_env = {}) {
        const int number = spawned_ + 1;
        return await_serving(spawn_service(extra_env), number);
    }

    // pid once the service that the spawn numbered number started has written its pid file
    // and answers a read; -1 (with a failure) else.
    pid_t await_serving(pid_t pid, int number) {
        if (pid < 0) return -1;
        const auto deadline = Clock::now() + 15s;
        while (trimmed(read_file(pid_path())) != std::to_string(pid)) {
            if (!running(pid) || Clock::now() >= deadline) {
                ADD_FAILURE() << "the service did not start; its error output: "
                              << read_file(root_ / ("service-" + std::to_string(number) + ".err"));
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (!read_pair()) {
            ADD_FAILURE() << "the started service does not answer a read";
            return -1;
        }
        return pid;
    }

    ToolRun run_tool(const std::vector<std::string>& args, Clock::duration limit = 30s) {
        std::vector<std::string> full = {"--socket", socket_path()};
        full.insert(full.end(), args.begin(), args.end());
        const std::string tag = "tool-" + std::to_string(++tool_runs_);
        pid_t pid = spawn(tool_exe(), full, child_environment({}), tag);
        ToolRun run;
        if (pid < 0) return run;
        auto status = wait_for_exit(pid, limit);
        if (!status) {
            stop(pid);
            ADD_FAILURE() << "the peer tool did not finish in time";
        } else {
            forget(pid);
            if (WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
        }
        run.lines = split_lines(read_file(root_ / (tag + ".out")));
        run.errors = read_file(root_ / (tag + ".err"));
        return run;
    }

    // The reply to one read, as the tool prints it.
    std::string read_reply() {
        auto run = run_tool({"--json", std::string(kRead)});
        if (run.exit_code != 0 || run.lines.size() != 1) {
            ADD_FAILURE() << "read failed: exit " << run.exit_code << ", " << run.lines.size()
                          << " lines, errors: " << run.errors;
            return {};
        }
        return run.lines[0];
    }

    std::optional<ipc::SyncConfigPair> read_pair() { return pair_of(read_reply()); }

    // The logs once they hold message, or as they are after a bounded wait.
    std::vector<LogLine> wait_for_message(std::string_view message) const {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            auto lines = all_logs();
            if (find_message(lines, message) || Clock::now() >= deadline) return lines;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::optional<test_support::ServiceTree> tree_;
    std::string app_;
    fs::path root_;
    pid_t service_ = -1;
    std::vector<pid_t> children_;
    int spawned_ = 0;
    int tool_runs_ = 0;
};

TEST_F(ServiceE2e, StartSecuresTheSocketAndLogsTheStart) {
    ASSERT_GT(service_, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(socket_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_uid, 0u);

    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    ASSERT_EQ(::lstat(pid_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(trimmed(read_file(pid_path())), std::to_string(service_));

    const auto lines = parse_log(read_file(current_log()));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_FALSE(line.level.empty()) << "not in the log format: " << line.raw;
    const LogLine* user = find_message(lines, "Username: root");
    const LogLine* started =
        find_message(lines, "Started protected ipc service server: postfix=_service");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(user->level, "INFO");
    EXPECT_TRUE(user->place.starts_with("src/platform/macos/service.cpp:")) << user->raw;
    EXPECT_EQ(started->level, "INFO");
    EXPECT_TRUE(started->place.starts_with("src/ipc/listener.cpp:")) << started->raw;
    EXPECT_LT(user, started) << "the user line comes first";
}

TEST_F(ServiceE2e, EveryReadFormReturnsBothRecords) {
    ASSERT_GT(service_, 0);
    const std::vector<std::string> forms = {
        R"({"t":"SyncConfig"})",
        R"({"t":"SyncConfig","c":null})",
        R"(["SyncConfig",null])",
        R"({"c":null,"t":"SyncConfig"})",
    };
    std::vector<std::string> args;
    for (const auto& form : forms) {
        args.push_back("--json");
        args.push_back(form);
    }
    // All on one connection: each request gets its own reply, in order.
    auto run = run_tool(args);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), forms.size());
    auto first = pair_of(run.lines[0]);
    ASSERT_TRUE(first) << run.lines[0];
    EXPECT_FALSE(first->config.id.empty()) << "the service holds a generated ID";
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i]);
        auto pair = pair_of(run.lines[i]);
        ASSERT_TRUE(pair) << run.lines[i];
        EXPECT_EQ(*pair, *first);
    }
}

TEST_F(ServiceE2e, WritingBackTheUnchangedPairWritesNoFile) {
    ASSERT_GT(service_, 0);
    const std::string reply = read_reply();
    ASSERT_TRUE(pair_of(reply)) << reply;
    const FileVersion config = version_of(settings_file(""));
    const FileVersion config2 = version_of(settings_file("2"));
    ASSERT_TRUE(config.exists) << "the generated ID was stored at the first read";

    // The read on the same connection is handled only after the write's restart check.
    auto run = run_tool({"--json", reply, "--json", std::string(kRead)});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], kAck);
    EXPECT_EQ(run.lines[1], reply);
    EXPECT_EQ(version_of(settings_file("")), config);
    EXPECT_EQ(version_of(settings_file("2")), config2);
    const auto lines = all_logs();
    EXPECT_EQ(count_message(lines, "server restart"), 0u);
    EXPECT_EQ(count_message(lines, "restart the audio service, freezing now..."), 0u);
}

TEST_F(ServiceE2e, ChangedConfig2IsStoredAloneSignalledOnceAndSurvivesARestart) {
    ASSERT_GT(service_, 0);
    auto pair = read_pair();
    ASSERT_TRUE(pair);
    const ipc::SyncConfigPair before = *pair;
    pair->config2.options["audio-input"] = "e2e-microphone";
    pair->config2.options["stop-service"] = "Y";
    const FileVersion config = version_of(settings_file(""));
    const FileVersion config2 = version_of(settings_file("2"));

    // The read on the same connection is handled only after the write's restart check.
    auto run = run_tool({"--json", write_request(*pair), "--json", std::string(kRead)});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], kAck);

    EXPECT_EQ(version_of(settings_file("")), config) << "Config did not change";
    const FileVersion written = version_of(settings_file("2"));
    ASSERT_TRUE(written.exists);
    EXPECT_NE(written, config2);
    EXPECT_EQ(written.mode & 07777, 0600u);
    const std::string text = read_file(settings_file("2"));
    EXPECT_NE(text.find("e2e-microphone"), std::string::npos) << text;
    EXPECT_NE(text.find("stop-service"), std::string::npos) << text;

    const auto lines = all_logs();
    EXPECT_EQ(count_message(lines, "server restart"), 1u);
    EXPECT_EQ(count_message(lines, "restart the audio service, freezing now..."), 1u);

    auto after = pair_of(run.lines[1]);
    ASSERT_TRUE(after) << run.lines[1];
    EXPECT_EQ(after->config, before.config);
    EXPECT_EQ(after->config2.options, pair->config2.options);

    stop(service_);
    service_ = start_service();
    ASSERT_GT(service_, 0);
    auto restarted = read_pair();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->config2.options["audio-input"], "e2e-microphone");
    EXPECT_EQ(restarted->config2.options["stop-service"], "Y");
    EXPECT_EQ(restarted->config.id, before.config.id);
}

TEST_F(ServiceE2e, GateClosesOnRefusedKindsAndUnreadableFrames) {
    ASSERT_GT(service_, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* warning;  // nullptr: closed without a log line
    };
    const Case cases[] = {
        {"Close",
         {"--json", R"({"t":"Close"})"},
         "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
         "data_kind=Discriminant(7), peer_uid=Some(0)"},
        {"an Options read",
         {"--json", R"({"t":"Options","c":null})"},
         "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
         "data_kind=Discriminant(11), peer_uid=Some(0)"},
        {"text that is not JSON", {"--json", "not json"}, nullptr},
        {"bytes that are not UTF-8", {"--hex", "7b2274223aff7d"}, nullptr},
        {"a SyncConfig with a bad payload", {"--json", R"({"t":"SyncConfig","c":5})"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = read_file(current_log());
        auto run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kEnd)});

        // The line, if any, is written before the connection is closed.
        const std::string after = read_file(current_log());
        ASSERT_TRUE(after.starts_with(before));
        const auto added = parse_log(after.substr(before.size()));
        if (c.warning) {
            ASSERT_EQ(added.size(), 1u) << after.substr(before.size());
            EXPECT_EQ(added[0].level, "WARN");
            EXPECT_EQ(added[0].message, c.warning);
        } else {
            EXPECT_TRUE(added.empty()) << after.substr(before.size());
        }
        EXPECT_TRUE(running(service_));
        EXPECT_TRUE(read_pair()) << "the service keeps serving";
    }
}

// A well-formed message of every kind: its default value as the writer gives it.
template <std::size_t... I>
std::vector<std::string> default_messages(std::index_sequence<I...>) {
    std::vector<std::string> out(sizeof...(I));
    ((ipc::write_data_json(out[I], ipc::Data(std::variant_alternative_t<I, ipc::DataPayload>{}))),
     ...);
    return out;
}

TEST_F(ServiceE2e, EveryKindButSyncConfigIsRefusedByName) {
    ASSERT_GT(service_, 0);
    const auto messages = default_messages(std::make_index_sequence<ipc::kDataKinds>());
    for (std::size_t kind = 0; kind < ipc::kDataKinds; ++kind) {
        if (kind == ipc::kind_index<ipc::data::SyncConfig>) continue;
        SCOPED_TRACE(messages[kind]);
        ASSERT_TRUE(ipc::read_data_json(messages[kind])) << "the message reads back";
        // Well-formed: refused by name. Cut short: not a message, closed without a line.
        const std::string cut = messages[kind].substr(0, messages[kind].size() - 1);
        for (const std::string* text : {&messages[kind], &cut}) {
            const std::string before = read_file(current_log());
            auto run = run_tool({"--json", *text});
            EXPECT_EQ(run.exit_code, 0) << run.errors;
            EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kEnd)});
            const std::string after = read_file(current_log());
            ASSERT_TRUE(after.starts_with(before));
            const auto added = parse_log(after.substr(before.size()));
            if (text == &cut) {
                EXPECT_TRUE(added.empty()) << after.substr(before.size());
                continue;
            }
            ASSERT_EQ(added.size(), 1u) << after.substr(before.size());
            EXPECT_EQ(added[0].level, "WARN");
            EXPECT_EQ(added[0].message,
                      "Rejected non-sync data on protected _service IPC channel: "
                      "postfix=_service, data_kind=Discriminant(" +
                          std::to_string(kind) + "), peer_uid=Some(0)");
        }
    }
    EXPECT_TRUE(running(service_));
    EXPECT_TRUE(read_pair()) << "the service keeps serving";
}

TEST_F(ServiceE2e, RefusedCasesThatWouldChangeStateChangeNothing) {
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(read_pair()) << "the settings files exist";
    const fs::path local = settings_file("_local");
    write_file(local, "[options]\nrestore-token = 'token-1'\n");
    const FileVersion config = version_of(settings_file(""));
    const FileVersion config2 = version_of(settings_file("2"));
    const FileVersion local_before = version_of(local);
    using Payload = std::pair<std::string, std::string>;
    const ipc::Data messages[] = {
        ipc::data::Deployed{},
        ipc::data::ClearTrustedDevices{},
        ipc::data::RemoveTrustedDevices{{ipc::SharedBytes(ipc::Bytes{1, 2})}},
        ipc::data::WaylandScreencastRestoreToken{Payload{"restore-token", "clear"}},
        ipc::data::SwitchSidesRequest{"123456789"},
        ipc::data::InstallOption{Payload{"allow-websocket", "Y"}},
        ipc::data::Options{qtx_common::config::StringMap{{"allow-websocket", "Y"}}},
        ipc::data::Socks{
            qtx_common::config::Socks5Server{"socks5://127.0.0.1:1080", "user", "pass"}},
        ipc::data::TestRendezvousServer{},
        ipc::data::CheckHwcodec{},
        ipc::data::HwCodecConfig{R"({"signature":7,"ram_encode":[],"ram_decode":[]})"},
        ipc::data::Close{},
    };
    for (const auto& message : messages) {
        std::string json;
        ipc::write_data_json(json, message);
        SCOPED_TRACE(json);
        auto run = run_tool({"--json", json});
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kEnd)}) << "nothing answered";
    }
    EXPECT_TRUE(running(service_));
    EXPECT_TRUE(read_pair()) << "the service keeps serving";
    EXPECT_EQ(version_of(settings_file("")), config);
    EXPECT_EQ(version_of(settings_file("2")), config2);
    EXPECT_EQ(version_of(local), local_before);
    EXPECT_EQ(count_message(all_logs(), "server restart"), 0u);
    EXPECT_EQ(count_message(all_logs(), "socks updated"), 0u);
    EXPECT_FALSE(fs::exists(settings_file("_hwcodec")));
    // A codec check would have started its child by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(children_of(service_).empty());
    EXPECT_TRUE(running(service_)) << "Close ended nothing";
}

TEST_F(ServiceE2e, PeersThatVanishDoNotHurtTheService) {
    ASSERT_GT(service_, 0);
    auto pair = read_pair();
    ASSERT_TRUE(pair);
    pair->config2.options["audio-input"] = "vanished-peer";

    // A read and a write whose replies are never read, then a read on a third connection.
    auto run = run_tool({"--json", std::string(kRead), "--vanish", "--json", write_request(*pair),
                         "--vanish", "--json", std::string(kRead)});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], "<closed>");
    EXPECT_EQ(run.lines[1], "<closed>");
    auto after = pair_of(run.lines[2]);
    ASSERT_TRUE(after) << run.lines[2];
    EXPECT_EQ(after->config2.options["audio-input"], "vanished-peer")
        << "a change is applied even when its acknowledgement cannot be delivered";

    EXPECT_TRUE(running(service_));
    // The check runs after the failed acknowledgement, on the service's own schedule.
    const auto lines = wait_for_message("restart the audio service, freezing now...");
    EXPECT_EQ(count_message(lines, "restart the audio service, freezing now..."), 1u);
    EXPECT_TRUE(read_pair());
}

TEST_F(ServiceE2e, SecondInstanceFailsAndAStaleSocketIsReplaced) {
    ASSERT_GT(service_, 0);
    const pid_t first = service_;
    const pid_t second = spawn_service();
    ASSERT_GT(second, 0);
    auto status = wait_for_exit(second, 15s);
    ASSERT_TRUE(status) << "the second instance must not keep running";
    forget(second);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    const auto lines = all_logs();
    const LogLine* bind = find_message(lines, "Failed to start ipc_service server at path " +
                                                  socket_path() + ": Address already in use");
    const LogLine* failed =
        find_message(lines, "Failed to start ipc_service: Address already in use");
    ASSERT_NE(bind, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(bind->level, "ERROR");
    EXPECT_EQ(failed->level, "ERROR");
    EXPECT_LT(bind, failed);

    EXPECT_TRUE(running(first));
    EXPECT_EQ(trimmed(read_file(pid_path())), std::to_string(first));
    EXPECT_TRUE(read_pair()) << "the first instance goes on serving";

    stop(first);
    service_ = -1;
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0) << "the killed service leaves its socket";
    const pid_t third = start_service();
    ASSERT_GT(third, 0);
    service_ = third;
    EXPECT_EQ(trimmed(read_file(pid_path())), std::to_string(third));
}

TEST_F(ServiceE2e, LogLevelSpecificationFromTheEnvironment) {
    ASSERT_GT(service_, 0);
    struct Case {
        const char* spec;
        bool trace;  // the per-connection close line is written
        bool info;
    };
    const Case cases[] = {
        {"trace", true, true},
        {"debug,bogus=x", false, true},
        // Not partly applied: one bad entry and the default holds.
        {"trace,bogus=x", false, true},
        {"warn", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        stop(service_);
        std::error_code ec;
        fs::remove_all(log_dir(), ec);
        service_ = start_service({std::string("HALVORAN_LOG=") + c.spec});
        ASSERT_GT(service_, 0);
        // The second read is answered only after the service saw the first one's end.
        EXPECT_TRUE(read_pair());
        EXPECT_TRUE(read_pair());

        // The close line follows the peer's end on the service's own schedule.
        const auto lines =
            c.trace ? wait_for_message("ipc '_service' connection closed: reset by the peer")
                    : all_logs();
        const LogLine* closed =
            find_message(lines, "ipc '_service' connection closed: reset by the peer");
        EXPECT_EQ(closed != nullptr, c.trace);
        if (closed) {
            EXPECT_EQ(closed->level, "TRACE");
        }
        if (!c.trace) {
            for (const auto& line : lines)
                EXPECT_NE(line.level, "TRACE") << line.raw;
        }
        EXPECT_EQ(find_message(lines, "Username: root") != nullptr, c.info);
    }
}

TEST_F(ServiceE2e, ManyConcurrentReadersAreAllAnswered) {
    ASSERT_GT(service_, 0);
    auto run = run_tool({"--clients", "500", "--reads", "100", "--timeout-ms", "30000"}, 50s);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_FALSE(run.lines.empty()) << run.errors;
    EXPECT_EQ(run.lines[0], "clients 500 reads 100 answered 50000 failed 0");
    EXPECT_TRUE(running(service_));
}

TEST_F(ServiceE2e, TenThousandIdleConnectionsAndTheServiceStillAnswers) {
    ASSERT_GT(service_, 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kIdleConnections + 64)
        GTEST_SKIP() << "RLIMIT_NOFILE " << limit.rlim_cur << " is too low for the case";

    std::vector<std::string> lines;
    const pid_t holder = hold_connections("holder", kIdleConnections, {}, lines);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(pair_of(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "idle " + std::to_string(kIdleConnections) + " open " +
                            std::to_string(kIdleConnections));
    EXPECT_GE(open_descriptors(service_), kIdleConnections);
    EXPECT_TRUE(read_pair()) << "another peer is served while the idle ones are held";

    stop(holder);
    EXPECT_TRUE(read_pair());
    EXPECT_TRUE(running(service_));
}

TEST_F(ServiceE2e, RunningOutOfDescriptorsPausesTheAcceptLoopAndLogsEachFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to check memory, so "
                    "a sanitized service cannot be run out of them";
#endif
    ASSERT_GT(service_, 0);
    stop(service_);
    // A service that runs out of descriptors after a few dozen connections.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 48;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    service_ = start_service();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(service_, 0);

    const std::string tag = "crowd";
    const pid_t crowd = spawn(tool_exe(),
                              {"--socket", socket_path(), "--idle", "200", "--hold-seconds", "30",
                               "--timeout-ms", "20000"},
                              child_environment({}), tag);
    ASSERT_GT(crowd, 0);
    const auto deadline = Clock::now() + 20s;
    while (split_lines(read_file(root_ / (tag + ".out"))).empty()) {
        ASSERT_TRUE(running(crowd)) << read_file(root_ / (tag + ".err"));
        ASSERT_LT(Clock::now(), deadline) << "the connections were not set up";
        std::this_thread::sleep_for(10ms);
    }
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& line : all_logs())
            if (line.message.starts_with("Couldn't get client: ")) ++n;
        return n;
    };
    const std::size_t before = failures();
    std::this_thread::sleep_for(1s);
    const std::size_t during = failures() - before;
    // Every failed accept gets its line, but with a pause of 50 ms between them the loop
    // neither spins nor floods the log: at most about 20 lines a second.
    EXPECT_GE(before + during, 1u);
    EXPECT_LE(during, 40u);
    // Each line shows the system error in its diagnostic form.
    for (const auto& line : all_logs()) {
        if (!line.message.starts_with("Couldn't get client: ")) continue;
        ASSERT_EQ(line.message,
                  "Couldn't get client: Os { code: 24, kind: Uncategorized, message: \"Too "
                  "many open files\" }");
    }

    stop(crowd);
    EXPECT_TRUE(read_pair()) << "the service serves again once descriptors are free";
    EXPECT_TRUE(running(service_));
}

// Puts a fresh copy of source at target the way a package upgrade does: written beside it,
// then renamed over it.
void install_by_rename(const fs::path& source, const fs::path& target) {
    const fs::path fresh = target.string() + ".new";
    fs::copy_file(source, fresh);
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::rename(fresh, target);
}

TEST_F(ServiceE2e, UpgradeInPlaceKeepsAdmittingPeers) {
    ASSERT_GT(service_, 0);
    const fs::path go = root_ / "go";
    const std::string tag = "started-before";
    const pid_t before = spawn(tool_exe(),
                               {"--socket", socket_path(), "--wait-for", go.string(),
                                "--timeout-ms", "20000", "--json", std::string(kRead)},
                               child_environment({}), tag);
    ASSERT_GT(before, 0);
    install_by_rename(HALVORAN_E2E_SERVICE, service_exe());
    install_by_rename(HALVORAN_E2E_PEER_TOOL, tool_exe());
    write_file(go, "");

    auto status = wait_for_exit(before, 30s);
    ASSERT_TRUE(status) << "the peer started before the upgrade did not finish";
    forget(before);
    const auto lines = split_lines(read_file(root_ / (tag + ".out")));
    ASSERT_EQ(lines.size(), 1u) << read_file(root_ / (tag + ".err"));
    EXPECT_TRUE(pair_of(lines[0])) << "a peer started before the upgrade: " << lines[0];
    EXPECT_TRUE(read_pair()) << "a peer started from the new file";

    EXPECT_TRUE(running(service_));
    for (const auto& line : all_logs())
        EXPECT_FALSE(line.message.starts_with("Rejected unauthorized connection")) << line.raw;
}

TEST_F(ServiceE2e, PeerWhoseProgramWasRemovedIsRefused) {
    ASSERT_GT(service_, 0);
    const fs::path go = root_ / "go";
    const std::string tag = "removed";
    const pid_t peer = spawn(tool_exe(),
                             {"--socket", socket_path(), "--wait-for", go.string(), "--timeout-ms",
                              "20000", "--json", std::string(kRead)},
                             child_environment({}), tag);
    ASSERT_GT(peer, 0);
    fs::remove(tool_exe());
    write_file(go, "");

    auto status = wait_for_exit(peer, 30s);
    ASSERT_TRUE(status) << "the peer did not finish";
    forget(peer);
    const auto lines = split_lines(read_file(root_ / (tag + ".out")));
    // Closed unanswered: an end of stream, a reset or a failed send, as the timing falls.
    ASSERT_EQ(lines.size(), 1u) << read_file(root_ / (tag + ".err"));
    EXPECT_FALSE(pair_of(lines[0])) << lines[0];
    // The warning is written before the connection is closed.
    const std::string warning =
        "Rejected unauthorized connection on protected service-scoped IPC channel due to "
        "executable mismatch: postfix=_service, peer_pid=Some(" +
        std::to_string(peer) + "), err=Failed to canonicalize peer executable path '" +
        tool_exe().string() + "': No such file or directory";
    const auto logs = all_logs();
    const LogLine* rejected = find_message(logs, warning);
    ASSERT_NE(rejected, nullptr) << read_file(current_log());
    EXPECT_EQ(rejected->level, "WARN");

    install_by_rename(HALVORAN_E2E_PEER_TOOL, tool_exe());
    EXPECT_TRUE(read_pair()) << "the service keeps serving";
}

TEST_F(ServiceE2e, FailedStartsAppendToTheLiveLogWithoutRotatingIt) {
    ASSERT_GT(service_, 0);
    const FileVersion live = version_of(current_log());
    ASSERT_TRUE(live.exists);
    // More than the 31 rotated files kept: a start that rotated the live file would have
    // it deleted by the clean-up.
    constexpr int kStarts = 40;
    for (int i = 0; i < kStarts; ++i) {
        const pid_t pid = spawn_service();
        ASSERT_GT(pid, 0);
        const auto status = wait_for_exit(pid, 15s);
        ASSERT_TRUE(status) << "start " << i << " must not keep running";
        forget(pid);
        EXPECT_TRUE(WIFEXITED(*status)) << "start " << i;
    }
    auto run = run_tool({"--json", R"({"t":"Close"})"});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.lines, std::vector<std::string>{std::string(kEnd)});

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(log_dir()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"service_rCURRENT.log"});
    EXPECT_EQ(version_of(current_log()).ino, live.ino) << "the live file was never renamed";

    const auto lines = parse_log(read_file(current_log()));
    for (const auto& line : lines)
        EXPECT_FALSE(line.level.empty()) << "a broken or interleaved line: " << line.raw;
    const std::string bind =
        "Failed to start ipc_service server at path " + socket_path() + ": Address already in use";
    EXPECT_EQ(count_message(lines, bind), static_cast<std::size_t>(kStarts));
    EXPECT_EQ(count_message(lines, "Failed to start ipc_service: Address already in use"),
              static_cast<std::size_t>(kStarts));
    EXPECT_EQ(count_message(lines, "Username: root"), static_cast<std::size_t>(kStarts + 1));
    EXPECT_EQ(count_message(lines,
                            "Rejected non-sync data on protected _service IPC channel: "
                            "postfix=_service, data_kind=Discriminant(7), peer_uid=Some(0)"),
              1u);
    EXPECT_TRUE(running(service_));
    EXPECT_TRUE(read_pair());
}

// Resident memory of a process, in KiB; 0 when it cannot be read.
std::size_t resident_kib(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        std::size_t kib = 0;
        std::istringstream(line.substr(6)) >> kib;
        return kib;
    }
    return 0;
}

TEST_F(ServiceE2e, FrameLargerThanTheAddressSpaceClosesOnlyItsConnection) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the release build: a sanitized service cannot run under an "
                    "address-space limit";
#endif
    ASSERT_GT(service_, 0);
    stop(service_);
    // The limit is set in the child, which then becomes the service.
    constexpr rlim_t kAddressSpaceKib = 1536 * 1024;
    const int number = spawned_ + 1;
    const pid_t limited =
        spawn("/bin/sh",
              {"-c", "ulimit -v " + std::to_string(kAddressSpaceKib) + " && exec \"$0\"",
               service_exe().string()},
              child_environment({}), "service-" + std::to_string(++spawned_));
    service_ = await_serving(limited, number);
    ASSERT_GT(service_, 0);

    // A header announcing 2^30 - 1 bytes, then bytes until the service hangs up, bounded a
    // little above the frame.
    auto run = run_tool({"--flood", "1100000000"}, 90s);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u) << run.errors;
    EXPECT_TRUE(run.lines[0].starts_with("flood closed after ")) << run.lines[0];

    const std::string closed =
        "ipc '_service' connection closed: out of memory buffering a frame of 1073741823 bytes";
    const auto lines = wait_for_message(closed);
    const LogLine* line = find_message(lines, closed);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, "ERROR");
    EXPECT_TRUE(running(service_));
    EXPECT_TRUE(read_pair()) << "the service keeps serving";
}

TEST_F(ServiceE2e, ConnectionsThatSentOnlyAHeaderHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own bookkeeping is part of the memory measured";
#endif
    ASSERT_GT(service_, 0);
    constexpr std::size_t kHeld = 2000;
    const std::size_t before = resident_kib(service_);
    ASSERT_GT(before, 0u);

    std::vector<std::string> lines;
    const pid_t holder = hold_connections("headers", kHeld, {"--idle-hex", "ffffffff"}, lines);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "idle " + std::to_string(kHeld) + " open " + std::to_string(kHeld));
    // Served in order: once later peers are answered, every header has been read.
    EXPECT_TRUE(read_pair());
    EXPECT_TRUE(read_pair());

    const std::size_t after = resident_kib(service_);
    const std::size_t per_connection = (after > before ? after - before : 0) / kHeld;
    EXPECT_LT(per_connection, 64u) << "KiB held per connection that announced a frame";
    stop(holder);
    EXPECT_TRUE(running(service_));
}

}  // namespace
