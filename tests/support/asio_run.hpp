// Runs one coroutine on an io_context for a bounded time and hands back its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace test_support {

// None when the task had not finished within the limit. A cancellation slot, when given, is
// bound to the task.
template <class T>
std::optional<T> run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                               boost::asio::cancellation_slot slot = {},
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Shared: a task left unfinished may still run if the io_context runs again.
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            out->emplace(co_await std::move(task));
        },
        boost::asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        }));
    io.run_for(limit);
    io.restart();
    return std::move(*out);
}

}  // namespace test_support
