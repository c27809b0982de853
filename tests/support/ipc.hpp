// Test support for the IPC tests: running a coroutine on a local io_context, raw frames, and
// short temporary directories for Unix socket paths.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvoran/ipc/connection.hpp"
#include "qtx_common/bytes_codec.hpp"

namespace ipc_test {

namespace asio = boost::asio;
namespace ipc = libhalvoran::ipc;
using Bytes = std::vector<std::uint8_t>;

template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}

// Runs io until task has finished (other tasks on io run meanwhile) and returns its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, store_into(out, std::move(task)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    while (!out && io.run_one()) {
    }
    if (!out) throw std::runtime_error("the task never finished: the io_context ran out of work");
    return std::move(*out);
}

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// One frame of the length-prefixed codec holding payload.
inline Bytes frame(std::string_view payload) {
    Bytes out;
    qtx_common::bytes_codec::LengthPrefixCodec codec;
    if (!codec.encode({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, out))
        throw std::runtime_error("payload too long to frame");
    return out;
}

inline Bytes header(std::size_t payload_len) {
    Bytes out;
    if (!qtx_common::bytes_codec::LengthPrefixCodec::encode_header(payload_len, out))
        throw std::runtime_error("payload length too long to frame");
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Blocking write on a socket that is never used asynchronously.
inline void write_all(ipc::Stream& socket, const Bytes& bytes) {
    asio::write(socket, asio::buffer(bytes));
}

// The message of a failed result, or "<ok>".
template <class T>
std::string error_text(const qtx_common::Result<T>& result) {
    return result.ok() ? std::string("<ok>") : result.error().message;
}

// A fresh directory directly under /tmp, short enough for socket paths (108 bytes).
class ShortTempDir {
public:
    ShortTempDir() {
        std::string pattern = "/tmp/hvipc_XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ShortTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ShortTempDir(const ShortTempDir&) = delete;
    ShortTempDir& operator=(const ShortTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace ipc_test
