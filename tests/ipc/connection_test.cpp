#include "halvoran/ipc/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/buffer_capacity_limit.hpp"
#include "support/ipc.hpp"

namespace {

using namespace ipc_test;
namespace data = libhalvoran::ipc::data;
using ipc::Data;
using ipc::IpcConnection;
using ipc::Received;
using ipc::Socks5Server;

constexpr std::string_view kSocksWsQuery = R"({"t":"SocksWs","c":null})";
// Long enough for a two-byte header.
constexpr std::string_view kLongSocksWs =
    R"({"t":"SocksWs","c":[{"proxy":"socks5://proxy.example:1080","username":"user",)"
    R"("password":"pw"},"Y"]})";

Data socks_ws(std::optional<Socks5Server> socks, std::string allow) {
    return data::SocksWs{ipc::SocksWsPayload{std::move(socks), std::move(allow)}};
}

Data long_socks_ws() {
    return socks_ws(Socks5Server{"socks5://proxy.example:1080", "user", "pw"}, "Y");
}

struct Ends {
    IpcConnection conn;
    ipc::Stream peer;  // the raw other end, used with blocking calls only
};

Ends connected(asio::io_context& io) {
    ipc::Stream a(io);
    ipc::Stream b(io);
    asio::local::connect_pair(a, b);
    return {IpcConnection(std::move(a)), std::move(b)};
}

// "msg:<kind>" for a message, "none" for no message, else the error text.
std::string describe(const Received& r) {
    if (!r.ok()) return r.error().message;
    if (!r.value()) return "none";
    return "msg:" + std::string(r.value()->kind_name());
}

void expect_message(const Received& r, const Data& expected) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r.value().has_value()) << "no message";
    EXPECT_EQ(*r.value(), expected) << "got " << r.value()->kind_name();
}

// ---- Receiving -----------------------------------------------------------------------

TEST(IpcConnectionReceive, FramesThatAreMessages) {
    struct Case {
        std::string_view name;
        std::string payload;
        Data expected;
    };
    const Case cases[] = {
        {"compact", std::string(kSocksWsQuery), data::SocksWs{}},
        {"leading space, trailing newline", " " + std::string(kSocksWsQuery) + "\n",
         data::SocksWs{}},
        {"content first, all whitespace kinds", "\t\r\n{\"c\":null,\"t\":\"SocksWs\"}\r\n ",
         data::SocksWs{}},
        {"unit kind without content", R"({"t":"Close"})", data::Close{}},
        {"with payload", R"({"t":"SocksWs","c":[null,"Y"]})", socks_ws(std::nullopt, "Y")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [conn, peer] = connected(io);
        write_all(peer, frame(c.payload));
        expect_message(run(io, conn.next()), c.expected);
    }
}

TEST(IpcConnectionReceive, FramesThatAreNoMessageLeaveTheConnectionUsable) {
    struct Case {
        std::string_view name;
        std::string payload;
    };
    const Case cases[] = {
        {"empty frame", ""},
        {"not UTF-8", "\xff\xfe"},
        {"unknown kind", R"({"t":"NoSuchKind","c":null})"},
        {"text after the value", R"({"t":"Close"}x)"},
        {"two values", R"({"t":"Close"}{"t":"Close"})"},
        {"not JSON", "hello"},
        {"no kind", R"({"c":null})"},
        {"content of the wrong shape", R"({"t":"SocksWs","c":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [conn, peer] = connected(io);
        write_all(peer, concat({frame(c.payload), frame(kSocksWsQuery)}));
        EXPECT_EQ(describe(run(io, conn.next())), "none");
        expect_message(run(io, conn.next()), data::SocksWs{});
    }
}

TEST(IpcConnectionReceive, EndOfStream) {
    const Bytes whole = frame(kSocksWsQuery);
    const Bytes announced_100 = header(100);
    const Bytes forty(40, 'x');
    const Bytes long_header = header(kLongSocksWs.size());
    ASSERT_EQ(long_header.size(), 2u);
    struct Case {
        std::string_view name;
        Bytes sent;  // before the peer closes
        std::vector<std::string> results;
    };
    const Case cases[] = {
        {"nothing sent", {}, {"reset by the peer", "reset by the peer"}},
        {"after a whole frame", whole, {"msg:SocksWs", "reset by the peer", "reset by the peer"}},
        {"right after a header", announced_100, {"reset by the peer", "reset by the peer"}},
        {"inside a payload",
         concat({announced_100, forty}),
         {"bytes remaining on stream", "reset by the peer"}},
        {"inside a header",
         Bytes{long_header[0]},
         {"bytes remaining on stream", "reset by the peer"}},
        {"a frame, then inside the next payload",
         concat({whole, announced_100, forty}),
         {"msg:SocksWs", "bytes remaining on stream", "reset by the peer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [conn, peer] = connected(io);
        if (!c.sent.empty()) write_all(peer, c.sent);
        peer.close();
        for (const auto& expected : c.results)
            EXPECT_EQ(describe(run(io, conn.next())), expected);
    }
}

TEST(IpcConnectionReceive, LargeFramesAcrossManyReads) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    IpcConnection sender(std::move(peer));
    const Data big = data::ChatMessage{std::string(100'000, 'a') + "\xC3\xA9"};
    std::optional<qtx_common::Status> sent;
    asio::co_spawn(io, store_into(sent, sender.send(big)), asio::detached);
    expect_message(run(io, conn.next()), big);
    // The reader may finish first; let the sender end too.
    io.restart();
    while (!sent && io.run_one()) {
    }
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->ok()) << sent->error().message;
}

TEST(IpcConnectionReceive, FrameThatOutgrowsTheMemoryIsAnErrorNamingItsLength) {
    test_support::BufferCapacityLimit limit(64 * 1024);
    asio::io_context io;
    auto [conn, peer] = connected(io);
    // Within the limit a frame is read as ever.
    const Data fits = data::ChatMessage{std::string(30'000, 'a')};
    std::string fits_text;
    ipc::write_data_json(fits_text, fits);
    write_all(peer, frame(fits_text));
    expect_message(run(io, conn.next()), fits);

    write_all(peer, concat({header(1 << 20), Bytes(80 * 1024, 'x')}));
    const Received r = run(io, conn.next());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "out of memory buffering a frame of 1048576 bytes");
    EXPECT_EQ(r.error().code, std::errc::not_enough_memory);
    EXPECT_EQ(describe(run(io, conn.next())), "reset by the peer");
}

// ---- Receiving with a time-out -------------------------------------------------------

TEST(IpcConnectionTimeout, ZeroTakesAMessageAlreadyBuffered) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    // One write, so the first read takes both frames into the connection.
    write_all(peer, concat({frame(kSocksWsQuery), frame(kLongSocksWs)}));
    expect_message(run(io, conn.next()), data::SocksWs{});
    expect_message(run(io, conn.next_timeout(0)), long_socks_ws());
    EXPECT_EQ(describe(run(io, conn.next_timeout(0))), "deadline has elapsed");
}

TEST(IpcConnectionTimeout, ZeroTakesAMessageThatHasArrived) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    write_all(peer, frame(kSocksWsQuery));
    expect_message(run(io, conn.next_timeout(0)), data::SocksWs{});
}

TEST(IpcConnectionTimeout, ElapsedKeepsAPartFrameForTheNextCall) {
    const Bytes whole = frame(kLongSocksWs);
    struct Case {
        std::string_view name;
        std::size_t before;  // bytes of the frame sent before the deadline
        std::uint64_t ms;
    };
    const Case cases[] = {
        {"nothing, zero", 0, 0},
        {"nothing, waiting", 0, 20},
        {"half a header", 1, 20},
        {"a header", 2, 20},
        {"half the frame", whole.size() / 2, 20},
        {"all but one byte", whole.size() - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [conn, peer] = connected(io);
        if (c.before) write_all(peer, Bytes(whole.begin(), whole.begin() + c.before));
        EXPECT_EQ(describe(run(io, conn.next_timeout(c.ms))), "deadline has elapsed");
        EXPECT_EQ(describe(run(io, conn.next_timeout(0))), "deadline has elapsed");
        write_all(peer, concat({Bytes(whole.begin() + c.before, whole.end()), frame("")}));
        expect_message(run(io, conn.next()), long_socks_ws());
        EXPECT_EQ(describe(run(io, conn.next_timeout(1000))), "none");
    }
}

TEST(IpcConnectionTimeout, ResultsOtherThanTheDeadlinePassThrough) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    write_all(peer, concat({frame("not json"), header(100), Bytes(40, 'x')}));
    peer.close();
    EXPECT_EQ(describe(run(io, conn.next_timeout(1000))), "none");
    EXPECT_EQ(describe(run(io, conn.next_timeout(1000))), "bytes remaining on stream");
    EXPECT_EQ(describe(run(io, conn.next_timeout(1000))), "reset by the peer");
}

TEST(IpcConnectionTimeout, HugeTimeOutDoesNotOverflow) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    write_all(peer, frame(kSocksWsQuery));
    expect_message(run(io, conn.next_timeout(std::numeric_limits<std::uint64_t>::max())),
                   data::SocksWs{});
}

// ---- Sending -------------------------------------------------------------------------

TEST(IpcConnectionSend, EachSendIsOneFrameFlushedAtOnce) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    const std::pair<Data, std::string_view> messages[] = {
        {data::SocksWs{}, kSocksWsQuery},
        {long_socks_ws(), kLongSocksWs},
    };
    for (const auto& [message, text] : messages) {
        auto sent = run(io, conn.send(message));
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        // The whole frame, and nothing more, is there once send has returned.
        const Bytes expected = frame(text);
        ASSERT_EQ(peer.available(), expected.size());
        Bytes got(expected.size());
        asio::read(peer, asio::buffer(got));
        EXPECT_EQ(got, expected);
    }
}

TEST(IpcConnectionSend, PeerGoneIsAnError) {
    asio::io_context io;
    auto [conn, peer] = connected(io);
    peer.close();
    auto sent = run(io, conn.send(data::SocksWs{}));
    EXPECT_EQ(error_text(sent), "Broken pipe");
}

}  // namespace
