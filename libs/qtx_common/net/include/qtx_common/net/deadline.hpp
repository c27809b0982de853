// Deadlines of network operations: when one falls, how a pending operation is cut short,
// and the error it then gives; and how a caller's cancellation becomes an error value.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "qtx_common/error_category.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::net {

// Now plus ms on the monotonic clock; now plus 30 years when the sum would overflow.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

enum class DeadlineErrc { elapsed = 1 };
using qtx_common::make_error_code;

// "deadline has elapsed" (a time-out): what an operation gives when its deadline passes.
Error deadline_elapsed();
// That error itself, not an I/O error that happens to be a time-out.
bool is_deadline_elapsed(const Error& error);

// "Operation canceled": what an operation gives when its caller cancels it.
Error cancelled();

// Cancels one asynchronous operation when a deadline passes while it is still pending. The
// type is terminal, which the default filter of every coroutine and of Asio's and Beast's
// composed operations lets through.
class DeadlineGuard {
public:
    DeadlineGuard(const boost::asio::any_io_executor& executor,
                  std::chrono::steady_clock::time_point deadline)
        : state_(std::make_shared<State>()), timer_(executor, deadline) {
        timer_.async_wait([state = state_](boost::system::error_code ec) {
            if (ec || !state->pending) return;
            state->fired = true;
            state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
    // The timer's own destruction cancels its wait; cancel() could throw, a destructor must not.
    ~DeadlineGuard() { state_->pending = false; }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    // Bind the guarded operation to this slot.
    boost::asio::cancellation_slot slot() { return state_->signal.slot(); }
    // Call when the operation has completed; a late timer then does nothing.
    void done() { state_->pending = false; }
    bool fired() const { return state_->fired; }
    // Also cancels the guarded operation when outer is cancelled (the caller's own
    // cancellation), without counting as the deadline.
    void follow(boost::asio::cancellation_slot outer) {
        if (!outer.is_connected()) return;
        outer.assign([state = state_](boost::asio::cancellation_type type) {
            if (state->pending) state->signal.emit(type);
        });
    }

private:
    // Shared with the timer's handler, which may run after this guard is gone.
    struct State {
        boost::asio::cancellation_signal signal;
        bool pending = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

// Whether a coroutine's cancellation state has recorded a cancellation. Ask it through
// `co_await this_coro::cancellation_state`: unlike other co_awaits, that one never throws.
inline bool cancel_requested(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// A cancelled coroutine throws at its next co_await. Wrapped in this, an operation ends its
// caller's cancellation with cancelled() instead, whatever it was doing then; what it held
// is released as its frames unwind. Return it from a plain function, not a coroutine: a
// coroutine's own co_await would throw before this runs.
template <class T>
boost::asio::awaitable<Result<T>> ending_cancellation(boost::asio::awaitable<Result<T>> op) {
    const boost::asio::cancellation_state state =
        co_await boost::asio::this_coro::cancellation_state;
    std::optional<Result<T>> result;
    try {
        // Not started once a cancellation is recorded: it would reach no operation.
        if (!cancel_requested(state)) result.emplace(co_await std::move(op));
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (!result || cancel_requested(state)) co_return cancelled();
    co_return std::move(*result);
}

}  // namespace qtx_common::net

template <>
struct qtx_common::ErrorTable<qtx_common::net::DeadlineErrc> {
    static constexpr const char* name = "deadline";
    static constexpr ErrorEntry<net::DeadlineErrc> entries[] = {
        {net::DeadlineErrc::elapsed, "deadline has elapsed", std::errc::timed_out},
    };
};
template <>
struct std::is_error_code_enum<qtx_common::net::DeadlineErrc> : std::true_type {};
