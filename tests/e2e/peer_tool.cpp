// A peer of the service's IPC socket for the end-to-end tests, all in one process on one
// io_context: sends frames and prints each reply, holds idle connections open, or runs
// concurrent SyncConfig readers.
//
//   e2e_peer_tool --socket PATH [--timeout-ms MS] [--wait-for FILE]
//                 [--idle N [--idle-hex HEX] --hold-seconds S] [--flood BYTES] STEP...
//   e2e_peer_tool --socket PATH [--timeout-ms MS] --clients C --reads R
//
// --idle-hex: the bytes each idle connection sends once it is connected.
// --flood: on a connection of its own, after the steps, a header announcing the largest
//          frame, then payload bytes until the service hangs up ("flood closed after N")
//          or BYTES have been sent ("flood sent N").
//
// Steps, in order, on one connection:
//   --json TEXT   send TEXT as one frame, then print the reply
//   --hex HEX     send the bytes given in hex as one frame, then print the reply
//   --vanish      the frames since the last --vanish were sent without reading; close the
//                 connection now ("<closed>"); later steps use a new connection
//
// --wait-for FILE: connect only once FILE exists (at most --timeout-ms), so that a test can
// change the tool's own file on disk while the tool already runs.
//
// A reply prints as the JSON text of the message, "<no message>" (a frame that is not one),
// "<end of stream>" or "<error: MESSAGE>".
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "halvoran/ipc/client.hpp"
#include "halvoran/ipc/connection.hpp"
#include "halvoran/ipc/data.hpp"
#include "qtx_common/bytes_codec.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = libhalvoran::ipc;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Frames sent on one connection, read back one by one unless the peer vanishes.
struct Group {
    std::vector<Bytes> frames;
    bool vanish = false;
};

struct Options {
    std::string socket;
    std::uint64_t timeout_ms = 5000;
    std::string wait_for;
    std::vector<Group> groups;
    std::size_t idle = 0;
    Bytes idle_bytes;
    std::uint64_t hold_seconds = 0;
    std::optional<std::uint64_t> flood;
    std::size_t clients = 0;
    std::size_t reads = 0;
};

void emit(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // The tests may read a line while the tool still holds its connections.
    std::fflush(stdout);
}

template <class N>
bool parse_number(std::string_view text, N& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Bytes> parse_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    Group current;
    auto fail = [](std::string_view why) -> std::optional<Options> {
        std::fprintf(stderr, "e2e_peer_tool: %.*s\n", static_cast<int>(why.size()), why.data());
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--vanish") {
            current.vanish = true;
            o.groups.push_back(std::move(current));
            current = Group{};
            continue;
        }
        if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--socket") {
            o.socket = value;
        } else if (arg == "--timeout-ms") {
            ok = parse_number(value, o.timeout_ms);
        } else if (arg == "--wait-for") {
            o.wait_for = value;
        } else if (arg == "--idle") {
            ok = parse_number(value, o.idle);
        } else if (arg == "--idle-hex") {
            auto bytes = parse_hex(value);
            ok = bytes.has_value();
            if (ok) o.idle_bytes = std::move(*bytes);
        } else if (arg == "--flood") {
            std::uint64_t bytes = 0;
            ok = parse_number(value, bytes);
            o.flood = bytes;
        } else if (arg == "--hold-seconds") {
            ok = parse_number(value, o.hold_seconds);
        } else if (arg == "--clients") {
            ok = parse_number(value, o.clients);
        } else if (arg == "--reads") {
            ok = parse_number(value, o.reads);
        } else if (arg == "--json") {
            current.frames.emplace_back(value.begin(), value.end());
        } else if (arg == "--hex") {
            auto bytes = parse_hex(value);
            ok = bytes.has_value();
            if (ok) current.frames.push_back(std::move(*bytes));
        } else {
            return fail("unknown option " + std::string(arg));
        }
        if (!ok) return fail("bad value for " + std::string(arg));
    }
    if (!current.frames.empty()) o.groups.push_back(std::move(current));
    if (o.socket.empty()) return fail("--socket is required");
    if (o.clients > 0 && (o.reads == 0 || !o.groups.empty() || o.idle > 0 || o.flood))
        return fail("--clients takes --reads and nothing else");
    return o;
}

// Thousands of connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool wait_for_file(const std::string& path, std::uint64_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string describe(const ipc::Received& received) {
    if (!received) {
        // The connection's own wording for the end of the stream.
        if (received.error().message == "reset by the peer") return "<end of stream>";
        return "<error: " + received.error().message + ">";
    }
    if (!received.value()) return "<no message>";
    std::string text;
    ipc::write_data_json(text, *received.value());
    return text;
}

// Raw payloads bypass IpcConnection::send, which only writes valid messages.
asio::awaitable<qtx_common::Status> send_frame(ipc::IpcConnection& connection,
                                               const Bytes& payload) {
    Bytes wire;
    qtx_common::bytes_codec::LengthPrefixCodec codec;
    if (!codec.encode(payload, wire)) co_return qtx_common::make_error("payload too long to frame");
    auto [ec, n] = co_await asio::async_write(connection.socket(), asio::buffer(wire), kAwait);
    (void)n;
    if (ec) co_return qtx_common::make_error(ec.message());
    co_return qtx_common::success();
}

asio::awaitable<bool> run_group(const Options& o, const Group& group) {
    auto connection = co_await ipc::connect_endpoint(o.socket, o.timeout_ms);
    if (!connection) {
        emit("<connect error: " + connection.error().message + ">");
        co_return false;
    }
    for (const auto& frame : group.frames) {
        auto sent = co_await send_frame(*connection, frame);
        if (!sent) {
            emit("<send error: " + sent.error().message + ">");
            continue;
        }
        if (group.vanish) continue;
        auto reply = co_await connection->next_timeout(o.timeout_ms);
        emit(describe(reply));
    }
    if (group.vanish) {
        boost::system::error_code ignored;
        connection->socket().close(ignored);
        emit("<closed>");
    }
    co_return true;
}

asio::awaitable<bool> run_flood(const Options& o, std::uint64_t limit) {
    auto connection = co_await ipc::connect_endpoint(o.socket, o.timeout_ms);
    if (!connection) {
        emit("<connect error: " + connection.error().message + ">");
        co_return false;
    }
    Bytes header;
    if (!qtx_common::bytes_codec::LengthPrefixCodec::encode_header(
            qtx_common::bytes_codec::LengthPrefixCodec::kMaxFramable, header))
        co_return false;
    auto [ec, n] = co_await asio::async_write(connection->socket(), asio::buffer(header), kAwait);
    const Bytes chunk(1 << 20, 0);
    std::uint64_t sent = 0;
    while (!ec && sent < limit) {
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
        std::tie(ec, n) = co_await asio::async_write(connection->socket(),
                                                     asio::buffer(chunk.data(), part), kAwait);
        sent += n;
    }
    emit((ec ? "flood closed after " : "flood sent ") + std::to_string(sent));
    co_return true;
}

// Still open when a non-blocking peek finds nothing to read: neither data nor the end.
bool still_open(ipc::Stream& socket) {
    char byte = 0;
    ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<int> run_steps(const Options& o) {
    std::vector<ipc::Stream> idle;
    idle.reserve(o.idle);
    for (std::size_t i = 0; i < o.idle; ++i) {
        auto connection = co_await ipc::connect_endpoint(o.socket, o.timeout_ms);
        if (!connection) {
            emit("<connect error: idle connection " + std::to_string(i) + ": " +
                 connection.error().message + ">");
            co_return 1;
        }
        // Only the socket is kept: the connection's buffers would cost 16 KiB each.
        idle.push_back(std::move(connection->socket()));
        if (!o.idle_bytes.empty()) {
            auto [ec, n] =
                co_await asio::async_write(idle.back(), asio::buffer(o.idle_bytes), kAwait);
            (void)n;
            if (ec) {
                emit("<send error: idle connection " + std::to_string(i) + ": " + ec.message() +
                     ">");
                co_return 1;
            }
        }
    }
    bool ok = true;
    for (const auto& group : o.groups)
        ok = (co_await run_group(o, group)) && ok;
    if (o.flood) ok = (co_await run_flood(o, *o.flood)) && ok;
    if (o.idle == 0) co_return ok ? 0 : 1;

    // The service admits connections in order, so any it refused is closed by now.
    std::size_t open = 0;
    for (auto& socket : idle)
        if (still_open(socket)) ++open;
    emit("idle " + std::to_string(o.idle) + " open " + std::to_string(open));
    asio::steady_timer hold(co_await asio::this_coro::executor,
                            std::chrono::seconds(o.hold_seconds));
    co_await hold.async_wait(kAwait);
    co_return ok&& open == o.idle ? 0 : 1;
}

struct LoadTally {
    std::size_t answered = 0;
    std::size_t failed = 0;
    std::string first_failure;

    void fail(std::size_t count, std::string why) {
        failed += count;
        if (first_failure.empty()) first_failure = std::move(why);
    }
};

asio::awaitable<void> load_client(const Options& o, LoadTally& tally) {
    auto connection = co_await ipc::connect_endpoint(o.socket, o.timeout_ms);
    if (!connection) {
        tally.fail(o.reads, "connect: " + connection.error().message);
        co_return;
    }
    const ipc::Data query = ipc::sync_config_query();
    for (std::size_t r = 0; r < o.reads; ++r) {
        auto sent = co_await connection->send(query);
        if (!sent) {
            tally.fail(o.reads - r, "send: " + sent.error().message);
            co_return;
        }
        auto reply = co_await connection->next_timeout(o.timeout_ms);
        if (!reply) {
            tally.fail(o.reads - r, "reply: " + reply.error().message);
            co_return;
        }
        const ipc::data::SyncConfig* sync =
            reply.value() ? reply.value()->get<ipc::data::SyncConfig>() : nullptr;
        if (sync && sync->value) {
            ++tally.answered;
        } else {
            tally.fail(1, "reply is not a SyncConfig with content: " + describe(reply));
        }
    }
}

asio::awaitable<int> run_load(const Options& o) {
    LoadTally tally;
    auto executor = co_await asio::this_coro::executor;
    std::size_t running = o.clients;
    asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
    for (std::size_t c = 0; c < o.clients; ++c) {
        asio::co_spawn(executor, load_client(o, tally), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            if (--running == 0) all_done.cancel();
        });
    }
    if (running > 0) co_await all_done.async_wait(kAwait);
    emit("clients " + std::to_string(o.clients) + " reads " + std::to_string(o.reads) +
         " answered " + std::to_string(tally.answered) + " failed " + std::to_string(tally.failed));
    if (!tally.first_failure.empty()) emit("first failure: " + tally.first_failure);
    co_return tally.failed == 0 && tally.answered == o.clients* o.reads ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A service that closes first must give a write error, not end the tool.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = parse_options(argc, argv);
    if (!options) return 2;
    if (options->idle > 0 || options->clients > 0) raise_descriptor_limit();
    if (!options->wait_for.empty() && !wait_for_file(options->wait_for, options->timeout_ms)) {
        emit("<" + options->wait_for + " did not appear>");
        return 1;
    }

    asio::io_context io(1);
    int status = 3;
    auto task = options->clients > 0 ? run_load(*options) : run_steps(*options);
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, int code) {
        if (e) std::rethrow_exception(e);
        status = code;
    });
    try {
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_peer_tool: %s\n", e.what());
        return 3;
    }
    return status;
}
