// The running service measured from an authorised peer: the SyncConfig read round trip
// against a minimal echo server of the same sizes, memory per idle connection, idle RSS.
//
// The service admits only peers that run an executable named like the application from its
// own directory. So this program lays out a service tree with a copy of itself as the peer,
// starts the service there and re-runs the copy as the peer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"
#include "qtx_common/config/password_security.hpp"
#include "support/service_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDirVar = "HALVORAN_BENCH_DIR";
constexpr const char* kPidVar = "HALVORAN_BENCH_SERVICE_PID";
constexpr const char* kSocketVar = "HALVORAN_BENCH_SOCKET";
constexpr int kIdleConnections = 2000;
constexpr auto kStartTimeout = std::chrono::seconds(10);

// What the peer knows of the service it measures.
struct Peer {
    pid_t service = 0;
    std::string socket;
    fs::path dir;
    Bytes request;  // one framed SyncConfig read
    Bytes reply;    // the framed answer the service gave to it
    long idle_rss_kib = 0;
};

Peer g_peer;

void say(const std::string& text) {
    std::fprintf(stderr, "bench_service_roundtrip: %s\n", text.c_str());
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whole frame length (header and payload) once buf holds the header, else nothing.
std::optional<std::size_t> frame_length(const std::uint8_t* buf, std::size_t have) {
    if (have == 0) return std::nullopt;
    const std::size_t header = (buf[0] & 3u) + 1;
    if (have < header) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < header; ++i)
        v |= static_cast<std::uint32_t>(buf[i]) << (8 * i);
    return header + (v >> 2);
}

// Reads exactly one frame into buf (grown as needed); false when the stream ends or fails.
bool read_frame(int fd, Bytes& buf, std::size_t& length) {
    std::size_t have = 0;
    for (;;) {
        auto need = frame_length(buf.data(), have);
        if (need && have >= *need) {
            length = *need;
            return true;
        }
        if (need && buf.size() < *need) buf.resize(*need);
        if (buf.size() == have) buf.resize(buf.size() * 2 + 64);
        ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
}

// The same client path for the service and the echo server: send, then read one frame.
bool round_trip(int fd, const Bytes& request, Bytes& buf, std::size_t& length) {
    return send_all(fd, request.data(), request.size()) && read_frame(fd, buf, length);
}

std::optional<std::string> status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':')
            return line.substr(key.size() + 1);
    return std::nullopt;
}

std::optional<long> vm_rss_kib(pid_t pid) {
    auto field = status_field(pid, "VmRSS");
    if (!field) return std::nullopt;
    char* end = nullptr;
    long kib = std::strtol(field->c_str(), &end, 10);
    if (end == field->c_str()) return std::nullopt;
    return kib;
}

// A zombie still answers kill(pid, 0); the state says whether it still runs.
bool process_runs(pid_t pid) {
    auto state = status_field(pid, "State");
    if (!state) return false;
    auto at = state->find_first_not_of(" \t");
    return at != std::string::npos && (*state)[at] != 'Z' && (*state)[at] != 'X';
}

Bytes sync_config_request() {
    std::string text;
    libhalvoran::ipc::write_data_json(text, libhalvoran::ipc::sync_config_query());
    Bytes frame;
    if (!qtx_common::bytes_codec::LengthPrefixCodec().encode(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, frame))
        std::abort();
    return frame;
}

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    if (samples.size() % 2 == 1) return *mid;
    return (*mid + *std::max_element(samples.begin(), mid)) / 2;
}

// Blocking echo of the service's shape: reads a request of the request's size, answers with
// the bytes of the service's reply. One client; ends when it goes.
class EchoServer {
public:
    bool start(const fs::path& path, std::size_t request_size, Bytes reply) {
        path_ = path.string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            return false;
        thread_ = std::thread([this, request_size, reply = std::move(reply)] {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            Bytes request(request_size);
            for (;;) {
                std::size_t have = 0;
                while (have < request_size) {
                    ssize_t n = ::recv(fd, request.data() + have, request_size - have, 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ::close(fd);
                        return;
                    }
                    have += static_cast<std::size_t>(n);
                }
                if (!send_all(fd, reply.data(), reply.size())) break;
            }
            ::close(fd);
        });
        return true;
    }

    // The client must have closed before; shutting the listener down ends a pending accept.
    ~EchoServer() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// (1) and (2): each iteration times one SyncConfig read on the service and one round trip of
// the same sizes on the echo server, so both see the same machine state.
void BM_SyncConfigRead(benchmark::State& state) {
    Fd service(connect_unix(g_peer.socket));
    if (service.get() < 0) return state.SkipWithError("cannot connect to the service");
    EchoServer echo;
    if (!echo.start(g_peer.dir / "echo.sock", g_peer.request.size(), g_peer.reply))
        return state.SkipWithError("cannot start the echo server");
    Fd echo_client(connect_unix((g_peer.dir / "echo.sock").string()));
    if (echo_client.get() < 0) return state.SkipWithError("cannot connect to the echo server");

    Bytes buf(g_peer.reply.size());
    std::size_t length = 0;
    std::vector<double> service_ns;
    std::vector<double> echo_ns;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = round_trip(service.get(), g_peer.request, buf, length);
        auto t1 = Clock::now();
        ok = ok && length == g_peer.reply.size();
        ok = ok && round_trip(echo_client.get(), g_peer.request, buf, length);
        auto t2 = Clock::now();
        if (!ok) return state.SkipWithError("round trip failed");
        const std::chrono::duration<double, std::nano> s = t1 - t0;
        const std::chrono::duration<double, std::nano> e = t2 - t1;
        service_ns.push_back(s.count());
        echo_ns.push_back(e.count());
        state.SetIterationTime(s.count() / 1e9);
    }
    const double service_median = median(std::move(service_ns));
    const double echo_median = median(std::move(echo_ns));
    state.counters["service_median_ns"] = service_median;
    state.counters["echo_median_ns"] = echo_median;
    state.counters["service_per_echo"] = echo_median > 0 ? service_median / echo_median : 0;
    state.counters["request_B"] = static_cast<double>(g_peer.request.size());
    state.counters["reply_B"] = static_cast<double>(g_peer.reply.size());
}
BENCHMARK(BM_SyncConfigRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

// (3): the service's RSS growth for idle connections. The last one reads once: it is
// accepted after all the others, so its answer says every one of them is being served.
void BM_IdleConnectionMemory(benchmark::State& state) {
    for (auto _ : state) {
        auto before = vm_rss_kib(g_peer.service);
        std::vector<Fd> connections;
        connections.reserve(kIdleConnections);
        for (int i = 0; i < kIdleConnections; ++i) {
            connections.emplace_back(connect_unix(g_peer.socket));
            if (connections.back().get() < 0)
                return state.SkipWithError("cannot open the idle connections");
        }
        Bytes buf(g_peer.reply.size());
        std::size_t length = 0;
        if (!round_trip(connections.back().get(), g_peer.request, buf, length))
            return state.SkipWithError("the last connection got no answer");
        auto after = vm_rss_kib(g_peer.service);
        if (!before || !after) return state.SkipWithError("cannot read the service's RSS");
        state.counters["rss_before_KiB"] = static_cast<double>(*before);
        state.counters["rss_after_KiB"] = static_cast<double>(*after);
        state.counters["per_connection_KiB"] =
            static_cast<double>(*after - *before) / kIdleConnections;
        state.counters["connections"] = kIdleConnections;
    }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// (4): taken by the peer's start-up, right after the service answered its first read.
void BM_IdleServiceRss(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(g_peer.idle_rss_kib);
    state.counters["idle_rss_KiB"] = static_cast<double>(g_peer.idle_rss_kib);
    state.counters["idle_rss_MiB"] = static_cast<double>(g_peer.idle_rss_kib) / 1024.0;
}
BENCHMARK(BM_IdleServiceRss)->Iterations(1);

// Waits for the socket, reads once and records the idle RSS.
bool prepare_peer() {
    const char* dir = std::getenv(kDirVar);
    const char* pid = std::getenv(kPidVar);
    const char* socket = std::getenv(kSocketVar);
    if (!dir || !pid || !socket) return false;
    g_peer.dir = dir;
    g_peer.service = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
    g_peer.socket = socket;
    g_peer.request = sync_config_request();

    const auto give_up = Clock::now() + kStartTimeout;
    int fd = -1;
    while ((fd = connect_unix(g_peer.socket)) < 0) {
        if (!process_runs(g_peer.service)) {
            say("the service ended before it opened its socket");
            return false;
        }
        if (Clock::now() > give_up) {
            say("the service opened no socket within 10 s");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fd first(fd);
    Bytes buf(256);
    std::size_t length = 0;
    if (!round_trip(first.get(), g_peer.request, buf, length)) {
        say("the service closed the connection: it admits only root or the console user");
        return false;
    }
    buf.resize(length);
    const std::size_t header = (buf[0] & 3u) + 1;
    auto reply = libhalvoran::ipc::read_data_frame({buf.data() + header, buf.size() - header});
    const auto* sync = reply ? reply->get<libhalvoran::ipc::data::SyncConfig>() : nullptr;
    if (!sync || !sync->value) {
        say("the service's answer is not a SyncConfig with both records");
        return false;
    }
    g_peer.reply = std::move(buf);
    auto rss = vm_rss_kib(g_peer.service);
    if (!rss) {
        say("cannot read the service's RSS");
        return false;
    }
    g_peer.idle_rss_kib = *rss;
    return true;
}

int run_peer(int argc, char** argv) {
    if (!prepare_peer()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// 2,000 idle connections need as many descriptors in the service and in the peer.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = 4 * kIdleConnections;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            auto eq = x.find('=');
            return entry.compare(0, eq + 1, x, 0, eq + 1) == 0;
        });
        if (!replaced) out.push_back(std::move(entry));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Children die with this process, so an interrupted run leaves no service behind.
pid_t spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
            bool quiet) {
    auto argv = pointers(args);
    auto envp = pointers(env);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (quiet) {
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int run_parent(int argc, char** argv) {
    raise_descriptor_limit();
    auto tree = test_support::ServiceTree::make("halvoran-bench", "hbench", HALVORAN_SERVICE_PATH,
                                                "/proc/self/exe");
    if (!tree) {
        say(tree.error().message);
        return 1;
    }

    const pid_t service = spawn(tree->service_exe().string(), {"service"},
                                environment_with({"HOME=" + tree->home().string()}), true);
    int code = 1;
    if (service > 0) {
        std::vector<std::string> args(argv, argv + argc);
        args[0] = tree->app();
        const pid_t peer =
            spawn(tree->peer_exe().string(), args,
                  environment_with({std::string(kDirVar) + "=" + tree->root().string(),
                                    std::string(kPidVar) + "=" + std::to_string(service),
                                    std::string(kSocketVar) + "=" + tree->socket_path()}),
                  false);
        // An interrupt reaches the peer; this process stays to clean up after it.
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        if (peer > 0) {
            int status = 0;
            while (::waitpid(peer, &status, 0) < 0 && errno == EINTR) {
            }
            code = exit_code(status);
        } else {
            say("cannot start the peer");
        }
        ::kill(service, SIGKILL);
        while (::waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        say("cannot start the service");
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kPidVar)) return run_peer(argc, argv);
    return run_parent(argc, argv);
}
