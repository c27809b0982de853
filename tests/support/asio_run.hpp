// Runs coroutines on an io_context with a time limit, for the network tests.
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
#include <stdexcept>
#include <utility>

namespace test_support {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(std::shared_ptr<std::optional<T>> out,
                                          boost::asio::awaitable<T> task) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts task on io; returns where its result will be once io has run far enough. Shared: a
// task left unfinished may still run if the io_context runs again. A cancellation slot, when
// given, is bound to the task.
template <class T>
std::shared_ptr<std::optional<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                                        boost::asio::cancellation_slot slot = {}) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, detail::store_result(out, std::move(task)),
                          boost::asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                          }));
    return out;
}

// Runs io until done holds a value; throws when limit passes first.
template <class T>
void run_until_done(boost::asio::io_context& io, const std::optional<T>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the task ran past its time limit");
        io.run_one_for(std::chrono::milliseconds(20));
        if (io.stopped()) io.restart();
    }
}

// Runs task on io to its end, at most limit, and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto out = spawn(io, std::move(task));
    run_until_done(io, *out, limit);
    return std::move(**out);
}

// Runs io for at most limit; none when the task had not finished by then.
template <class T>
std::optional<T> run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                               boost::asio::cancellation_slot slot = {},
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto out = spawn(io, std::move(task), slot);
    io.run_for(limit);
    io.restart();
    return std::move(*out);
}

}  // namespace test_support
