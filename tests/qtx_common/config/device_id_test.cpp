#include "qtx_common/config/device_id.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/log_capture.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qtx_common::config::generate_id;
using qtx_common::config::id_from_mac;
using qtx_common::config::id_from_mac_bytes;
using Mac = std::array<std::uint8_t, 6>;

constexpr const char* kSwitch = "allow-hostname-as-id";

// ---- log capture ----

class LogCapture {
public:
    LogCapture() {
        test_support::clear_log();
        qtx_common::log::install(&test_support::capture_sink, qtx_common::log::Level::Trace);
    }
    ~LogCapture() { qtx_common::log::install(nullptr, qtx_common::log::Level::Off); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "LEVEL message" of each record of the config target, in order; other targets are marked.
    std::string lines() const {
        std::string out;
        for (const auto& r : test_support::logged()) {
            if (!out.empty()) out += "; ";
            if (r.target != "qtx_common::config") out += "<" + r.target + "> ";
            out += std::string(qtx_common::log::level_name(r.level)) + " " + r.message;
        }
        return out;
    }
};

// ---- the built-in switch, restored on scope exit ----

class SwitchValue {
public:
    explicit SwitchValue(std::optional<std::string> value) {
        auto& m = qtx_common::config::BUILTIN_SETTINGS();
        std::unique_lock guard(m.lock);
        auto it = m.map.find(kSwitch);
        if (it != m.map.end()) saved_ = it->second;
        if (value)
            m.map[kSwitch] = *value;
        else
            m.map.erase(kSwitch);
    }
    ~SwitchValue() {
        auto& m = qtx_common::config::BUILTIN_SETTINGS();
        std::unique_lock guard(m.lock);
        if (saved_)
            m.map[kSwitch] = *saved_;
        else
            m.map.erase(kSwitch);
    }
    SwitchValue(const SwitchValue&) = delete;
    SwitchValue& operator=(const SwitchValue&) = delete;

private:
    std::optional<std::string> saved_;
};

std::string show(const std::optional<std::string>& id) {
    return id ? *id : "none";
}

// ---- id_from_mac_bytes ----

struct MacCase {
    Mac mac;
    const char* id;
};

TEST(IdFromMacBytes, Table) {
    const MacCase cases[] = {
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}, "7"},
        {{0x00, 0x00, 0x1f, 0xff, 0xff, 0xff}, "536870911"},
        {{0xab, 0xcd, 0xff, 0xff, 0xff, 0xff}, "536870911"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
        {{0xff, 0xff, 0xe0, 0x00, 0x00, 0x00}, "0"},
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, "256"},
        {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, "65536"},
        {{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "16777216"},
        {{0x3c, 0x22, 0x01, 0x02, 0x03, 0x04}, "16909060"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(id_from_mac_bytes(c.mac), c.id);
    }
}

TEST(IdFromMacBytes, VendorBitsNeverChangeTheId) {
    const Mac bases[] = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
        {0x00, 0x00, 0x15, 0xa7, 0x3c, 0x90},
        {0x00, 0x00, 0x1f, 0xff, 0xff, 0xff},
    };
    const std::uint8_t vendor[] = {0x00, 0x01, 0x5a, 0x80, 0xff};
    const std::uint8_t top_bits[] = {0x00, 0x20, 0x40, 0x80, 0xe0};
    for (const Mac& base : bases) {
        const std::string expected = id_from_mac_bytes(base);
        for (std::uint8_t a : vendor)
            for (std::uint8_t b : vendor)
                for (std::uint8_t t : top_bits) {
                    Mac mac = base;
                    mac[0] = a;
                    mac[1] = b;
                    mac[2] = static_cast<std::uint8_t>(mac[2] | t);
                    EXPECT_EQ(id_from_mac_bytes(mac), expected);
                }
    }
}

// ---- read_machine_uid ----

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/device_id_test.XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class MachineUidPathsGuard {
public:
    ~MachineUidPathsGuard() { qtx_common::platform::testing::reset_machine_uid_paths(); }
};

// What a candidate path holds: nothing, a file with the text, or a directory.
struct Entry {
    enum Kind { Missing, File, Directory } kind;
    const char* text = "";
};

struct UidCase {
    const char* name;
    Entry first;
    Entry second;
    std::optional<std::string> uid;  // none: failure
};

void make_entry(const fs::path& path, const Entry& e) {
    if (e.kind == Entry::File) {
        std::ofstream(path, std::ios::binary) << e.text;
    } else if (e.kind == Entry::Directory) {
        fs::create_directory(path);
    }
}

TEST(ReadMachineUid, CandidatePaths) {
    const UidCase cases[] = {
        {"first trimmed", {Entry::File, " \t abc-123 \r\n"}, {Entry::File, "other"}, "abc-123"},
        {"inner space kept", {Entry::File, "a b\n"}, {Entry::Missing}, "a b"},
        {"first missing", {Entry::Missing}, {Entry::File, "\n  second-id\n"}, "second-id"},
        {"first empty", {Entry::File, ""}, {Entry::File, "second-id"}, "second-id"},
        {"first only white space", {Entry::File, " \n\t "}, {Entry::File, "s"}, "s"},
        {"first a directory", {Entry::Directory}, {Entry::File, "s2"}, "s2"},
        {"both missing", {Entry::Missing}, {Entry::Missing}, std::nullopt},
        {"both empty", {Entry::File, ""}, {Entry::File, "\n"}, std::nullopt},
        {"second empty", {Entry::Missing}, {Entry::File, ""}, std::nullopt},
    };
    MachineUidPathsGuard restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const fs::path first = dir.path() / "machine-id";
        const fs::path second = dir.path() / "dbus-machine-id";
        make_entry(first, c.first);
        make_entry(second, c.second);
        qtx_common::platform::testing::set_machine_uid_paths(first.string(), second.string());

        std::string uid = "untouched";
        std::string error;
        const bool ok = qtx_common::platform::read_machine_uid(uid, error);
        if (c.uid) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(uid, *c.uid);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(uid, "untouched");
            EXPECT_EQ(error, "No machine id in " + first.string() + " or " + second.string());
        }
    }
}

TEST(ReadMachineUid, ResetRestoresTheSystemPaths) {
    MachineUidPathsGuard restore;
    qtx_common::platform::testing::set_machine_uid_paths("/nonexistent/a", "/nonexistent/b");
    qtx_common::platform::testing::reset_machine_uid_paths();
    std::string uid;
    std::string error;
    if (qtx_common::platform::read_machine_uid(uid, error)) {
        EXPECT_FALSE(uid.empty());
        EXPECT_EQ(uid.find_first_of(" \t\r\n"), std::string::npos);
    } else {
        EXPECT_EQ(error, "No machine id in /etc/machine-id or /var/lib/dbus/machine-id");
    }
}

// ---- user and host ----

TEST(EffectiveUserName, IsTheLoginNameOfTheEffectiveUser) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) {
        EXPECT_EQ(qtx_common::platform::effective_user_name(), "");
    } else {
        EXPECT_EQ(qtx_common::platform::effective_user_name(), pw->pw_name);
    }
}

TEST(HostName, MatchesTheKernelNodeName) {
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    std::string name;
    std::string error;
    ASSERT_TRUE(qtx_common::platform::host_name(name, error)) << error;
    EXPECT_EQ(name, uts.nodename);
}

class HostNameGuard {
public:
    ~HostNameGuard() { qtx_common::platform::testing::reset_host_name(); }
};

TEST(HostName, InjectedThenReset) {
    HostNameGuard restore;
    std::string name;
    std::string error;
    qtx_common::platform::testing::set_host_name("Injected Host");
    ASSERT_TRUE(qtx_common::platform::host_name(name, error)) << error;
    EXPECT_EQ(name, "Injected Host");

    qtx_common::platform::testing::reset_host_name();
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    ASSERT_TRUE(qtx_common::platform::host_name(name, error)) << error;
    EXPECT_EQ(name, uts.nodename);
}

// The host-name rule, with the name injected (no root needed): spaces become "-" and
// nothing else changes; a name that gives no ID falls back to the MAC path.
TEST(GenerateId, InjectedHostNames) {
    HostNameGuard restore;
    SwitchValue set("Y");
    const std::optional<std::string> mac_id = [] {
        LogCapture quiet;
        return id_from_mac();
    }();
    auto fallback = [&](std::string_view why) {
        std::string logs =
            "WARN Failed to get hostname, \"" + std::string(why) + "\", fallback to auto id";
        if (mac_id) logs += "; INFO Generated id " + *mac_id;
        return show(mac_id) + " logs=[" + logs + "]";
    };
    struct Case {
        std::string host;
        std::string expected;  // "id logs=[...]"
    };
    const Case cases[] = {
        {"My Mac Pro.local", "My-Mac-Pro.local logs=[]"},
        {"  two  spaces ", "--two--spaces- logs=[]"},
        {"tab\tand_under.score", "tab\tand_under.score logs=[]"},
        {"h\xc3\xa9te", "h\xc3\xa9te logs=[]"},
        {"", fallback("Hostname is empty")},
        {"\xff\xfe-bad", fallback("Hostname not valid UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        qtx_common::platform::testing::set_host_name(c.host);
        LogCapture logs;
        const std::string id = show(generate_id());
        EXPECT_EQ(id + " logs=[" + logs.lines() + "]", c.expected);
    }
}

// On this machine as it is: only "Y" takes the host name; everything else is the MAC path.
TEST(GenerateId, SwitchValuesOnThisMachine) {
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    std::string host = uts.nodename;
    if (host.empty()) GTEST_SKIP() << "this machine has an empty host name";
    std::replace(host.begin(), host.end(), ' ', '-');

    const std::optional<std::string> mac_id = id_from_mac();
    const std::optional<std::string> values[] = {std::nullopt, "y", "Yes", "1", "", " Y", "YY"};
    for (const auto& v : values) {
        SCOPED_TRACE(v ? "\"" + *v + "\"" : "absent");
        SwitchValue set(v);
        LogCapture logs;
        EXPECT_EQ(show(generate_id()), show(mac_id));
        EXPECT_EQ(logs.lines().find("WARN"), std::string::npos) << logs.lines();
    }
    SwitchValue set("Y");
    LogCapture logs;
    EXPECT_EQ(show(generate_id()), host);
    EXPECT_EQ(logs.lines(), "");
}

// ---- namespaces: a child process with its own network and host name ----

bool running_as_root() {
    return ::geteuid() == 0;
}

struct ChildResult {
    bool exited_cleanly = false;
    std::string output;
};

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs body in a forked child inside new namespaces; its text comes back through a pipe.
// The child is killed when it has not finished after a few seconds.
ChildResult run_in_namespaces(int flags, const std::function<std::string()>& body) {
    ChildResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.output = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(flags) != 0)
            out = std::string("unshare: ") + std::strerror(errno);
        else
            out = body();
        write_all(fds[1], out);
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = r == 0;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited_cleanly = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (timed_out) result.output += " [child killed after time-out]";
    return result;
}

// Runs ip with a fixed argument vector, its output discarded; true on exit status 0.
bool run_ip(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "ip";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A link with a settable address and no traffic: a dummy, or an empty bridge on kernels
// built without dummy links.
std::string add_link(const std::string& name, const std::string& address) {
    if (!run_ip({"link", "add", name, "type", "dummy"}) &&
        !run_ip({"link", "add", name, "type", "bridge"}))
        return "ERROR: cannot create link " + name + "; ";
    if (!run_ip({"link", "set", name, "address", address}))
        return "ERROR: cannot set address of " + name + "; ";
    return "";
}

std::string describe_mac(const std::optional<Mac>& mac) {
    if (!mac) return "none";
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (*mac)[0], (*mac)[1],
                  (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
    return text;
}

// Name of the first link-layer entry of getifaddrs among names.
std::string first_listed_of(const std::vector<std::string>& names) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "getifaddrs failed";
    std::string found = "none";
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        if (std::find(names.begin(), names.end(), it->ifa_name) != names.end()) {
            found = it->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

#define SKIP_UNLESS_ROOT()                                                                     \
    do {                                                                                       \
        if (!running_as_root())                                                                \
            GTEST_SKIP() << "needs root to create network and host-name namespaces (unshare)"; \
    } while (0)

TEST(IdFromMacNamespace, OnlyLoopbackGivesNone) {
    SKIP_UNLESS_ROOT();
    const ChildResult r = run_in_namespaces(CLONE_NEWNET, [] {
        SwitchValue absent(std::nullopt);
        LogCapture logs;
        const std::string mac = describe_mac(qtx_common::platform::first_mac_address());
        const std::string id = show(id_from_mac());
        const std::string generated = show(generate_id());
        return "mac=" + mac + " id=" + id + " generated=" + generated + " logs=[" + logs.lines() +
               "]";
    });
    EXPECT_TRUE(r.exited_cleanly) << r.output;
    EXPECT_EQ(r.output, "mac=none id=none generated=none logs=[]");
}

TEST(IdFromMacNamespace, DummyLinkGivesItsId) {
    SKIP_UNLESS_ROOT();
    const ChildResult r = run_in_namespaces(CLONE_NEWNET, [] {
        std::string out = add_link("qtx0", "02:00:00:00:00:07");
        LogCapture logs;
        out += "mac=" + describe_mac(qtx_common::platform::first_mac_address());
        out += " id=" + show(id_from_mac());
        return out + " logs=[" + logs.lines() + "]";
    });
    EXPECT_TRUE(r.exited_cleanly) << r.output;
    EXPECT_EQ(r.output, "mac=02:00:00:00:00:07 id=7 logs=[INFO Generated id 7]");
}

TEST(IdFromMacNamespace, FirstLinkInListOrderWins) {
    SKIP_UNLESS_ROOT();
    const ChildResult r = run_in_namespaces(CLONE_NEWNET, [] {
        // The larger address first, so neither the smallest nor the last one would pass.
        std::string out = add_link("qtxa", "02:00:00:00:00:63");
        out += add_link("qtxb", "02:00:00:00:00:05");
        const std::string first = first_listed_of({"qtxa", "qtxb"});
        const std::string expected = first == "qtxa" ? "99" : first == "qtxb" ? "5" : "?";
        const std::string id = show(id_from_mac());
        return out + "first=" + first + " id=" + id + (id == expected ? " chosen" : " NOT chosen");
    });
    EXPECT_TRUE(r.exited_cleanly) << r.output;
    EXPECT_TRUE(r.output == "first=qtxa id=99 chosen" || r.output == "first=qtxb id=5 chosen")
        << r.output;
}

struct HostCase {
    const char* host;              // host name set in the child
    std::optional<std::string> v;  // switch value
    const char* expected;          // "id logs=[...]"
};

TEST(GenerateIdNamespace, HostNameAndSwitch) {
    SKIP_UNLESS_ROOT();
    const std::string mac_path = "7 logs=[INFO Generated id 7]";
    const HostCase cases[] = {
        {"My Mac Pro.local", "Y", "My-Mac-Pro.local logs=[]"},
        {"plain-host", "Y", "plain-host logs=[]"},
        {"My Mac Pro.local", "y", mac_path.c_str()},
        {"My Mac Pro.local", "Yes", mac_path.c_str()},
        {"My Mac Pro.local", "1", mac_path.c_str()},
        {"My Mac Pro.local", std::nullopt, mac_path.c_str()},
        {"", "Y",
         "7 logs=[WARN Failed to get hostname, \"Hostname is empty\", fallback to auto id; "
         "INFO Generated id 7]"},
        {"\xff\xfe-bad", "Y",
         "7 logs=[WARN Failed to get hostname, \"Hostname not valid UTF-8\", fallback to auto "
         "id; INFO Generated id 7]"},
    };
    const ChildResult r = run_in_namespaces(CLONE_NEWNET | CLONE_NEWUTS, [&] {
        std::string out = add_link("qtx0", "02:00:00:00:00:07");
        for (const auto& c : cases) {
            if (::sethostname(c.host, std::strlen(c.host)) != 0) {
                out += std::string("ERROR: sethostname: ") + std::strerror(errno) + "\n";
                continue;
            }
            SwitchValue set(c.v);
            LogCapture logs;
            const std::string id = show(generate_id());
            out += id + " logs=[" + logs.lines() + "]\n";
        }
        return out;
    });
    EXPECT_TRUE(r.exited_cleanly) << r.output;
    std::string expected;
    for (const auto& c : cases)
        expected += std::string(c.expected) + "\n";
    EXPECT_EQ(r.output, expected);
}

}  // namespace
