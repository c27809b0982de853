// Any asynchronous operation bounded by a time-out in milliseconds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::net {

namespace detail {

// co_spawn gives a default value beside an exception, which Result has not.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> optional_result(
    boost::asio::awaitable<Result<T>> op) {
    co_return co_await std::move(op);
}

}  // namespace detail

// The operation's result, or "deadline has elapsed" once now + ms has passed with the
// operation still pending; the operation is then cancelled. An operation that completes by
// the time the deadline is noticed wins, so with 0 one that completes at once succeeds.
// Cancelling the caller cancels the operation and gives net::cancelled().
template <class T>
boost::asio::awaitable<Result<T>> with_timeout_ms(std::uint64_t ms,
                                                  boost::asio::awaitable<Result<T>> op) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    const asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    // A cancellation recorded before this started reaches no operation started now.
    if (net::cancel_requested(outer)) co_return net::cancelled();
    net::DeadlineGuard guard(executor, net::deadline_after(ms));
    guard.follow(outer.slot());
    // The operation runs in a coroutine of its own, so the deadline's cancellation stays
    // with it; its exception comes back as a value.
    std::exception_ptr failure;
    std::optional<Result<T>> result;
    try {
        std::tie(failure, result) =
            co_await asio::co_spawn(executor, detail::optional_result(std::move(op)),
                                    asio::bind_cancellation_slot(guard.slot(), kAwait));
    } catch (const boost::system::system_error& e) {
        // This coroutine's own co_await throws when the caller was cancelled before it.
        if (e.code() != asio::error::operation_aborted) throw;
    }
    guard.done();
    if (!failure && !result) co_return net::cancelled();
    const bool ended = failure || !result->ok();
    if (guard.fired() && ended) co_return net::deadline_elapsed();
    if (net::cancel_requested(outer) && ended) co_return net::cancelled();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

// A message stream's send time-out, where 0 means none.
template <class T>
boost::asio::awaitable<Result<T>> with_send_timeout_ms(std::uint64_t ms,
                                                       boost::asio::awaitable<Result<T>> op) {
    if (ms == 0) return op;
    return with_timeout_ms(ms, std::move(op));
}

}  // namespace qtx_common::net
