#include "halvoran/ipc/client.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvoran/ipc/user_main.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/records.hpp"
#include "support/ipc.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace ipc_test;
namespace cfg = qtx_common::config;
namespace data = libhalvoran::ipc::data;
namespace platform = qtx_common::platform;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;
using ipc::Socks5Server;
using ipc::SocksWsPayload;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kElapsed = "deadline has elapsed";

// A socket file with nothing listening on it any more.
void make_stale_socket(const std::string& path) {
    asio::io_context io;
    Acceptor acceptor(io, Endpoint(path));
}

// A raw listening socket with the given backlog; -1 on failure.
int raw_listener(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections queued on a listener that never accepts, until the queue is full.
struct FullBacklog {
    int listener = -1;
    std::vector<int> pending;
    bool full = false;

    explicit FullBacklog(const std::string& path) : listener(raw_listener(path, 0)) {
        if (listener < 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        for (int i = 0; i < 16 && !full; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                pending.push_back(fd);
                continue;
            }
            full = errno == EAGAIN;
            ::close(fd);
            if (!full) return;
        }
    }
    ~FullBacklog() {
        for (int fd : pending)
            ::close(fd);
        if (listener >= 0) ::close(listener);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
};

// ---- connect_endpoint ------------------------------------------------------------------

TEST(IpcConnectEndpoint, ZeroMsToAListeningServer) {
    ShortTempDir dir;
    asio::io_context io;
    Acceptor acceptor(io, Endpoint(dir / "s"));
    auto connected = run(io, ipc::connect_endpoint(dir / "s", 0));
    ASSERT_TRUE(connected.ok()) << connected.error().message;

    // It is a working connection to that server.
    ipc::Stream accepted(io);
    acceptor.accept(accepted);
    write_all(accepted, frame(R"({"t":"SocksWs","c":null})"));
    auto received = run(io, connected->next());
    ASSERT_TRUE(received.ok()) << received.error().message;
    ASSERT_TRUE(received.value().has_value());
    EXPECT_TRUE(received.value()->get<data::SocksWs>());
}

TEST(IpcConnectEndpoint, LongestPathThatFits) {
    ShortTempDir dir;
    const std::string base = dir.path() + "/";
    const std::string longest = base + std::string(107 - base.size(), 'p');
    const std::string too_long = longest + "q";
    asio::io_context io;
    Acceptor acceptor(io, Endpoint(longest));
    auto fits = run(io, ipc::connect_endpoint(longest, 0));
    EXPECT_TRUE(fits.ok()) << error_text(fits);
    auto refused = run(io, ipc::connect_endpoint(too_long, 1000));
    EXPECT_EQ(error_text(refused), "path must be shorter than SUN_LEN");
}

TEST(IpcConnectEndpoint, FailuresGiveTheSystemErrorNotTheTimeOut) {
    ShortTempDir dir;
    make_stale_socket(dir / "stale");
    { std::ofstream plain(dir / "plain"); }
    struct Case {
        std::string name;
        std::string path;
        std::string error;  // empty: any error but the time-out
    };
    const Case cases[] = {
        {"missing", dir / "missing", "No such file or directory"},
        {"missing directory", dir / "no/such", "No such file or directory"},
        {"nobody listening", dir / "stale", "Connection refused"},
        {"not a socket", dir / "plain", "Connection refused"},
        {"embedded NUL", dir.path() + std::string("/a\0b", 4), ""},
    };
    for (const auto& c : cases) {
        for (std::uint64_t ms : {std::uint64_t{0}, std::uint64_t{5000}}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(ms) + " ms");
            asio::io_context io;
            const std::string got = error_text(run(io, ipc::connect_endpoint(c.path, ms)));
            if (c.error.empty()) {
                EXPECT_NE(got, "<ok>");
                EXPECT_NE(got, kElapsed);
            } else {
                EXPECT_EQ(got, c.error);
            }
        }
    }
}

TEST(IpcConnectEndpoint, FullBacklogIsRetriedUntilTheDeadline) {
    ShortTempDir dir;
    FullBacklog backlog(dir / "s");
    ASSERT_GE(backlog.listener, 0);
    if (!backlog.full) GTEST_SKIP() << "this kernel never refused a connect on a full backlog";

    for (std::uint64_t ms : {0, 300}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        asio::io_context io;
        const auto start = std::chrono::steady_clock::now();
        auto result = run(io, ipc::connect_endpoint(dir / "s", ms));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(error_text(result), kElapsed);
        EXPECT_GE(took, std::chrono::milliseconds(ms));
        EXPECT_LT(took, std::chrono::milliseconds(ms) + std::chrono::seconds(10));
    }
}

TEST(IpcConnectEndpoint, FullBacklogConnectsOnceThereIsRoom) {
    ShortTempDir dir;
    FullBacklog backlog(dir / "s");
    ASSERT_GE(backlog.listener, 0);
    if (!backlog.full) GTEST_SKIP() << "this kernel never refused a connect on a full backlog";

    asio::io_context io;
    // After a while the server takes the queued connections, which makes room.
    asio::steady_timer later(io, std::chrono::milliseconds(100));
    std::vector<int> accepted;
    later.async_wait([&](boost::system::error_code) {
        for (std::size_t i = 0; i < backlog.pending.size(); ++i) {
            int fd = ::accept4(backlog.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) accepted.push_back(fd);
        }
    });
    auto result = run(io, ipc::connect_endpoint(dir / "s", 20000));
    EXPECT_TRUE(result.ok()) << error_text(result);
    EXPECT_FALSE(accepted.empty());
    for (int fd : accepted)
        ::close(fd);
}

// ---- connect -------------------------------------------------------------------------

// A unique application name, so that the socket directories are this test's own.
class AppNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        saved_app_ = cfg::app_name();
        app_ = "hvc" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        cfg::set_app_name(app_);
    }
    void TearDown() override {
        libhalvoran::ipc::REDIRECT_TO_USER_MAIN_IPC = false;
        for (const auto& dir : dirs_) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        cfg::set_app_name(saved_app_);
    }

    // Makes the directory with exactly this mode; removed after the test.
    void make_dir(const std::string& dir, mode_t mode) {
        ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir << ": " << std::strerror(errno);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        dirs_.push_back(dir);
    }

    std::string own_dir() const { return "/tmp/" + app_ + "-" + std::to_string(::geteuid()); }

    std::string app_;

private:
    std::string saved_app_;
    std::vector<std::string> dirs_;
};

using IpcConnect = AppNameTest;

TEST_F(IpcConnect, GoesToTheSocketOfThePostfix) {
    make_dir(own_dir(), 0700);
    make_dir("/tmp/" + app_ + "-service", 0711);
    struct Case {
        std::string postfix;
        std::string path;
    };
    const Case cases[] = {
        {"", own_dir() + "/ipc"},
        {"_cm", own_dir() + "/ipc_cm"},
        {"_service", "/tmp/" + app_ + "-service/ipc_service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("postfix '" + c.postfix + "'");
        asio::io_context io;
        EXPECT_EQ(error_text(run(io, ipc::connect(0, c.postfix))), "No such file or directory");
        Acceptor acceptor(io, Endpoint(c.path));
        auto result = run(io, ipc::connect(0, c.postfix));
        EXPECT_TRUE(result.ok()) << error_text(result);
    }
}

TEST_F(IpcConnect, RedirectLeavesOtherPostfixesAlone) {
    make_dir(own_dir(), 0700);
    asio::io_context io;
    Acceptor acceptor(io, Endpoint(own_dir() + "/ipc_cm"));
    libhalvoran::ipc::REDIRECT_TO_USER_MAIN_IPC = true;
    auto result = run(io, ipc::connect(0, "_cm"));
    EXPECT_TRUE(result.ok()) << error_text(result);
}

// ---- the user main IPC ---------------------------------------------------------------

class UserMainUid : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "bin");
        {
            std::ofstream(dir_ / "bin/app") << "app";
            std::ofstream(dir_ / "bin/other") << "other";
        }
        fs::create_symlink("bin/app", dir_ / "link");
        fs::create_symlink(dir_ / "bin", dir_ / "bindir");
        own_ = fs::canonical(dir_ / "bin/app").string();
    }

    platform::ProcessInfo server(std::int32_t pid, std::optional<std::uint32_t> uid,
                                 std::string exe = "bin/app") const {
        std::string path = exe.empty() ? "" : dir_ / exe;
        return {pid, "app", {path, "--server"}, path, uid};
    }

    ShortTempDir dir_;
    std::string own_;
};

TEST_F(UserMainUid, Choice) {
    constexpr std::int32_t kSelf = 4242;
    using Procs = std::vector<platform::ProcessInfo>;
    auto with_args = [&](std::int32_t pid, std::vector<std::string> args, std::uint32_t uid) {
        platform::ProcessInfo p = server(pid, uid);
        p.command_line = std::move(args);
        return p;
    };
    const std::string app = dir_ / "bin/app";
    const std::string multiple = "Multiple --server processes found for user main IPC";
    const std::string none = "No --server process found for user main IPC";
    const std::string no_uid = "Failed to read --server process uid";
    // Each of these is skipped.
    const Procs skipped = {
        server(kSelf, 9),
        with_args(30, {app}, 31),
        with_args(31, {}, 31),
        with_args(32, {app, "--service"}, 32),
        with_args(33, {app, "--server "}, 33),
        with_args(34, {app, "--Server"}, 34),
        with_args(35, {app, "--cm", "--server"}, 35),
        server(36, 36, "bin/other"),
        server(37, 37, "bin/missing"),
        server(38, 38, ""),
        server(39, std::nullopt, "bin/other"),
    };
    struct Case {
        std::string name;
        Procs processes;
        std::optional<std::uint32_t> console;
        std::string expected;  // a uid in decimal, or the error
    };
    const Case cases[] = {
        {"two users, console owned by one", {server(10, 501), server(11, 502)}, 502, "502"},
        {"two users, console owned by the other", {server(10, 501), server(11, 502)}, 501, "501"},
        {"two users, console owned by root", {server(10, 501), server(11, 502)}, 0, multiple},
        {"two users, console unknown", {server(10, 501), server(11, 502)}, std::nullopt, multiple},
        {"one user twice", {server(10, 501), server(11, 501)}, 0, "501"},
        {"one user, console unknown", {server(10, 501)}, std::nullopt, "501"},
        {"through a link to the file", {server(10, 501, "link")}, std::nullopt, "501"},
        {"through a linked directory", {server(10, 501, "bindir/app")}, std::nullopt, "501"},
        {"with a dot-dot", {server(10, 501, "bin/../bin/app")}, std::nullopt, "501"},
        {"no process, console known", {}, 77, "77"},
        {"no process, console unknown", {}, std::nullopt, none},
        {"no uid", {server(10, std::nullopt)}, 501, no_uid},
        {"no uid after a good one", {server(10, 501), server(11, std::nullopt)}, 501, no_uid},
        {"only skipped ones, console unknown", skipped, std::nullopt, none},
        {"only skipped ones, console known", skipped, 600, "600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uid = ipc::user_main_uid(c.processes, kSelf, own_, c.console);
        EXPECT_EQ(uid.ok() ? std::to_string(uid.value()) : uid.error().message, c.expected);
    }
    // The skipped ones do not count beside a real one.
    Procs mixed = skipped;
    mixed.push_back(server(20, 501));
    auto uid = ipc::user_main_uid(mixed, kSelf, own_, std::nullopt);
    EXPECT_EQ(uid.ok() ? std::to_string(uid.value()) : uid.error().message, "501");
}

TEST(UserMainIpcPath, ThisProcessIsNoServer) {
    // Nothing on this machine runs the test program with "--server", so the console owner
    // decides.
    struct stat st {};
    auto path = ipc::user_main_ipc_path();
    if (::stat("/dev/console", &st) == 0) {
        ASSERT_TRUE(path.ok()) << path.error().message;
        EXPECT_EQ(path.value(), cfg::ipc_dir(st.st_uid, "") + "/ipc");
        EXPECT_EQ(path.value(),
                  "/tmp/" + cfg::app_name() + "-" + std::to_string(st.st_uid) + "/ipc");
    } else {
        EXPECT_EQ(error_text(path), "No --server process found for user main IPC");
    }
}

// ---- fetch_socks_ws ------------------------------------------------------------------

// What a test server answers to its one connection.
struct Plan {
    std::optional<std::string> reply;  // the payload of one frame
    Bytes raw;                         // bytes written after it
    bool wait_for_close = false;       // else it hangs up at once
};

struct Served {
    bool accepted = false;
    std::optional<std::string> request;
};

asio::awaitable<std::optional<std::string>> read_one_frame(ipc::Stream& socket) {
    qtx_common::bytes_codec::LengthPrefixCodec codec;
    qtx_common::bytes_codec::ByteBuffer buffer;
    for (;;) {
        auto decoded = codec.decode(buffer);
        if (decoded.has_frame()) co_return std::string(decoded.frame.begin(), decoded.frame.end());
        if (decoded.failed()) co_return std::nullopt;
        std::array<std::uint8_t, 512> chunk;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
        if (ec) co_return std::nullopt;
        buffer.append({chunk.data(), n});
    }
}

asio::awaitable<void> serve(Acceptor& acceptor, Plan plan, Served& served) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    served.accepted = true;
    served.request = co_await read_one_frame(socket);
    Bytes out = plan.reply ? frame(*plan.reply) : Bytes{};
    out.insert(out.end(), plan.raw.begin(), plan.raw.end());
    if (!out.empty()) co_await asio::async_write(socket, asio::buffer(out), kAwait);
    if (plan.wait_for_close) {
        std::array<std::uint8_t, 64> chunk;
        for (;;) {
            auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
            if (read_ec) break;
        }
    }
}

class FetchSocksWs : public settings_test::SettingsTest {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        saved_app_ = cfg::app_name();
        app_ = "hvf" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        cfg::set_app_name(app_);
        dir_ = "/tmp/" + app_ + "-" + std::to_string(::geteuid());
        SettingsTest::SetUp();
    }
    void TearDown() override {
        SettingsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        cfg::set_app_name(saved_app_);
    }

    void make_socket_dir(mode_t mode) {
        ASSERT_EQ(::mkdir(dir_.c_str(), mode), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    }

    // A stored proxy and "allow-websocket" value, which a failed fetch must leave alone.
    void store_local_pair() {
        cfg::set_socks(kLocalProxy);
        cfg::set_option("allow-websocket", "N");
        ASSERT_EQ(cfg::get_socks(), kLocalProxy);
        ASSERT_EQ(cfg::get_option("allow-websocket"), "N");
        before_ = settings_test::stamp(settings_test::second_file());
        ASSERT_FALSE(before_.bytes.empty());
        settings_test::clear_captured();
    }

    void expect_local_pair_unchanged(const SocksWsPayload& got) {
        EXPECT_EQ(got, (SocksWsPayload{kLocalProxy, "N"}));
        EXPECT_EQ(cfg::get_socks(), kLocalProxy);
        EXPECT_EQ(cfg::get_option("allow-websocket"), "N");
        EXPECT_EQ(settings_test::stamp(settings_test::second_file()), before_);
        EXPECT_TRUE(settings_test::captured().empty()) << settings_test::captured().front().message;
    }

    // Serves one connection on the main socket, on io, while fetch_socks_ws runs there.
    SocksWsPayload fetch_with_server(Plan plan, Served& served) {
        asio::io_context io;
        Acceptor acceptor(io, Endpoint(dir_ + "/ipc"));
        asio::co_spawn(io, serve(acceptor, std::move(plan), served), asio::detached);
        return run(io, ipc::fetch_socks_ws());
    }

    const Socks5Server kLocalProxy{"socks5://local.example:1080", "me", "local-pw-R4"};
    std::string app_;
    std::string dir_;
    settings_test::FileStamp before_;

private:
    std::string saved_app_;
};

TEST_F(FetchSocksWs, NoServerGivesTheLocalPair) {
    store_local_pair();
    {
        SCOPED_TRACE("no socket directory");
        asio::io_context io;
        expect_local_pair_unchanged(run(io, ipc::fetch_socks_ws()));
    }
    {
        SCOPED_TRACE("a stale socket");
        make_socket_dir(0700);
        make_stale_socket(dir_ + "/ipc");
        asio::io_context io;
        expect_local_pair_unchanged(run(io, ipc::fetch_socks_ws()));
    }
}

TEST_F(FetchSocksWs, NothingStoredLocallyAndNoServer) {
    asio::io_context io;
    EXPECT_EQ(run(io, ipc::fetch_socks_ws()), (SocksWsPayload{std::nullopt, ""}));
    EXPECT_FALSE(settings_test::exists(settings_test::second_file()));
}

TEST_F(FetchSocksWs, AnswerIsMirroredIntoTheLocalSettings) {
    const Socks5Server remote{"socks5://remote.example:1081", "them", "remote-pw-Q8"};
    struct Case {
        std::string name;
        std::string reply;
        SocksWsPayload expected;
    };
    const Case cases[] = {
        {"no proxy", R"({"t":"SocksWs","c":[null,"Y"]})", {std::nullopt, "Y"}},
        {"a proxy",
         R"({"t":"SocksWs","c":[{"proxy":"socks5://remote.example:1081","username":"them",)"
         R"("password":"remote-pw-Q8"},"Y"]})",
         {remote, "Y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_socket_dir(0700);
        store_local_pair();
        Served served;
        EXPECT_EQ(fetch_with_server({c.reply, {}, true}, served), c.expected);
        EXPECT_EQ(served.request, R"({"t":"SocksWs","c":null})");
        EXPECT_EQ(cfg::get_socks(), c.expected.socks);
        EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
        // Stored in the file, not only held.
        restart();
        EXPECT_EQ(cfg::get_socks(), c.expected.socks);
        EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
        std::filesystem::remove_all(dir_);
    }
}

TEST_F(FetchSocksWs, NoUsableAnswerGivesTheLocalPair) {
    struct Case {
        std::string name;
        Plan plan;
    };
    const Case cases[] = {
        {"SocksWs without payload", {R"({"t":"SocksWs","c":null})", {}, true}},
        {"another kind", {R"({"t":"Close"})", {}, true}},
        {"not a message", {"garbage", {}, true}},
        {"part of a frame, then hang up", {std::nullopt, Bytes{0x91, 0x01, '{'}, false}},
        {"hang up", {std::nullopt, {}, false}},
        {"no answer within 1000 ms", {std::nullopt, {}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_socket_dir(0700);
        store_local_pair();
        Served served;
        expect_local_pair_unchanged(fetch_with_server(c.plan, served));
        EXPECT_TRUE(served.accepted);
        std::filesystem::remove_all(dir_);
    }
}

TEST_F(FetchSocksWs, AnswerFromAnotherUserIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    constexpr uid_t kNobody = 65534;
    // The other user must be able to make its socket here.
    make_socket_dir(0777);
    store_local_pair();
    const std::string path = dir_ + "/ipc";
    const Bytes reply = frame(R"({"t":"SocksWs","c":[null,"Y"]})");

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on; alarm ends a child that is never served.
        ::close(ready[0]);
        ::alarm(20);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        int listener = raw_listener(path, 4);
        if (listener < 0) ::_exit(4);
        if (::write(ready[1], "r", 1) != 1) ::_exit(5);
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) ::_exit(6);
        // Answers at once, request or not.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) ::_exit(7);
        char sink[256];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    std::optional<SocksWsPayload> got;
    if (listening) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        asio::io_context io;
        got = run(io, ipc::fetch_socks_ws());
    }
    int status = 0;
    if (!listening) ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(listening) << "the child could not serve, status " << status;
    expect_local_pair_unchanged(*got);
}

}  // namespace
