#include "halvoran/ipc/auth.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/clock.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/posix/fd.hpp"
#include "qtx_common/process_state.hpp"
#include "support/log_capture.hpp"

extern char** environ;

namespace {

namespace auth = libhalvoran::ipc::ipc_auth;
namespace fs = std::filesystem;
using qtx_common::log::Level;

constexpr std::string_view kTarget = "libhalvoran::ipc::ipc_auth";
constexpr uid_t kNobody = 65534;
constexpr std::string_view kUidWarning =
    "Rejected unauthorized connection on protected service-scoped IPC channel: ";
constexpr std::string_view kExeWarning =
    "Rejected unauthorized connection on protected service-scoped IPC channel due to "
    "executable mismatch: ";

// ---- captured log records --------------------------------------------------------------

using Logged = test_support::LoggedRecord;
using test_support::clear_log;
using test_support::logged;
using test_support::take_logged;

// The messages of this module's warnings; any other record of it fails the test.
std::vector<std::string> take_warnings() {
    std::vector<std::string> out;
    for (auto& r : take_logged()) {
        if (r.target != kTarget) continue;
        EXPECT_EQ(r.level, Level::Warn) << r.message;
        out.push_back(std::move(r.message));
    }
    return out;
}

// ---- the controllable clock of the limiter ---------------------------------------------

std::chrono::steady_clock::time_point g_fake_now;
std::chrono::steady_clock::time_point fake_now() {
    return g_fake_now;
}

// ---- temporary directories, sockets, peers ---------------------------------------------

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "auth_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        // Peers that drop root still reach the socket inside.
        ::chmod(pattern.c_str(), 0755);
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using Fd = qtx_common::posix::UniqueFd;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

// A listening Unix-domain socket that every local user may connect to.
class Listener {
public:
    explicit Listener(const fs::path& dir) : path_((dir / "ipc_service").string()) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return;
        const sockaddr_un addr = address_of(path_);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
        if (::chmod(path_.c_str(), 0666) != 0 || ::listen(fd.get(), 16) != 0) return;
        fd_ = std::move(fd);
    }
    bool ok() const { return fd_.get() >= 0; }
    const std::string& path() const { return path_; }
    Fd accept() const { return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    std::string path_;
    Fd fd_;
};

bool read_all(int fd, std::string& out) {
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// What a connecting child does once connected.
enum class After {
    Hold,  // keeps the connection until our end closes
    Exit,  // leaves at once; the caller reaps it
    Exec,  // becomes the given program, which sleeps
};

// Our end of a connection from a forked child, and that child.
class Peer {
public:
    Peer() = default;
    Peer(Fd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
    Peer(Peer&& other) noexcept : fd_(std::move(other.fd_)), pid_(std::exchange(other.pid_, -1)) {}
    Peer& operator=(Peer&&) = delete;
    ~Peer() {
        fd_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(pid_);
        }
    }
    int fd() const { return fd_.get(); }
    pid_t pid() const { return pid_; }
    // Waits until the child has gone; its pid then names no process.
    void wait_gone() {
        if (pid_ > 0) reap(pid_);
        gone_pid_ = std::exchange(pid_, -1);
    }
    pid_t gone_pid() const { return gone_pid_; }

private:
    Fd fd_;
    pid_t pid_ = -1;
    pid_t gone_pid_ = -1;
};

// Forks a child that takes uid (and gid) when given, connects to the listener and then does
// `after`. Nothing when the child could not get that far; `why` says what went wrong.
std::optional<Peer> connect_from_child(const Listener& listener, std::optional<uid_t> uid,
                                       After after, std::string& why,
                                       const std::string& program = {}) {
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return std::nullopt;
    }
    const sockaddr_un addr = address_of(listener.path());
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        why = "fork failed";
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(status_pipe[0]);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            write_all(status_pipe[1], "u");
            ::_exit(1);
        }
        // Left open across exec, so the program keeps the connection.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            write_all(status_pipe[1], "n");
            ::_exit(1);
        }
        write_all(status_pipe[1], "c");
        switch (after) {
            case After::Exit:
                ::_exit(0);
            case After::Hold: {
                ::close(status_pipe[1]);
                char byte;
                while (::read(fd, &byte, 1) > 0) {
                }
                ::_exit(0);
            }
            case After::Exec: {
                std::string name = fs::path(program).filename().string();
                std::string seconds = "1000";
                char* argv[] = {name.data(), seconds.data(), nullptr};
                ::execv(program.c_str(), argv);
                write_all(status_pipe[1], "e");
                ::_exit(1);
            }
        }
        ::_exit(1);
    }
    ::close(status_pipe[1]);
    std::string status;
    read_all(status_pipe[0], status);
    ::close(status_pipe[0]);
    if (status != "c") {
        reap(pid);
        why = status == "u"    ? "the child could not drop to the peer uid"
              : status == "n"  ? "the child could not connect"
              : status == "ce" ? "the child could not exec " + program
                               : "the child died";
        return std::nullopt;
    }
    Fd accepted = listener.accept();
    if (accepted.get() < 0) {
        why = "accept failed";
        return Peer(Fd(), pid);
    }
    return Peer(std::move(accepted), pid);
}

// A copy of an executable running as a process of its own; killed and reaped on destruction.
class Spawned {
public:
    explicit Spawned(const fs::path& program) {
        std::string name = program.filename().string();
        std::string seconds = "1000";
        char* argv[] = {name.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        // posix_spawn may return before /proc shows the new image; a loaded machine showed
        // the parent's for a moment.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::error_code ec;
        while (fs::read_symlink(exe, ec) == self && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Spawned() { stop(); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool ok() const { return pid_ > 0; }
    std::int32_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::optional<std::uint32_t> real_console_owner() {
    struct stat st {};
    if (::stat("/dev/console", &st) != 0) return std::nullopt;
    return st.st_uid;
}

std::string some(long long n) {
    return "Some(" + std::to_string(n) + ")";
}

std::string uid_warning(std::string_view postfix, const std::string& peer_uid,
                        const std::string& active_uid, std::uint64_t suppressed = 0) {
    std::string out = std::string(kUidWarning) + "postfix=" + std::string(postfix) +
                      ", peer_uid=" + peer_uid + ", active_uid=" + active_uid;
    if (suppressed > 0) out += " (suppressed " + std::to_string(suppressed) + " similar events)";
    return out;
}

std::string exe_warning(std::string_view postfix, const std::string& peer_pid,
                        const std::string& err) {
    return std::string(kExeWarning) + "postfix=" + std::string(postfix) + ", peer_pid=" + peer_pid +
           ", err=" + err;
}

std::string mismatch(std::string_view postfix, std::int32_t pid, const fs::path& peer,
                     const fs::path& own) {
    return "Peer executable path mismatch on ipc channel '" + std::string(postfix) +
           "': peer_pid=" + std::to_string(pid) + ", peer_exe='" + peer.string() +
           "', current_exe='" + own.string() + "'";
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_app_name_ = qtx_common::config::app_name();
        // Also the limiter and its clock.
        qtx_common::process_state::testing::reset_all();
        qtx_common::config::set_app_name("Halvoran");
        take_logged();
        qtx_common::log::install(&test_support::capture_sink, Level::Trace);
    }
    void TearDown() override {
        qtx_common::log::install(nullptr, Level::Off);
        take_logged();
        qtx_common::process_state::testing::reset_all();
        qtx_common::config::set_app_name(saved_app_name_);
    }

    std::string saved_app_name_;
};

#define SKIP_UNLESS_ROOT(why)                                        \
    do {                                                             \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << why; \
    } while (0)

// ---- uid rule, end to end on real sockets ----------------------------------------------

TEST_F(AuthTest, RootPeersRunningOurExecutableAreAdmittedSilently) {
    SKIP_UNLESS_ROOT("only root or the console user passes the uid rule");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Listener listener(dir.path());
    ASSERT_TRUE(listener.ok());

    // This process itself, and a forked child (same executable, other pid).
    Fd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(listener.path());
    ASSERT_EQ(::connect(own.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    Fd self_peer = listener.accept();
    std::string why;
    auto child = connect_from_child(listener, std::nullopt, After::Hold, why);
    ASSERT_TRUE(child && child->fd() >= 0) << why;

    for (std::string_view postfix : {"_service", "_uinput_0", "_uinput_"}) {
        SCOPED_TRACE(postfix);
        EXPECT_TRUE(auth::authorize_peer(self_peer.get(), postfix));
        EXPECT_TRUE(auth::authorize_peer(child->fd(), postfix));
    }
    EXPECT_TRUE(take_warnings().empty());
}

TEST_F(AuthTest, PeerOfAnotherUserIsRejectedWithTheUidWarning) {
    SKIP_UNLESS_ROOT("the peer is a child that drops to uid 65534");
    const auto console = real_console_owner();
    if (console == kNobody) GTEST_SKIP() << "uid 65534 owns /dev/console on this machine";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Listener listener(dir.path());
    ASSERT_TRUE(listener.ok());
    std::string why;
    auto peer = connect_from_child(listener, kNobody, After::Hold, why);
    ASSERT_TRUE(peer && peer->fd() >= 0) << why;

    EXPECT_FALSE(auth::authorize_peer(peer->fd(), "_service"));
    const std::string active = console ? some(*console) : "None";
    // The executable is never looked at: the uid warning is the only record.
    EXPECT_EQ(take_warnings(),
              std::vector<std::string>{uid_warning("_service", some(kNobody), active)});
}

TEST_F(AuthTest, DescriptorWithoutPeerCredentialsIsRejected) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    const auto console = real_console_owner();
    const std::string active = console ? some(*console) : "None";

    EXPECT_FALSE(auth::authorize_peer(read_end.get(), "_uinput_kb"));
    EXPECT_EQ(take_warnings(), std::vector<std::string>{uid_warning("_uinput_kb", "None", active)});
}

// Runs body in a child with a mount namespace of its own, where /dev/console is as the
// scenario says; the child's text comes back, or "SKIP: <why>".
std::string in_console_namespace(const fs::path& scratch, bool console_of_nobody,
                                 const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "SKIP: pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "SKIP: fork failed";
    if (pid == 0) {
        ::close(out[0]);
        std::string text;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            text = std::string("SKIP: no private mount namespace: ") + std::strerror(errno);
        } else if (console_of_nobody) {
            const std::string node = (scratch / "console").string();
            Fd made(::open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            if (made.get() < 0 || ::fchown(made.get(), kNobody, kNobody) != 0 ||
                ::mount(node.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0)
                text = std::string("SKIP: cannot replace /dev/console: ") + std::strerror(errno);
        } else if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
            text = std::string("SKIP: cannot hide /dev/console: ") + std::strerror(errno);
        }
        if (text.empty()) text = body();
        write_all(out[1], text);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    read_all(out[0], text);
    ::close(out[0]);
    reap(pid);
    return text;
}

// In a child: the verdicts on a root peer and a peer of uid 65534, then the warnings.
std::string verdicts_on_root_and_nobody(const fs::path& dir) {
    Listener listener(dir);
    if (!listener.ok()) return "listener failed";
    std::string why;
    auto root_peer = connect_from_child(listener, std::nullopt, After::Hold, why);
    auto nobody_peer = connect_from_child(listener, kNobody, After::Hold, why);
    if (!root_peer || root_peer->fd() < 0 || !nobody_peer || nobody_peer->fd() < 0) return why;
    std::string text = "root=" + std::to_string(auth::authorize_peer(root_peer->fd(), "_service"));
    text += " nobody=" + std::to_string(auth::authorize_peer(nobody_peer->fd(), "_service"));
    for (const auto& w : take_warnings())
        text += "\n" + w;
    return text;
}

TEST_F(AuthTest, ConsoleOwnerDecidesWhoBesidesRootPasses) {
    SKIP_UNLESS_ROOT("it takes a mount namespace and a child that drops to uid 65534");
    struct Case {
        const char* name;
        bool console_of_nobody;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The console user's peer passes, then runs our executable like root's.
        {"console user 65534", true, "root=1 nobody=1"},
        // No console at all: root only.
        {"no console", false, "root=1 nobody=0\n" + uid_warning("_service", some(kNobody), "None")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        std::string text = in_console_namespace(dir.path(), c.console_of_nobody, [&] {
            return verdicts_on_root_and_nobody(dir.path());
        });
        if (text.starts_with("SKIP: ")) GTEST_SKIP() << text.substr(6);
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(AuthTest, UidWarningIsWrittenAtMostOnceEveryFiveSeconds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd no_socket(fds[0]);
    Fd write_end(fds[1]);
    const auto console = real_console_owner();
    const std::string active = console ? some(*console) : "None";
    const auto start = std::chrono::steady_clock::now();
    g_fake_now = start;
    qtx_common::clock::testing::set_monotonic(&fake_now);

    struct Step {
        int at_ms;
        std::string_view postfix;
        std::optional<std::uint64_t> written;  // the suppressed count shown, when written
    };
    const std::vector<Step> steps = {
        {0, "_service", 0},
        {200, "_service", std::nullopt},
        {900, "_uinput_a", std::nullopt},
        {6000, "_service", 2},  // the limiter is shared by every postfix
        {7000, "_uinput_a", std::nullopt},
        {10999, "_service", std::nullopt},  // 4.999 s: the whole seconds are 4
        {11000, "_uinput_b", 2},            // exactly 5 s
        {20000, "_service", 0},             // a quiet period: no suffix
        {19000, "_service", std::nullopt},  // a clock that went back counts as no time
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        g_fake_now = start + std::chrono::milliseconds(s.at_ms);
        EXPECT_FALSE(auth::authorize_peer(no_socket.get(), s.postfix));
        std::vector<std::string> expected;
        if (s.written) expected.push_back(uid_warning(s.postfix, "None", active, *s.written));
        EXPECT_EQ(take_warnings(), expected);
    }
}

TEST_F(AuthTest, PeerThatExitedIsRejectedEveryTimeNamingItsPid) {
    SKIP_UNLESS_ROOT("the peer must pass the uid rule");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Listener listener(dir.path());
    ASSERT_TRUE(listener.ok());
    std::string why;
    auto peer = connect_from_child(listener, std::nullopt, After::Exit, why);
    ASSERT_TRUE(peer && peer->fd() >= 0) << why;
    peer->wait_gone();
    const pid_t pid = peer->gone_pid();
    g_fake_now = std::chrono::steady_clock::now();
    qtx_common::clock::testing::set_monotonic(&fake_now);

    const std::string expected = exe_warning(
        "_service", some(pid), "Failed to query peer process path from pid " + std::to_string(pid));
    // Not limited: one warning per rejection, even at the same instant.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(auth::authorize_peer(peer->fd(), "_service"));
    EXPECT_EQ(take_warnings(), std::vector<std::string>(3, expected));
}

TEST_F(AuthTest, PeerRunningAnotherProgramGetsTheMismatchWarning) {
    SKIP_UNLESS_ROOT("the peer must pass the uid rule");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path program = dir.path() / "other";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms(0755));
    Listener listener(dir.path());
    ASSERT_TRUE(listener.ok());
    std::string why;
    auto peer = connect_from_child(listener, std::nullopt, After::Exec, why, program.string());
    ASSERT_TRUE(peer && peer->fd() >= 0) << why;

    EXPECT_FALSE(auth::authorize_peer(peer->fd(), "_uinput_x"));
    const fs::path own = fs::canonical("/proc/self/exe");
    EXPECT_EQ(take_warnings(), std::vector<std::string>{
                                   exe_warning("_uinput_x", some(peer->pid()),
                                               mismatch("_uinput_x", peer->pid(), program, own))});
}

// ---- executable rule, against a chosen "own" executable --------------------------------

// A directory "a" with copies of a real program under product and other names, a directory
// "b" with another copy and a hard link, and symbolic links.
class AuthExecutableRuleTest : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        root_ = dir_.path();
        fs::create_directory(root_ / "a");
        fs::create_directory(root_ / "b");
        for (const char* name : {"Halvoran", "HALVORAN", "hAlVoRaN", "service", "SERVICE", "other",
                                 "Halvoran.bin", "halvoran_"}) {
            copy_program(root_ / "a" / name);
        }
        copy_program(root_ / "b" / "Halvoran");
        fs::create_hard_link(root_ / "a" / "other", root_ / "b" / "linked");
        fs::create_symlink(root_ / "a" / "Halvoran", root_ / "a" / "to-halvoran");
        fs::create_symlink("other", root_ / "a" / "Service-link");
        fs::create_symlink(root_ / "a", root_ / "c");
    }

    static void copy_program(const fs::path& to) {
        fs::copy_file("/bin/sleep", to);
        fs::permissions(to, fs::perms(0755));
    }

    fs::path at(std::string_view relative) const { return root_ / relative; }

    TempDir dir_;
    fs::path root_;
};

TEST_F(AuthExecutableRuleTest, WhichPeerExecutablesPass) {
    struct Case {
        const char* peer;     // the program the peer is started from
        const char* own;      // the "own" executable handed to the check
        const char* postfix;  //
        // Empty when admitted; else the two canonical paths of the mismatch.
        const char* shown_peer;
        const char* shown_own;
    };
    const std::vector<Case> cases = {
        {"a/Halvoran", "a/Halvoran", "_service", nullptr, nullptr},
        {"a/Halvoran", "a/Halvoran", "_uinput_x", nullptr, nullptr},
        // Same directory, product names in any ASCII case, on "_service" only.
        {"a/HALVORAN", "a/Halvoran", "_service", nullptr, nullptr},
        {"a/hAlVoRaN", "a/Halvoran", "_service", nullptr, nullptr},
        {"a/service", "a/Halvoran", "_service", nullptr, nullptr},
        {"a/Halvoran", "a/SERVICE", "_service", nullptr, nullptr},
        {"a/HALVORAN", "a/Halvoran", "_uinput_x", "a/HALVORAN", "a/Halvoran"},
        {"a/HALVORAN", "a/Halvoran", "_uinput_", "a/HALVORAN", "a/Halvoran"},
        {"a/HALVORAN", "a/Halvoran", "_Service", "a/HALVORAN", "a/Halvoran"},
        // Both names must be product names, and whole.
        {"a/other", "a/Halvoran", "_service", "a/other", "a/Halvoran"},
        {"a/Halvoran", "a/other", "_service", "a/Halvoran", "a/other"},
        {"a/Halvoran.bin", "a/Halvoran", "_service", "a/Halvoran.bin", "a/Halvoran"},
        {"a/halvoran_", "a/service", "_service", "a/halvoran_", "a/service"},
        // Another directory with the same name is another program.
        {"b/Halvoran", "a/Halvoran", "_service", "b/Halvoran", "a/Halvoran"},
        // A hard link elsewhere is the same file, on every postfix.
        {"b/linked", "a/other", "_service", nullptr, nullptr},
        {"b/linked", "a/other", "_uinput_x", nullptr, nullptr},
        {"b/linked", "a/other", "_uinput_", nullptr, nullptr},
        // Symbolic links are resolved first, on either side; names come from the targets.
        {"a/to-halvoran", "a/Halvoran", "_uinput_x", nullptr, nullptr},
        {"a/Halvoran", "a/to-halvoran", "_uinput_x", nullptr, nullptr},
        {"a/HALVORAN", "c/Halvoran", "_service", nullptr, nullptr},
        {"a/Halvoran", "a/Service-link", "_service", "a/Halvoran", "a/other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.own + " on " + c.postfix);
        Spawned peer(at(c.peer));
        ASSERT_TRUE(peer.ok());
        auto status = auth::check_peer_executable(peer.pid(), c.postfix, at(c.own).string());
        if (!c.shown_peer) {
            EXPECT_TRUE(status.ok()) << status.error().message;
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().message,
                      mismatch(c.postfix, peer.pid(), at(c.shown_peer), at(c.shown_own)));
        }
    }
}

TEST_F(AuthExecutableRuleTest, ApplicationNameIsReadAtTheCheckAndOnlyAsciiCaseIsIgnored) {
    for (const char* name : {"Ärger", "ÄRGER", "äRGER"})
        copy_program(at("a") / name);
    struct Case {
        const char* app;
        const char* peer;
        const char* own;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"Ärger", "a/ÄRGER", "a/Ärger", true},
        {"Ärger", "a/äRGER", "a/Ärger", false},     // "ä" is not an ASCII letter
        {"Ärger", "a/HALVORAN", "a/Ärger", false},  // the default name no longer counts
        {"Ärger", "a/SERVICE", "a/Ärger", true},    // "service" always does
        {"Ärger", "a/SERVICE", "a/Halvoran", false},
        {"Halvoran", "a/HALVORAN", "a/Halvoran", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.app) + ": " + c.peer + " / " + c.own);
        qtx_common::config::set_app_name(c.app);
        Spawned peer(at(c.peer));
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(auth::check_peer_executable(peer.pid(), "_service", at(c.own).string()).ok(),
                  c.admitted);
    }
}

TEST_F(AuthExecutableRuleTest, FailuresInTheirOrder) {
    Spawned gone(at("a/Halvoran"));
    ASSERT_TRUE(gone.ok());
    const std::int32_t gone_pid = gone.pid();
    gone.stop();

    copy_program(at("a/doomed"));
    Spawned orphaned(at("a/doomed"));
    ASSERT_TRUE(orphaned.ok());
    fs::remove(at("a/doomed"));

    Spawned running(at("a/Halvoran"));
    ASSERT_TRUE(running.ok());

    const std::string own = at("a/Halvoran").string();
    const std::string missing = at("a/missing").string();
    struct Case {
        const char* name;
        std::optional<std::int32_t> pid;
        std::string own;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no pid", std::nullopt, own, "Failed to resolve peer pid on ipc channel '_service'"},
        {"pid 0", 0, own, "Failed to resolve peer pid on ipc channel '_service'"},
        {"negative pid", -5, own, "Failed to resolve peer pid on ipc channel '_service'"},
        // The peer's side is checked before the own executable is looked at.
        {"no pid, own missing", std::nullopt, missing,
         "Failed to resolve peer pid on ipc channel '_service'"},
        {"exited peer", gone_pid, missing,
         "Failed to query peer process path from pid " + std::to_string(gone_pid)},
        // Named by the path it was started from, without the kernel's " (deleted)".
        {"deleted peer executable", orphaned.pid(), missing,
         "Failed to canonicalize peer executable path '" + at("a/doomed").string() +
             "': No such file or directory"},
        {"own missing", running.pid(), missing,
         "Failed to canonicalize current executable path '" + missing +
             "': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = auth::check_peer_executable(c.pid, "_service", c.own);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message, c.expected);
    }
    // The rule itself logs nothing; authorize_peer writes the warning.
    EXPECT_TRUE(take_warnings().empty());
}

}  // namespace
