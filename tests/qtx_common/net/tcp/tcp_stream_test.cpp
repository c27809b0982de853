/*
 * Drives TcpMessageStream, which cuts a TCP byte stream into length-prefixed frames, from the far
 * end of the connection. Most tests use the Loopback fixture: the test writes or reads raw bytes
 * on a blocking peer socket and runs the stream's coroutines on the shared io_context, so the
 * order of writes, runs and closes decides what the stream sees. Blocking transfers too large for
 * the socket buffers need a second thread. Two scripted byte streams replace the socket for
 * results a real one does not give, and the last tests cover sealed frames and the wiping of the
 * session key.
 */
#include "qtx_common/net/tcp/tcp_stream.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qtx_common/net/socket_client/socket_client.hpp"
#include "qtx_common/net/stream/message_stream.hpp"
#include "qtx_common/net/timeout.hpp"
#include "qtx_common/rendezvous/codec.hpp"
#include "support/asio_run.hpp"
#include "support/buffer_capacity_limit.hpp"
#include "support/settings_fixture.hpp"

namespace qtx_common::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using net::with_timeout_ms;
using test_support::run;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Builds the wire form of a payload with the codec itself. The header takes one byte for payloads
// up to 63 bytes, so "hello" becomes 6 bytes, while 70 bytes need a 2-byte header and become 72.
Bytes frame(const Bytes& payload) {
    Bytes out;
    bytes_codec::LengthPrefixCodec codec;
    EXPECT_TRUE(codec.encode(payload, out));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text of an error, "<end>" at the end of the stream, else "frame:" and the payload.
std::string describe(const NextFrame& next) {
    // The three outcomes stay distinguishable as text: an empty frame reads "frame:", which
    // differs from "<end>", and the prefix keeps a payload from being taken for an error message.
    if (!next.ok()) return next.error().message;
    if (!next.value()) return "<end>";
    return "frame:" + std::string(next.value()->begin(), next.value()->end());
}

// A stream connected to a peer socket on loopback, both on one io_context; a HOME of its
// own, so no proxy is configured.
class Loopback : public settings_test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the connection would be attempted on a half-prepared fixture.
        if (HasFatalFailure()) return;
        connect();
    }

    // Replaces both ends with a fresh pair, so a test can call it once per loop pass and carry no
    // buffered bytes or ended stream over from the pass before.
    void connect() {
        stream.reset();
        peer = tcp::socket(io);
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        // The open can finish before accept is called below, because the kernel completes the
        // handshake for a listening socket and queues the connection.
        auto opened = run(io, socket_client::open_tcp_stream(target, std::nullopt, 5000));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        stream.emplace(std::move(*opened.value().tcp()));
        acceptor.accept(peer);
    }

    // Gives the peer's pieces one by one, letting the stream read each before the next is
    // written, closes the peer, then makes `calls` further calls of next.
    std::vector<std::string> read_pieces(const std::vector<Bytes>& pieces, int calls) {
        auto results = std::make_shared<std::vector<std::string>>();
        // The coroutine gets everything as parameters, which its frame keeps while it is
        // suspended. Sharing ownership of the result vector keeps it valid for as long as either
        // side still holds it.
        auto task = [](TcpMessageStream& s, std::shared_ptr<std::vector<std::string>> out,
                       int n) -> asio::awaitable<bool> {
            for (int i = 0; i < n; ++i)
                out->push_back(describe(co_await s.next()));
            co_return true;
        };
        auto done = test_support::spawn(io, task(*stream, results, calls));
        for (const auto& piece : pieces) {
            asio::write(peer, asio::buffer(piece));
            // An io_context that ran out of work stays stopped, and poll would return at once
            // without restart. Poll then runs whatever is ready without blocking, so the stream
            // consumes this piece before the next one is written.
            io.restart();
            io.poll();
        }
        // Closing gives the reader its end of input, which lets the calls of next that are still
        // waiting complete.
        peer.close();
        test_support::run_until_done(io, *done);
        return *results;
    }

    // Declared first so that it is destroyed last: the peer socket and the stream are tied to this
    // context and must go before it.
    asio::io_context io;
    tcp::socket peer{io};
    std::optional<TcpMessageStream> stream;
};

TEST_F(Loopback, FramesSplitAtEveryPointThenEndOfStreamForGood) {
    // The three frames take 6, 1 and 72 bytes, 79 in all, so the loop tries 80 splits. Splits 0
    // and 79 leave one piece empty, and writing an empty piece sends nothing.
    const Bytes bytes = concat({frame(bytes_of("hello")), frame({}), frame(Bytes(70, 'x'))});
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        connect();
        const Bytes a(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split));
        const Bytes b(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end());
        // Five calls for three frames: the two extra ones show that the end of the stream is
        // reported again and not just once.
        EXPECT_EQ(read_pieces({a, b}, 5),
                  (std::vector<std::string>{
                      "frame:hello", "frame:", "frame:" + std::string(70, 'x'), "<end>", "<end>"}))
            << "split at " << split;
    }
}

TEST_F(Loopback, AClosePartWayThroughAFrameIsBytesRemainingThenEnd) {
    // A 2-byte header and a payload; every cut inside the frame, the one right after the
    // header included, leaves a truncated frame that must not look like a clean end.
    const Bytes whole = concat({frame(bytes_of("first")), frame(Bytes(100, 'y'))});
    // The first frame takes 6 bytes and the whole 108, so the cuts run from 7, half a header,
    // through 8, the header alone, to 107, one byte short. A cut at 6 would fall between frames
    // and be a clean end, hence start + 1.
    const std::size_t start = frame(bytes_of("first")).size();
    for (std::size_t cut = start + 1; cut < whole.size(); ++cut) {
        connect();
        const Bytes a(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(read_pieces({a}, 4),
                  (std::vector<std::string>{"frame:first", "bytes remaining on stream", "<end>",
                                            "<end>"}))
            << "cut at " << cut;
    }
}

TEST_F(Loopback, TwoFramesInOneWriteComeFromTwoCallsTheSecondWithoutWaiting) {
    // The frames take 2 and 3 bytes, so one read can bring in both, and the stream has to keep the
    // second for the next call.
    asio::write(peer, asio::buffer(concat({frame(bytes_of("a")), frame(bytes_of("bc"))})));
    EXPECT_EQ(describe(run(io, stream->next())), "frame:a");
    // With no time at all, only a frame already buffered can come back.
    EXPECT_EQ(describe(run(io, with_timeout_ms(0, stream->next()))), "frame:bc");
}

TEST_F(Loopback, ANextTimedOutMidFrameDeliversThatFrameOnTheNextCall) {
    // A small frame in the read buffer, and a large one read into storage of its own.
    for (const std::size_t length : {std::size_t{300}, std::size_t{300'000}}) {
        connect();
        // A third of the payload length always falls inside the frame: 100 of 302 bytes for the
        // small one and 100,000 of 300,003 for the large one.
        const std::size_t first = length / 3;
        const Bytes bytes = frame(Bytes(length, 'z'));
        asio::write(peer, asio::buffer(bytes.data(), first));
        // The abandoned call has already taken bytes off the socket. They have to outlive its
        // coroutine, or the rest written below would be parsed as a new header.
        EXPECT_EQ(describe(run(io, with_timeout_ms(100, stream->next()))), "deadline has elapsed");
        asio::write(peer, asio::buffer(bytes.data() + first, bytes.size() - first));
        EXPECT_EQ(describe(run(io, stream->next())), "frame:" + std::string(length, 'z'))
            << "frame of " << length;
    }
}

TEST_F(Loopback, TheLargestAnnouncedFrameIsWaitedForWithMemoryFollowingTheBytes) {
    // Storage beyond 1 MiB fails: a reservation for the announced length would show.
    test_support::BufferCapacityLimit limit(1 << 20);
    const Bytes header{0xff, 0xff, 0xff, 0xff};  // 2^30 - 1 bytes announced
    // This write blocks until the kernel has taken everything, and nothing reads before the stream
    // runs, so the amount has to fit in the socket buffers.
    asio::write(peer, asio::buffer(concat({header, Bytes(200'000, 'p')})));
    // A timeout is the right outcome: the frame is legal but incomplete. An up-front allocation of
    // the announced size would exceed the limit and show up as a memory error instead.
    EXPECT_EQ(describe(run(io, with_timeout_ms(200, stream->next()))), "deadline has elapsed");
}

TEST_F(Loopback, StorageRefusedWhileBufferingEndsTheStreamWithAnError) {
    // The 200,000 payload bytes exceed this limit of 65,536, so storage is refused while the frame
    // is still arriving, not at its header.
    test_support::BufferCapacityLimit limit(64 * 1024);
    const Bytes header{0xff, 0xff, 0xff, 0xff};
    asio::write(peer, asio::buffer(concat({header, Bytes(200'000, 'p')})));
    const auto first = run(io, stream->next());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, std::errc::not_enough_memory);
    // After an error the next call reports the end, so a caller that loops until the end stops
    // even if it carries on past the error.
    EXPECT_EQ(describe(run(io, stream->next())), "<end>");
}

// Here "<end>" after an error is a single answer and not a final state: once storage is available
// again, the stream resumes at the very frame it could not hold.
TEST_F(Loopback, AfterRefusedStorageIsReportedTheStreamReadsOn) {
    // A frame buffered in the read buffer, and one read into storage of its own.
    const struct {
        std::size_t length;
        // Each limit is below its frame's length, 16,384 against 40,000 and 65,536 against
        // 100,000, so both payloads are refused.
        std::size_t limit;
    } cases[] = {{40'000, 16 * 1024}, {100'000, 64 * 1024}};
    for (const auto& c : cases) {
        connect();
        SCOPED_TRACE("frame of " + std::to_string(c.length));
        const std::string payload(c.length, 'q');
        asio::write(peer,
                    asio::buffer(concat({frame(bytes_of(payload)), frame(bytes_of("next"))})));
        {
            // The limit applies only within this block. The calls after it have storage again and
            // must find every byte read so far still in place.
            test_support::BufferCapacityLimit limit(c.limit);
            const auto refused = run(io, stream->next());
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().code, std::errc::not_enough_memory);
            EXPECT_EQ(describe(run(io, stream->next())), "<end>");
        }
        EXPECT_EQ(describe(run(io, stream->next())), "frame:" + payload);
        // The following frame comes out whole only if the refusal neither lost nor repeated a
        // byte, since either would shift the next header.
        EXPECT_EQ(describe(run(io, stream->next())), "frame:next");
    }
}

// A field of /proc/self/status in KiB; 0 when it is missing.
std::size_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The name must be followed directly by a colon, so a field that is merely a prefix of a
        // longer name does not match: "Vm" would not select "VmRSS:".
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':')
            continue;
        std::size_t kib = 0;
        // Extraction skips the padding and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        std::istringstream(line.substr(field.size() + 1)) >> kib;
        return kib;
    }
    return 0;
}

TEST_F(Loopback, TheLargestFrameIsHeldOnlyOnce) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the release build: the sanitizer's own bookkeeping is part of the "
                    "memory measured";
#endif
    constexpr std::size_t kLength = bytes_codec::LengthPrefixCodec::kMaxFramable;
    // Sent a chunk at a time, so the sender holds little of the frame itself.
    Bytes chunk(1 << 20);
    // A plain i * 31 repeats every 256 values once cut to a byte. The i / 251 term breaks that
    // period, so bytes displaced within a chunk do not compare equal by accident.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    {
        // Restarts the peak at the memory resident now.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        // The write may sit in the stream's buffer until close flushes it, so a refusal by the
        // kernel only becomes visible in the state checked next.
        clear.close();
        ASSERT_TRUE(clear) << "the peak resident memory cannot be reset";
    }
    const std::size_t before_kib = status_kib("VmRSS");
    ASSERT_GT(before_kib, 0u);

    // The socket buffers cannot hold a frame of this size, so a blocking sender needs its own
    // thread while this one runs the stream. It borrows chunk, which must stay unchanged until the
    // join.
    std::thread sender([this, &chunk] {
        const Bytes header{0xff, 0xff, 0xff, 0xff};
        asio::write(peer, asio::buffer(header));
        // With 2^30 - 1 bytes in all, this makes 1023 full chunks of 1 MiB and a last one that is
        // a byte shorter, which the min takes care of.
        for (std::size_t sent = 0; sent < kLength; sent += chunk.size())
            asio::write(peer, asio::buffer(chunk.data(), std::min(chunk.size(), kLength - sent)));
    });
    const auto got = run(io, stream->next(), std::chrono::seconds(60));
    // Joined ahead of the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    sender.join();
    const std::size_t peak_kib = status_kib("VmHWM") - before_kib;

    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got.value().has_value());
    const Bytes& frame = *got.value();
    ASSERT_EQ(frame.size(), kLength);
    for (std::size_t at = 0; at < kLength; at += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), kLength - at);
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                               frame.begin() + static_cast<std::ptrdiff_t>(at)))
            << "bytes differ in the chunk at " << at;
    }
    // The bound is one and a half times the frame, about 1.5 GiB. One copy with some overhead
    // stays below it, while a second full copy, even a brief one, would not.
    EXPECT_LE(peak_kib * 1024, kLength / 2 * 3)
        << "peak resident memory while reading: " << peak_kib / 1024 << " MiB";
    RecordProperty("peak_resident_kib", std::to_string(peak_kib));
}

TEST_F(Loopback, AReadErrorIsGivenThenEndOfStream) {
    const linger reset{1, 0};  // close with RST
    // Lingering with a time of zero makes close abort the connection. An ordinary close would send
    // a FIN, which the stream would see as a clean end and not as an error.
    ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer.close();
    const auto first = run(io, stream->next());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, std::errc::connection_reset);
    EXPECT_EQ(describe(run(io, stream->next())), "<end>");
}

// Reads n bytes on a thread of its own, so a large send can finish.
std::thread read_on_the_side(tcp::socket& peer, Bytes& into, std::size_t n) {
    // Sized before the thread starts, so the vector never reallocates under the read. The caller
    // must keep both references alive and join before looking at the bytes.
    into.assign(n, 0);
    return std::thread([&peer, &into] { asio::read(peer, asio::buffer(into)); });
}

TEST_F(Loopback, FramesOfEveryHeaderSizeReachThePeerByteForByte) {
    // The lengths sit on both sides of each step in header size. The header has 6, 14, 22 or 30
    // bits for the length, so 63 fits in one byte and 64 needs two, 16,383 fits in two and 16,384
    // needs three, and 4,194,304 is the first to need four.
    for (std::size_t len : {0UL, 63UL, 64UL, 16383UL, 16384UL, 4194303UL, 4194304UL}) {
        Bytes payload(len);
        for (std::size_t i = 0; i < len; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes expected = frame(payload);
        Bytes got;
        auto reader = read_on_the_side(peer, got, expected.size());
        const auto sent = run(io, stream->send_bytes(payload));
        reader.join();
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        EXPECT_EQ(got, expected) << "payload of " << len;
    }
}

TEST_F(Loopback, ASendPastItsTimeOutKeepsItsFrameAheadOfTheNext) {
    stream->send_timeout_ms = 200;
    // Far more than the socket buffers hold while the peer reads nothing.
    const Bytes big(64 << 20, 'b');
    // The timeout strikes when part of the frame is already with the kernel. That part cannot be
    // taken back, so the stream has to keep the remainder.
    const auto timed_out = run(io, stream->send_bytes(big));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message, "deadline has elapsed");

    stream->send_timeout_ms = 0;  // waits as long as the peer needs
    const Bytes expected = concat({frame(big), frame(bytes_of("after"))});
    Bytes got;
    auto reader = read_on_the_side(peer, got, expected.size());
    // This send first has to write out what is left of the big frame. Otherwise the peer would
    // count the bytes of "after" as part of the earlier payload.
    const auto sent = run(io, stream->send_bytes(bytes_of("after")));
    reader.join();
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(got, expected);
}

TEST_F(Loopback, AWriteToAClosedPeerIsAnErrorNotASignal) {
    peer.close();
    Status sent = success();
    // The first sends may succeed, because the kernel accepts data before the peer's reset comes
    // back. Up to 50 attempts with 5 ms pauses leave about 250 ms for it to arrive. An
    // unsuppressed SIGPIPE would kill the test process.
    for (int i = 0; i < 50 && sent.ok(); ++i) {
        sent = run(io, stream->send_bytes(Bytes(1024, 'c')));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().code == std::errc::broken_pipe ||
                sent.error().code == std::errc::connection_reset)
        << sent.error().message;
}

TEST_F(Loopback, MessageStreamSendWritesOneFrameOfTheEncodedPacket) {
    rendezvous::RendezvousPacket packet;
    // The variant index follows from field numbers: the field kFirstMember maps to alternative 1,
    // which leaves alternative 0 outside this numbering.
    packet.body.emplace<rendezvous::kDiscardedNoticeField - rendezvous::kFirstMember + 1>();
    const Bytes expected = frame(rendezvous::encode_rendezvous_packet(packet));
    // Ownership of the connection moves into the message stream, so the fixture's own stream must
    // not be used after this line.
    stream::MessageStream message_stream(std::move(*stream));
    const auto sent = run(io, message_stream.send(packet));
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    Bytes got(expected.size());
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, expected);
}

// A byte stream whose writes take nothing: no real peer does that.
class ZeroWriteStream final : public ByteStream {
public:
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override {
        co_return IoResult{asio::error::eof, 0};
    }
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t>) override {
        // Success with a count of zero: neither an error to pass on nor any progress.
        co_return IoResult{{}, 0};
    }
    asio::awaitable<boost::system::error_code> flush() override {
        co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> shutdown() override {
        co_return boost::system::error_code{};
    }
};

// A byte stream whose reads hand out scripted pieces, then the end of input; a piece may
// come with an error, as no socket gives bytes.
class ScriptedReads final : public ByteStream {
public:
    // One scripted read result. The error is handed out together with the last of the bytes, not
    // after them.
    struct Read {
        Bytes bytes;
        boost::system::error_code ec;
    };
    explicit ScriptedReads(std::vector<Read> reads) : reads_(std::move(reads)) {}

    // A piece larger than the caller's buffer is spread over several calls, and its error is held
    // back until the final part. For example, 100 bytes read through a 60-byte buffer give 60
    // without an error, then 40 with it.
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into) override {
        if (next_ == reads_.size()) co_return IoResult{asio::error::eof, 0};
        Read& read = reads_[next_];
        const std::size_t n = std::min(into.size(), read.bytes.size());
        std::copy_n(read.bytes.begin(), n, into.begin());
        read.bytes.erase(read.bytes.begin(), read.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        // Decided after the erase, since only an emptied piece may report its error and let the
        // script advance.
        const boost::system::error_code ec =
            read.bytes.empty() ? read.ec : boost::system::error_code{};
        if (read.bytes.empty()) ++next_;
        co_return IoResult{ec, n};
    }
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
        co_return IoResult{{}, bytes.size()};
    }
    asio::awaitable<boost::system::error_code> flush() override {
        co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> shutdown() override {
        co_return boost::system::error_code{};
    }

private:
    std::vector<Read> reads_;
    std::size_t next_ = 0;
};

TEST(TcpMessageStream, AReadGivenUpOnThatCompletedALargeFrameStillDeliversIt) {
    const Bytes payload(100'000, 'g');
    const Bytes whole = frame(payload);
    // The 100,003-byte frame is split after kBufferSize bytes. The second read brings all the rest
    // together with operation_aborted, as when a cancellation meets a read that has just finished.
    const std::size_t first = TcpMessageStream::kBufferSize;
    asio::io_context io;
    TcpMessageStream s(
        std::make_unique<ScriptedReads>(std::vector<ScriptedReads::Read>{
            {Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first)), {}},
            {Bytes(whole.begin() + static_cast<std::ptrdiff_t>(first), whole.end()),
             asio::error::operation_aborted}}),
        {});
    const auto given_up = run(io, s.next());
    ASSERT_FALSE(given_up.ok());
    EXPECT_EQ(given_up.error().code, std::errc::operation_canceled);
    // The cancelled call reported the error, yet the bytes that came with it count. Had they been
    // dropped, the frame could never be completed, as the script has nothing left but the end of
    // input.
    EXPECT_EQ(describe(run(io, s.next())), "frame:" + std::string(payload.begin(), payload.end()));
    EXPECT_EQ(describe(run(io, s.next())), "<end>");
}

TEST(TcpMessageStream, AWriteOfNothingIsAFailureToWriteTheFrame) {
    asio::io_context io;
    TcpMessageStream s(std::make_unique<ZeroWriteStream>(), {});
    // Retrying a write that takes nothing and reports nothing would loop forever, so the stream
    // must turn it into an error of its own.
    const auto sent = run(io, s.send_bytes(bytes_of("x")));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "failed to write frame to transport");
}

// The counter nonce: the frame's sequence number, little-endian, in the first 8 bytes.
Bytes open_as_peer(const Bytes& key, std::uint64_t seq, const Bytes& sealed) {
    std::uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
    // Sequence 1 gives a nonce of 1 followed by zeros, and 258 gives 2, 1 and then zeros.
    for (int i = 0; i < 8; ++i)
        nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    // Without this check the subtraction below would wrap around for input shorter than the
    // authentication tag and ask for an enormous vector.
    if (sealed.size() < crypto_secretbox_MACBYTES) return bytes_of("<short>");
    Bytes plain(sealed.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce, key.data()) !=
        0)
        return bytes_of("<unopened>");
    return plain;
}

// The inverse of open_as_peer: same key and sequence number, with the output longer than the plain
// text by the size of the tag.
Bytes seal_as_peer(const Bytes& key, std::uint64_t seq, const Bytes& plain) {
    std::uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
    for (int i = 0; i < 8; ++i)
        nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    Bytes sealed(plain.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce, key.data());
    return sealed;
}

TEST_F(Loopback, KeyedFramesOpenAtThePeerAndADamagedOneEndsNothing) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    const Bytes key(32, 0x42);
    testing::install_session_key(
        *stream, rendezvous::SessionKey(std::span<const std::uint8_t, 32>(key.data(), 32)));

    // The first sealed frame carries sequence number 1, not 0, and each further frame adds one.
    for (std::uint64_t seq = 1; seq <= 2; ++seq) {
        const Bytes plain = bytes_of("frame " + std::to_string(seq));
        const auto sent = run(io, stream->send_bytes(plain));
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        Bytes header(1);
        asio::read(peer, asio::buffer(header));
        // Reading a single header byte is enough here: "frame 1" is 7 bytes and the tag 16, so the
        // header is 23 << 2 = 92, and shifting back gives 23.
        Bytes sealed(header[0] >> 2);
        asio::read(peer, asio::buffer(sealed));
        EXPECT_EQ(open_as_peer(key, seq, sealed), plain);
    }

    // Numbering starts at 1 again although the stream has already sent two frames, because each
    // direction keeps its own count.
    Bytes damaged = seal_as_peer(key, 1, bytes_of("one"));
    // One flipped bit is enough for authentication to fail, while the frame's length, and with it
    // the framing, stays intact.
    damaged.back() ^= 1;
    asio::write(
        peer, asio::buffer(concat({frame(damaged), frame(seal_as_peer(key, 2, bytes_of("two")))})));
    EXPECT_EQ(describe(run(io, stream->next())), "decryption error");
    // This frame was sealed with number 2, so it opens only if the damaged one before it used up
    // number 1.
    EXPECT_EQ(describe(run(io, stream->next())), "frame:two");
}

TEST(TcpMessageStream, ReleaseWipesTheKey) {
    const Bytes key(32, 0x42);
    // Released in storage of our own, which stays readable after the destructor ran.
    alignas(TcpMessageStream) std::array<std::uint8_t, sizeof(TcpMessageStream)> storage{};
    auto* placed = new (storage.data()) TcpMessageStream(std::make_unique<ZeroWriteStream>(), {});
    testing::install_session_key(
        *placed, rendezvous::SessionKey(std::span<const std::uint8_t, 32>(key.data(), 32)));
    const auto* held = placed->session_key()->key().data();
    // The key has to lie inside the object itself. Were it on the heap, the read after destruction
    // would touch freed memory, and watching this storage would prove nothing about the key.
    ASSERT_TRUE(held >= storage.data() && held + 32 <= storage.data() + storage.size());
    // Confirms that the nonzero key really is at this place, so the zeros found later can only
    // come from the destructor.
    EXPECT_EQ(Bytes(held, held + 32), key);
    // An object made by placement new is not destroyed automatically, so the destructor is called
    // by hand. The array only provides the bytes.
    placed->~TcpMessageStream();
    EXPECT_EQ(Bytes(held, held + 32), Bytes(32, 0));
}

}  // namespace
}  // namespace qtx_common::tcp
