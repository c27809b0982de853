#include "qtx_common/net/tcp/tcp_stream.hpp"

#include <boost/asio/error.hpp>

#include <span>
#include <system_error>
#include <utility>

#include "qtx_common/net/await.hpp"
#include "qtx_common/net/timeout.hpp"

namespace qtx_common::tcp {

namespace testing {
void install_session_key(TcpMessageStream& stream, rendezvous::SessionKey key) {
    stream.session_key_.emplace(std::move(key));
}
}  // namespace testing

namespace {

Error out_of_memory() {
    return make_error("out of memory buffering a frame",
                      std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace

TcpMessageStream::TcpMessageStream(std::unique_ptr<ByteStream> stream,
                                   asio::ip::tcp::endpoint local)
    : local_addr(std::move(local)), stream_(std::move(stream)) {
    // Only a hint: a buffer that finds no room grows itself.
    (void)read_buffer_.reserve_free(kBufferSize);
    (void)write_buffer_.reserve_free(kBufferSize);
}

asio::awaitable<Status> TcpMessageStream::send_bytes(Frame payload) {
    // Sealed only once awaited.
    co_return co_await write_frame(net::sealed_when_keyed(session_key_, std::move(payload)));
}

asio::awaitable<Status> TcpMessageStream::write_frame(std::shared_ptr<const Frame> payload) {
    return net::with_send_timeout_ms(send_timeout_ms, send_frame(std::move(payload)));
}

asio::awaitable<Status> TcpMessageStream::send_frame(std::shared_ptr<const Frame> payload) {
    if (write_buffer_.size() >= kBufferSize) {
        if (auto flushed = co_await flush(); !flushed) co_return flushed;
    }
    if (auto encoded = codec_.encode(*payload, write_buffer_); !encoded) {
        if (encoded.error().code == std::errc::not_enough_memory) co_return out_of_memory();
        co_return encoded.error();
    }
    co_return co_await flush();
}

asio::awaitable<Status> TcpMessageStream::flush() {
    while (!write_buffer_.empty()) {
        auto [ec, n] = co_await stream_->write_some(write_buffer_.view());
        // What was written leaves the buffer even when the write then failed.
        write_buffer_.consume(n);
        if (ec) co_return net::io_error(ec);
        if (n == 0)
            co_return make_error("failed to write frame to transport",
                                 std::make_error_code(std::errc::io_error));
    }
    if (auto ec = co_await stream_->flush(); ec) co_return net::io_error(ec);
    co_return success();
}

NextFrame TcpMessageStream::deliver(std::span<const std::uint8_t> bytes) {
    return deliver(Frame(bytes.begin(), bytes.end()));
}

NextFrame TcpMessageStream::deliver(Frame frame) {
    return net::open_when_keyed(session_key_, std::move(frame));
}

std::span<std::uint8_t> TcpMessageStream::read_room() {
    if (assembly_.active()) return assembly_.prepare();
    // Grown only when full, so memory follows the bytes that arrived, not the length a header
    // announced. A large frame is read on into storage of its own, which is then handed over
    // as it is; smaller ones share reads with the frames around them.
    if (read_buffer_.free_space() == 0) {
        // A frame already whole in the buffer (its read came with an error) is decoded after
        // the next read instead.
        const std::size_t awaited = codec_.awaited_length();
        if (awaited > kLargeFrame && awaited > read_buffer_.size()) {
            if (!assembly_.start(codec_, read_buffer_)) return {};
            return assembly_.prepare();
        }
        if (!read_buffer_.reserve_free(kBufferSize)) return {};
    }
    return read_buffer_.prepare(read_buffer_.free_space());
}

asio::awaitable<NextFrame> TcpMessageStream::next() {
    if (errored_) {
        errored_ = false;
        readable_ = false;
        co_return std::optional<Frame>();
    }
    for (;;) {
        if (readable_) {
            auto decoded = codec_.decode(read_buffer_);
            if (decoded.failed()) {
                errored_ = true;
                co_return make_error(decoded.error);
            }
            if (decoded.has_frame()) co_return deliver(decoded.frame);
            if (end_of_input_) {
                // A header already taken off the buffer still leaves its frame unfinished.
                if (!read_buffer_.empty() || codec_.awaits_payload() || assembly_.active()) {
                    errored_ = true;
                    co_return make_error("bytes remaining on stream",
                                         std::make_error_code(std::errc::io_error));
                }
                readable_ = false;
                co_return std::optional<Frame>();
            }
            readable_ = false;
        }
        // After the end of input a byte stream only repeats it, and Asio's reactor may not
        // try the read again until the next readiness event, which never comes.
        if (end_of_input_) co_return std::optional<Frame>();
        // Looked at before a read rather than after one, so a read given up on after it
        // completed the frame still delivers it.
        if (assembly_.complete()) co_return deliver(assembly_.take());

        const auto room = read_room();
        if (room.empty()) {
            errored_ = true;
            co_return out_of_memory();
        }
        auto [ec, n] = co_await stream_->read_some(room);
        if (assembly_.active()) {
            assembly_.commit(n);
        } else {
            read_buffer_.commit(n);
        }
        if (ec == asio::error::operation_aborted) {
            // The caller gave up waiting: nothing is lost, the next call goes on.
            co_return net::io_error(ec);
        }
        if (ec && ec != asio::error::eof) {
            errored_ = true;
            co_return net::io_error(ec);
        }
        if (n == 0) {
            if (end_of_input_) co_return std::optional<Frame>();
            end_of_input_ = true;
        } else {
            end_of_input_ = false;
        }
        readable_ = true;
    }
}

}  // namespace qtx_common::tcp
