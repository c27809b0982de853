// What every probe thread does: run its work to completion on a single-threaded runtime of
// its own, and end the process when the runtime cannot be had.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace libhalvoran::common::detail {

// Writes the message to standard error and aborts: a broken invariant that nothing catches.
[[noreturn]] void end_process(std::string_view message);

// One thread, with I/O and timers: the first timer brings up the reactor, so a runtime that
// cannot have one fails here rather than in the middle of the work.
inline void build_runtime(std::optional<boost::asio::io_context>& io) {
    try {
        io.emplace(1);
        boost::asio::steady_timer warm_up(*io);
    } catch (const std::exception&) {
        end_process("Failed building the Runtime");
    }
}

template <class T>
boost::asio::awaitable<void> keep_result(std::optional<T>& out, boost::asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}

// The task's result once the runtime has no work left; the runtime goes with the call.
template <class T>
T run_on_own_runtime(boost::asio::awaitable<T> task) {
    std::optional<boost::asio::io_context> io;
    build_runtime(io);
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(*io, keep_result(out, std::move(task)),
                          [&failure](std::exception_ptr e) { failure = std::move(e); });
    io->run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_on_own_runtime(boost::asio::awaitable<void> task) {
    std::optional<boost::asio::io_context> io;
    build_runtime(io);
    std::exception_ptr failure;
    boost::asio::co_spawn(*io, std::move(task),
                          [&failure](std::exception_ptr e) { failure = std::move(e); });
    io->run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace libhalvoran::common::detail
