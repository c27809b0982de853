// Any asynchronous operation bounded by a time-out in milliseconds.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "qtx_common/net/deadline.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::socket_client {

namespace detail {

// The deadline emits total cancellation, which a coroutine filters out by default. The
// optional is for co_spawn, which needs a default value to go with an exception.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> accepting_total_cancellation(
    boost::asio::awaitable<Result<T>> op) {
    co_await boost::asio::this_coro::reset_cancellation_state(
        boost::asio::enable_total_cancellation());
    co_return co_await std::move(op);
}

}  // namespace detail

// The operation's result, or "deadline has elapsed" once now + ms has passed with the
// operation still pending; the operation is then cancelled. An operation that completes by
// the time the deadline is noticed wins, so with 0 one that completes at once succeeds.
// Cancelling the caller cancels the operation too.
template <class T>
boost::asio::awaitable<Result<T>> with_timeout_ms(std::uint64_t ms,
                                                  boost::asio::awaitable<Result<T>> op) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    net::DeadlineGuard guard(executor, net::deadline_after(ms));
    const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    guard.follow(outer.slot());
    auto [failure, result] = co_await asio::co_spawn(
        executor, detail::accepting_total_cancellation(std::move(op)),
        asio::bind_cancellation_slot(guard.slot(), asio::as_tuple(asio::use_awaitable)));
    guard.done();
    if (guard.fired() && (failure || !result->ok())) co_return net::deadline_elapsed();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace qtx_common::socket_client
