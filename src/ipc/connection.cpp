#include "halvoran/ipc/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"

namespace libhalvoran::ipc {

namespace {

using qtx_common::net::deadline_after;
using qtx_common::net::deadline_elapsed;
using qtx_common::net::DeadlineGuard;

}  // namespace

IpcConnection::IpcConnection(Stream socket) : socket_(std::move(socket)) {
    // Only a hint: a read that finds no room grows the buffer itself.
    (void)read_buffer_.reserve_free(kBufferSize);
    write_buffer_.reserve(kBufferSize);
    text_.reserve(128);
}

asio::awaitable<Status> IpcConnection::send(const Data& message) {
    text_.clear();
    write_data_json(text_, message);
    if (auto encoded = codec_.encode(
            {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()}, write_buffer_);
        !encoded)
        co_return encoded.error();
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(write_buffer_), qtx_common::net::kAwait);
    // What was not written stays for the next send.
    write_buffer_.erase(write_buffer_.begin(),
                        write_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return qtx_common::make_error(ec);
    if (!write_buffer_.empty())
        co_return qtx_common::make_error("failed to write frame to transport",
                                         std::make_error_code(std::errc::io_error));
    co_return qtx_common::success();
}

asio::awaitable<Received> IpcConnection::next() {
    return next_until(std::nullopt);
}

asio::awaitable<Received> IpcConnection::next_timeout(std::uint64_t ms) {
    return next_until(deadline_after(ms));
}

asio::awaitable<Received> IpcConnection::next_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    using qtx_common::make_error;
    if (errored_) {
        errored_ = false;
        co_return make_error("reset by the peer",
                             std::make_error_code(std::errc::connection_reset));
    }
    for (;;) {
        auto decoded = codec_.decode(read_buffer_);
        if (decoded.failed()) {
            errored_ = true;
            co_return make_error(decoded.error);
        }
        if (decoded.has_frame()) co_return read_data_frame(decoded.frame);
        if (end_of_stream_) {
            if (read_buffer_.empty())
                co_return make_error("reset by the peer",
                                     std::make_error_code(std::errc::connection_reset));
            errored_ = true;
            co_return make_error("bytes remaining on stream",
                                 std::make_error_code(std::errc::io_error));
        }

        // Grown only when full, so the buffer holds at most twice the bytes that arrived,
        // whatever length a header announced.
        if (read_buffer_.free_space() == 0 && !read_buffer_.reserve_free(kBufferSize)) {
            errored_ = true;
            co_return make_error(
                fmt::format("out of memory buffering a frame of {} bytes", codec_.awaited_length()),
                std::make_error_code(std::errc::not_enough_memory));
        }
        auto room = read_buffer_.prepare(read_buffer_.free_space());
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!deadline) {
            std::tie(ec, n) =
                co_await socket_.async_read_some(asio::buffer(room), qtx_common::net::kAwait);
        } else if (std::chrono::steady_clock::now() >= *deadline) {
            // Bytes that have already arrived still count: one last read that does not wait.
            ssize_t got = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
            if (got > 0) {
                n = static_cast<std::size_t>(got);
            } else if (got == 0) {
                ec = asio::error::eof;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                co_return deadline_elapsed();
            } else {
                ec.assign(errno, boost::system::system_category());
            }
        } else {
            DeadlineGuard guard(co_await asio::this_coro::executor, *deadline);
            std::tie(ec, n) = co_await socket_.async_read_some(
                asio::buffer(room),
                asio::bind_cancellation_slot(guard.slot(), qtx_common::net::kAwait));
            guard.done();
            // Cut short by the deadline: the next round takes a last look at the socket.
            if (guard.fired() && ec == asio::error::operation_aborted) continue;
        }
        read_buffer_.commit(n);
        if (ec == asio::error::eof) {
            end_of_stream_ = true;
        } else if (ec) {
            errored_ = true;
            co_return make_error(ec);
        }
    }
}

}  // namespace libhalvoran::ipc
