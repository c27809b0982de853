#include "qtx_common/net/proxy/buffered_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qtx_common::proxy {

namespace asio = boost::asio;
using tcp::IoResult;

BufferedStream::BufferedStream(std::unique_ptr<tcp::ByteStream> inner)
    : inner_(std::move(inner)), read_buffer_(kBufferSize) {
    write_buffer_.reserve(kBufferSize);
}

std::span<const std::uint8_t> BufferedStream::buffered() const {
    return {read_buffer_.data() + read_pos_, read_end_ - read_pos_};
}

void BufferedStream::consume(std::size_t n) {
    read_pos_ += std::min(n, read_end_ - read_pos_);
    if (read_pos_ == read_end_) read_pos_ = read_end_ = 0;
}

asio::awaitable<IoResult> BufferedStream::fill() {
    if (read_pos_ > 0 && read_end_ == read_buffer_.size()) {
        std::memmove(read_buffer_.data(), read_buffer_.data() + read_pos_, read_end_ - read_pos_);
        read_end_ -= read_pos_;
        read_pos_ = 0;
    }
    auto [ec, n] = co_await inner_->read_some(
        std::span(read_buffer_.data() + read_end_, read_buffer_.size() - read_end_));
    read_end_ += n;
    co_return IoResult{ec, n};
}

asio::awaitable<IoResult> BufferedStream::read_some(std::span<std::uint8_t> into) {
    if (into.empty()) co_return IoResult{{}, 0};
    if (read_pos_ == read_end_) {
        if (into.size() >= read_buffer_.size()) co_return co_await inner_->read_some(into);
        auto [ec, n] = co_await fill();
        if (n == 0) co_return IoResult{ec, 0};
    }
    const auto available = buffered();
    const std::size_t n = std::min(into.size(), available.size());
    std::memcpy(into.data(), available.data(), n);
    consume(n);
    co_return IoResult{{}, n};
}

asio::awaitable<boost::system::error_code> BufferedStream::write_out() {
    std::size_t written = 0;
    boost::system::error_code failure;
    while (written < write_buffer_.size()) {
        auto [ec, n] = co_await inner_->write_some(
            std::span(write_buffer_.data() + written, write_buffer_.size() - written));
        written += n;
        if (ec) {
            failure = ec;
            break;
        }
        if (n == 0) {
            failure = make_error_code(StreamErrc::write_zero);
            break;
        }
    }
    // What was written leaves the buffer even when the rest could not be.
    write_buffer_.erase(write_buffer_.begin(),
                        write_buffer_.begin() + static_cast<std::ptrdiff_t>(written));
    co_return failure;
}

asio::awaitable<IoResult> BufferedStream::write_some(std::span<const std::uint8_t> bytes) {
    if (write_buffer_.size() + bytes.size() > kBufferSize && !write_buffer_.empty()) {
        if (auto ec = co_await write_out(); ec) co_return IoResult{ec, 0};
    }
    if (bytes.size() >= kBufferSize) co_return co_await inner_->write_some(bytes);
    write_buffer_.insert(write_buffer_.end(), bytes.begin(), bytes.end());
    co_return IoResult{{}, bytes.size()};
}

asio::awaitable<boost::system::error_code> BufferedStream::flush() {
    if (auto ec = co_await write_out(); ec) co_return ec;
    co_return co_await inner_->flush();
}

asio::awaitable<boost::system::error_code> BufferedStream::shutdown() {
    if (auto ec = co_await flush(); ec) co_return ec;
    co_return co_await inner_->shutdown();
}

}  // namespace qtx_common::proxy
