#include "halvoran/ipc/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"
#include "ipc/fs.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = libhalvoran::ipc;
using qtx_common::log::Level;

constexpr std::string_view kIpcTarget = "libhalvoran::ipc";
constexpr std::string_view kFsTarget = "libhalvoran::ipc::ipc_fs";
constexpr uid_t kNobody = 65534;
// Never a pid: pid_max is at most 2^22.
constexpr std::string_view kImpossiblePid = "4194304";

// ---- captured log records --------------------------------------------------------------

using Logged = test_support::LoggedRecord;
using test_support::clear_log;
using test_support::logged;
using test_support::take_logged;

bool has_line(Level level, std::string_view target, const std::string& message) {
    auto lines = logged();
    return std::any_of(lines.begin(), lines.end(), [&](const Logged& l) {
        return l.level == level && l.target == target && l.message == message;
    });
}

std::string dump_log() {
    std::string out;
    for (const auto& l : logged())
        out += std::string(qtx_common::log::level_name(l.level)) + " [" + l.target + "] " +
               l.message + "\n";
    return out;
}

// ---- file-system helpers ---------------------------------------------------------------

struct UmaskGuard {
    explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old); }
    mode_t old;
};

std::optional<struct stat> lstat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

mode_t mode_of(const std::string& path) {
    auto st = lstat_of(path);
    return st ? st->st_mode & 07777 : 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, std::string_view text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(path.c_str(), mode);
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

// A socket file whose server has gone: bound, then closed without unlinking.
bool make_stale_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(path);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// A listening socket accepts connections into its backlog even when nobody accepts.
bool can_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(path);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Holds on to one inode, so that its removal can be told from a rewrite in place.
class InodeHandle {
public:
    explicit InodeHandle(const std::string& path)
        : fd_(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
    ~InodeHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    InodeHandle(const InodeHandle&) = delete;
    InodeHandle& operator=(const InodeHandle&) = delete;
    bool valid() const { return fd_ >= 0; }
    bool unlinked() const {
        struct stat st {};
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
    }

private:
    int fd_;
};

std::string random_app_name() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string name = "t";
    for (int i = 0; i < 8; ++i)
        name += "0123456789abcdef"[digit(rd)];
    return name;
}

// Takes one capability out of this thread's effective set for its lifetime.
class EffectiveCapabilityDrop {
public:
    explicit EffectiveCapabilityDrop(int capability) {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[capability / 32].effective &= ~(1U << (capability % 32));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~EffectiveCapabilityDrop() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    EffectiveCapabilityDrop(const EffectiveCapabilityDrop&) = delete;
    EffectiveCapabilityDrop& operator=(const EffectiveCapabilityDrop&) = delete;
    bool dropped() const { return dropped_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// ---- coroutine helpers -----------------------------------------------------------------

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out,
                                   asio::io_context& io) {
    out.emplace(co_await std::move(task));
    io.stop();
}

// Runs task to its end; servers spawned on io earlier run alongside and stay suspended after.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    io.restart();
    asio::co_spawn(io, store_result(std::move(task), out, io), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

enum class Reply { WithContent, WithoutContent, Close };

// Answers each SyncConfig request as told, one connection at a time, counting connections.
asio::awaitable<void> serve(ipc::Listener& listener, Reply reply, int& accepted) {
    constexpr auto await = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(await);
        if (ec) co_return;
        ++accepted;
        ipc::IpcConnection connection(std::move(socket));
        auto request = co_await connection.next();
        if (reply == Reply::Close || !request || !request.value() ||
            !request.value()->get<ipc::data::SyncConfig>())
            continue;
        ipc::Data answer = reply == Reply::WithContent
                               ? ipc::Data{ipc::data::SyncConfig{ipc::SyncConfigPair{}}}
                               : ipc::sync_config_query();
        (void)co_await connection.send(answer);
    }
}

// ---- fixture ---------------------------------------------------------------------------

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_app_ = qtx_common::config::app_name();
        app_ = random_app_name();
        qtx_common::config::set_app_name(app_);
        service_dir_ = "/tmp/" + app_ + "-service";
        user_dir_ = "/tmp/" + app_ + "-" + std::to_string(::geteuid());
        scratch_ = "/tmp/" + app_ + "-x";
        socket_ = service_dir_ + "/ipc_service";
        pid_file_ = socket_ + ".pid";
        clear_log();
        qtx_common::log::install(&test_support::capture_sink, Level::Trace);
    }

    void TearDown() override {
        qtx_common::log::install(nullptr, Level::Off);
        clear_log();
        qtx_common::config::set_app_name(saved_app_);
        remove_dirs();
    }

    void remove_dirs() {
        std::error_code ec;
        for (const auto& dir : {service_dir_, user_dir_, scratch_})
            fs::remove_all(dir, ec);
    }

    // The socket directory of "_service" as a correct one from an earlier run.
    void make_service_dir() {
        ASSERT_EQ(::mkdir(service_dir_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(service_dir_.c_str(), 0711), 0);
    }

    void make_scratch() { ASSERT_EQ(::mkdir(scratch_.c_str(), 0755), 0); }

    qtx_common::Result<ipc::Listener> listen(const std::string& postfix) {
        return run(io_, ipc::new_listener(postfix));
    }

    // Lets a server coroutine see its closed listener and end.
    void stop(ipc::Listener& listener) {
        boost::system::error_code ignored;
        listener.close(ignored);
        io_.restart();
        io_.run();
    }

    std::string pid_target() const { return scratch_ + "/pid"; }

    // The server starts although its pid file, planted beforehand, cannot be written.
    void expect_pid_write_warns(const std::function<void()>& plant, const std::string& err) {
        remove_dirs();
        clear_log();
        make_scratch();
        write_text(pid_target(), "keep");
        make_service_dir();
        plant();

        auto listener = listen("_service");
        ASSERT_TRUE(listener.ok()) << listener.error().message;
        EXPECT_TRUE(can_connect(socket_));
        EXPECT_TRUE(has_line(Level::Warn, kFsTarget,
                             "Failed to write pid file for postfix '_service', path='" + pid_file_ +
                                 "', err=" + err))
            << dump_log();
        EXPECT_TRUE(has_line(Level::Info, kIpcTarget,
                             "Started protected ipc service server: postfix=_service"));
        EXPECT_EQ(read_text(pid_target()), "keep");
    }

    void expect_pid_file(const std::string& path) {
        auto st = lstat_of(path);
        ASSERT_TRUE(st) << path;
        EXPECT_TRUE(S_ISREG(st->st_mode));
        EXPECT_EQ(st->st_mode & 07777, 0600u);
        EXPECT_EQ(st->st_uid, ::geteuid());
        EXPECT_EQ(read_text(path), std::to_string(::getpid()));
    }

    asio::io_context io_;
    std::string saved_app_, app_, service_dir_, user_dir_, scratch_, socket_, pid_file_;
};

// ---- the socket directory --------------------------------------------------------------

TEST_F(ListenerTest, CreatesMissingDirectoryWithExactModeWhateverTheUmask) {
    struct Case {
        std::string postfix;
        mode_t umask;
    };
    const std::vector<Case> cases = {
        {"_service", 077}, {"_service", 000}, {"_uinput_k", 022}, {"_x", 077}, {"_x", 000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.postfix + " umask " + std::to_string(c.umask));
        remove_dirs();
        clear_log();
        const bool protect = c.postfix != "_x";
        const std::string dir = protect ? service_dir_ : user_dir_;
        const std::string path = dir + "/ipc" + c.postfix;

        std::optional<qtx_common::Result<ipc::Listener>> listener;
        {
            UmaskGuard mask(c.umask);
            listener.emplace(listen(c.postfix));
        }
        ASSERT_TRUE(listener->ok()) << listener->error().message;

        auto dir_st = lstat_of(dir);
        ASSERT_TRUE(dir_st);
        EXPECT_TRUE(S_ISDIR(dir_st->st_mode));
        EXPECT_EQ(dir_st->st_mode & 07777, protect ? 0711u : 0700u);
        auto socket_st = lstat_of(path);
        ASSERT_TRUE(socket_st);
        EXPECT_TRUE(S_ISSOCK(socket_st->st_mode));
        EXPECT_EQ(socket_st->st_mode & 07777, protect ? 0666u : 0600u);
        EXPECT_TRUE(can_connect(path));
        expect_pid_file(path + ".pid");

        const std::string start = c.postfix == "_service"
                                      ? "Started protected ipc service server: postfix=_service"
                                      : "Started ipc" + c.postfix + " server at path: " + path;
        EXPECT_TRUE(has_line(Level::Info, kIpcTarget, start)) << dump_log();
    }
}

TEST_F(ListenerTest, AcceptedSocketsAreCloseOnExec) {
    asio::io_context io(1);
    std::optional<qtx_common::Result<ipc::Listener>> listener;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { listener.emplace(co_await ipc::new_listener("_x")); },
        asio::detached);
    io.run();
    ASSERT_TRUE(listener && listener->ok()) << listener->error().message;
    ASSERT_TRUE(can_connect(user_dir_ + "/ipc_x"));  // waits in the backlog until accepted
    io.restart();
    int flags = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto accepted = co_await ipc::accept_connection(listener->value());
            if (accepted) flags = ::fcntl(accepted.value().native_handle(), F_GETFD);
        },
        asio::detached);
    io.run();
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(ListenerTest, RefusesSymbolicLinkInPlaceOfDirectory) {
    make_scratch();
    ASSERT_EQ(::symlink(scratch_.c_str(), service_dir_.c_str()), 0);

    auto listener = listen("_service");
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message,
              "failed to open ipc parent dir (no-follow): "
              "postfix=_service, parent=" +
                  service_dir_ + ", err=Not a directory");
    EXPECT_EQ(listener.error().code, std::errc::not_a_directory);

    auto link = lstat_of(service_dir_);
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    EXPECT_EQ(fs::read_symlink(service_dir_), scratch_);
    EXPECT_EQ(mode_of(scratch_), 0755u);
    EXPECT_TRUE(fs::is_empty(scratch_));
    // The caller logs the failure.
    EXPECT_TRUE(logged().empty()) << dump_log();
}

TEST_F(ListenerTest, RootTakesOverForeignServiceDirectoryAndScrubsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    ASSERT_EQ(::mkdir(service_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(service_dir_.c_str(), 0755), 0);
    ASSERT_TRUE(make_stale_socket(socket_));
    write_text(pid_file_, "junk", 0644);
    ASSERT_EQ(::chown(service_dir_.c_str(), kNobody, kNobody), 0);
    InodeHandle old_socket(socket_), old_pid(pid_file_);
    ASSERT_TRUE(old_socket.valid() && old_pid.valid());

    auto listener = listen("_service");
    ASSERT_TRUE(listener.ok()) << listener.error().message;

    auto st = lstat_of(service_dir_);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_gid, kNobody);  // the group is left alone
    EXPECT_EQ(st->st_mode & 07777, 0711u);
    EXPECT_TRUE(old_socket.unlinked());
    EXPECT_TRUE(old_pid.unlinked());
    EXPECT_TRUE(can_connect(socket_));
    expect_pid_file(pid_file_);
}

TEST_F(ListenerTest, ForeignOwnedUserDirectoryIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    ASSERT_EQ(::mkdir(user_dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_dir_.c_str(), kNobody, kNobody), 0);

    auto listener = listen("_x");
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message,
              "unsafe ipc parent owner, postfix=_x, expected uid 0, got " +
                  std::to_string(kNobody) + ": " + user_dir_);
    EXPECT_EQ(listener.error().code, std::errc::permission_denied);
    // Only a protected directory is taken over.
    EXPECT_EQ(lstat_of(user_dir_)->st_uid, kNobody);
    EXPECT_FALSE(fs::exists(user_dir_ + "/ipc_x"));
}

TEST_F(ListenerTest, RefusedChownIsWarnedInItsDiagnosticForm) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    ASSERT_EQ(::mkdir(service_dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chown(service_dir_.c_str(), kNobody, kNobody), 0);

    std::optional<qtx_common::Result<ipc::Listener>> listener;
    {
        // Root without the right to change owners: the chown is refused with EPERM.
        EffectiveCapabilityDrop no_chown(CAP_CHOWN);
        if (!no_chown.dropped()) GTEST_SKIP() << "cannot drop CAP_CHOWN";
        listener.emplace(listen("_service"));
    }
    ASSERT_FALSE(listener->ok());
    EXPECT_EQ(listener->error().message,
              "unsafe ipc parent owner, postfix=_service, expected uid 0, got " +
                  std::to_string(kNobody) + ": " + service_dir_);
    EXPECT_TRUE(has_line(Level::Warn, kFsTarget,
                         "Failed to chown ipc parent dir, parent=" + service_dir_ +
                             ", postfix=_service, expected_uid=0, rc=-1, err=Os { code: 1, "
                             "kind: PermissionDenied, message: \"Operation not permitted\" }"))
        << dump_log();
    EXPECT_EQ(lstat_of(service_dir_)->st_uid, kNobody);
}

TEST_F(ListenerTest, WrongModeIsFixedAndOnlyThenThePidFileRemoved) {
    struct Case {
        mode_t mode;
        bool pid_removed;
    };
    for (const auto& c : std::vector<Case>{{0755, true}, {0711, false}}) {
        SCOPED_TRACE(std::to_string(c.mode));
        remove_dirs();
        ASSERT_EQ(::mkdir(service_dir_.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(service_dir_.c_str(), c.mode), 0);
        ASSERT_TRUE(make_stale_socket(socket_));
        // Longer than the new content: a rewrite in place must truncate it.
        write_text(pid_file_, std::string(kImpossiblePid) + "\n", 0644);
        InodeHandle old_socket(socket_), old_pid(pid_file_);

        auto listener = listen("_service");
        ASSERT_TRUE(listener.ok()) << listener.error().message;
        EXPECT_EQ(mode_of(service_dir_), 0711u);
        EXPECT_TRUE(old_socket.unlinked());
        EXPECT_EQ(old_pid.unlinked(), c.pid_removed);
        EXPECT_TRUE(can_connect(socket_));
        expect_pid_file(pid_file_);
    }
}

// ---- the single-instance probe ---------------------------------------------------------

TEST_F(ListenerTest, LiveServerKeepsServingAndTheNewBindFails) {
    for (const std::string postfix : {"_service", "_x"}) {
        SCOPED_TRACE(postfix);
        remove_dirs();
        clear_log();
        const std::string path =
            (postfix == "_service" ? service_dir_ : user_dir_) + "/ipc" + postfix;
        auto first = listen(postfix);
        ASSERT_TRUE(first.ok()) << first.error().message;
        int accepted = 0;
        // A non-"_service" server only has to take the connection, which its backlog does.
        if (postfix == "_service")
            asio::co_spawn(io_, serve(first.value(), Reply::WithContent, accepted), asio::detached);
        InodeHandle old_socket(path);
        clear_log();

        auto second = listen(postfix);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, std::errc::address_in_use);
        EXPECT_EQ(second.error().message,
                  std::error_code(EADDRINUSE, std::generic_category()).message());
        EXPECT_TRUE(has_line(Level::Error, kIpcTarget,
                             "Failed to start ipc" + postfix + " server at path " + path + ": " +
                                 second.error().message))
            << dump_log();
        EXPECT_FALSE(old_socket.unlinked());
        EXPECT_EQ(lstat_of(path + ".pid") ? read_text(path + ".pid") : "",
                  std::to_string(::getpid()));

        EXPECT_TRUE(run(io_, ipc::probe_existing_server(postfix)));
        // One probe during the failed start (the pid file named this process), one just now.
        if (postfix == "_service") {
            EXPECT_EQ(accepted, 2);
        }
        stop(first.value());
    }
}

TEST_F(ListenerTest, ProbeWithoutServerAnswersFalse) {
    for (const std::string postfix : {"_service", "_x"}) {
        SCOPED_TRACE(postfix);
        EXPECT_FALSE(run(io_, ipc::probe_existing_server(postfix)));
    }
}

// A server that does not confirm with content is taken over; the pid file decides whether
// it is probed once or twice.
TEST_F(ListenerTest, ListenerProbesTwiceOnlyWhenThePidFileNamesASameNamedProcess) {
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::function<void(const std::string& pid_path)> plant;
        Reply reply;
        int probes;
    };
    auto content = [](std::string text) {
        return [text](const std::string& p) { write_text(p, text); };
    };
    const std::vector<Case> cases = {
        {"own pid", content(own), Reply::WithoutContent, 2},
        {"own pid, closing server", content(own), Reply::Close, 2},
        {"plus sign and white space", content(" +" + own + "\n\t"), Reply::WithoutContent, 2},
        {"only the first 64 bytes count", content(std::string(64 - own.size(), '0') + own + "7"),
         Reply::WithoutContent, 2},
        {"absent", [](const std::string&) {}, Reply::WithoutContent, 1},
        {"empty", content(""), Reply::WithoutContent, 1},
        {"zero", content("0"), Reply::WithoutContent, 1},
        {"zero with a plus sign", content("+0"), Reply::WithoutContent, 1},
        {"zero in white space", content(" 0\n"), Reply::WithoutContent, 1},
        {"no such process", content(std::string(kImpossiblePid)), Reply::WithoutContent, 1},
        {"process of another name", content(std::to_string(::getppid())), Reply::WithoutContent, 1},
        {"longer than 64 bytes", content(own + std::string(70, 'x')), Reply::WithoutContent, 1},
        {"not a number", content("abc"), Reply::WithoutContent, 1},
        {"negative", content("-" + own), Reply::WithoutContent, 1},
        {"invalid UTF-8", content(own + "\xff"), Reply::WithoutContent, 1},
        {"too large", content("4294967296"), Reply::WithoutContent, 1},
        {"symbolic link",
         [&](const std::string& p) {
             write_text(scratch_ + "/pid", own);
             ASSERT_EQ(::symlink((scratch_ + "/pid").c_str(), p.c_str()), 0);
         },
         Reply::WithoutContent, 1},
        // Opened without O_NONBLOCK this would hang the start.
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         Reply::WithoutContent, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_dirs();
        make_scratch();
        auto first = listen("_service");
        ASSERT_TRUE(first.ok()) << first.error().message;
        int accepted = 0;
        asio::co_spawn(io_, serve(first.value(), c.reply, accepted), asio::detached);
        ASSERT_EQ(::unlink(pid_file_.c_str()), 0);
        c.plant(pid_file_);
        InodeHandle old_socket(socket_);

        auto second = listen("_service");
        ASSERT_TRUE(second.ok()) << second.error().message;
        EXPECT_EQ(accepted, c.probes);
        EXPECT_TRUE(old_socket.unlinked());
        EXPECT_TRUE(can_connect(socket_));
        stop(first.value());
    }
}

// ---- what stands where the socket goes -------------------------------------------------

TEST_F(ListenerTest, EntryNamedLikeTheSocketIsRemovedWithoutFollowingIt) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        bool starts;
        std::function<void()> check;
    };
    const std::string target_file = scratch_ + "/file";
    const std::string target_dir = scratch_ + "/dir";
    const std::vector<Case> cases = {
        {"stale socket", [&] { ASSERT_TRUE(make_stale_socket(socket_)); }, true, [] {}},
        {"regular file", [&] { write_text(socket_, "x"); }, true, [] {}},
        {"link to a file", [&] { ASSERT_EQ(::symlink(target_file.c_str(), socket_.c_str()), 0); },
         true, [&] { EXPECT_EQ(read_text(target_file), "keep"); }},
        {"link to a directory",
         [&] { ASSERT_EQ(::symlink(target_dir.c_str(), socket_.c_str()), 0); }, true,
         [&] { EXPECT_EQ(read_text(target_dir + "/inner"), "keep"); }},
        {"empty directory", [&] { ASSERT_EQ(::mkdir(socket_.c_str(), 0700), 0); }, true, [] {}},
        {"directory with content",
         [&] {
             ASSERT_EQ(::mkdir(socket_.c_str(), 0700), 0);
             write_text(socket_ + "/inner", "keep");
         },
         false,
         [&] {
             EXPECT_EQ(read_text(socket_ + "/inner"), "keep");
             EXPECT_TRUE(has_line(
                 Level::Debug, kFsTarget,
                 "Failed to remove stale ipc socket via secure parent fd: postfix=_service, "
                 "err=failed to remove preexisting ipc parent dir entry by fd: parent=" +
                     service_dir_ + ", entry=ipc_service, err=Directory not empty"))
                 << dump_log();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_dirs();
        clear_log();
        make_scratch();
        write_text(target_file, "keep");
        ASSERT_EQ(::mkdir(target_dir.c_str(), 0755), 0);
        write_text(target_dir + "/inner", "keep");
        make_service_dir();
        c.plant();
        InodeHandle old_entry(socket_);
        ASSERT_TRUE(old_entry.valid());

        auto listener = listen("_service");
        ASSERT_EQ(listener.ok(), c.starts) << (listener.ok() ? "" : listener.error().message);
        if (c.starts) {
            EXPECT_TRUE(old_entry.unlinked());
            EXPECT_TRUE(can_connect(socket_));
            expect_pid_file(pid_file_);
        } else {
            EXPECT_EQ(listener.error().code, std::errc::address_in_use);
            EXPECT_FALSE(old_entry.unlinked());
        }
        c.check();
    }
}

// ---- the pid file ----------------------------------------------------------------------

TEST_F(ListenerTest, PidFileThatCannotBeWrittenOnlyWarns) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string err;
    };
    const std::string open_failed = "failed to open pid file with no-follow '" + pid_file_ + "': ";
    const std::vector<Case> cases = {
        {"symbolic link", [&] { ASSERT_EQ(::symlink(pid_target().c_str(), pid_file_.c_str()), 0); },
         open_failed + "Too many levels of symbolic links"},
        {"directory", [&] { ASSERT_EQ(::mkdir(pid_file_.c_str(), 0700), 0); },
         open_failed + "Is a directory"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(pid_file_.c_str(), 0600), 0); },
         open_failed + "No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_pid_write_warns(c.plant, c.err);
    }
}

TEST_F(ListenerTest, PidFileOfAnotherOwnerOnlyWarns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the pid file to another user";
    expect_pid_write_warns(
        [&] {
            write_text(pid_file_, "", 0600);
            ASSERT_EQ(::chown(pid_file_.c_str(), kNobody, kNobody), 0);
        },
        "pid file owner mismatch: expected uid 0, got " + std::to_string(kNobody) + " for '" +
            pid_file_ + "'");
    EXPECT_EQ(read_text(pid_file_), "");
}

// ---- removal of one entry --------------------------------------------------------------

TEST(ListenerRemoveEntry, RefusesBadNamesAndKeepsTheErrorKind) {
    std::string dir = (fs::temp_directory_path() / "listener_entry_XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(::mkdir((dir + "/full").c_str(), 0700), 0);
    write_text(dir + "/full/inner", "x");
    write_text(dir + "/file", "x");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Case {
        std::string entry;
        std::string message;  // empty: success
        std::errc code;
    };
    const std::vector<Case> cases = {
        {"a/b", "invalid ipc parent entry name (contains '/'): parent=" + dir + ", entry=a/b",
         std::errc::invalid_argument},
        {std::string("a\0b", 3),
         "invalid ipc parent entry name: parent=" + dir + ", entry=" + std::string("a\0b", 3) +
             ", err=name contains a NUL byte",
         std::errc::invalid_argument},
        {"missing", "", {}},
        {"file", "", {}},
        {"full",
         "failed to remove preexisting ipc parent dir entry by fd: parent=" + dir +
             ", entry=full, err=Directory not empty",
         std::errc::directory_not_empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto removed = libhalvoran::ipc::ipc_fs::remove_socket_dir_entry(fd, dir, c.entry);
        if (c.message.empty()) {
            EXPECT_TRUE(removed.ok()) << removed.error().message;
            EXPECT_FALSE(lstat_of(dir + "/" + c.entry));
        } else {
            ASSERT_FALSE(removed.ok());
            EXPECT_EQ(removed.error().message, c.message);
            EXPECT_EQ(removed.error().code, c.code);
        }
    }
    ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
