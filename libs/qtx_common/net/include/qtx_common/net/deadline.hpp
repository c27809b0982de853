// Deadlines of network operations: when one falls, how a pending operation is cut short,
// and the error it then gives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "qtx_common/result.hpp"

namespace qtx_common::net {

// Now plus ms on the monotonic clock; now plus 30 years when the sum would overflow.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms);

// "deadline has elapsed" (timed_out): what an operation gives when its deadline passes.
Error deadline_elapsed();
// That error itself, not an I/O error that happens to be a time-out.
bool is_deadline_elapsed(const Error& error);

// Cancels one asynchronous operation when a deadline passes while it is still pending.
class DeadlineGuard {
public:
    DeadlineGuard(const boost::asio::any_io_executor& executor,
                  std::chrono::steady_clock::time_point deadline)
        : state_(std::make_shared<State>()), timer_(executor, deadline) {
        timer_.async_wait([state = state_](boost::system::error_code ec) {
            if (ec || !state->pending) return;
            state->fired = true;
            state->signal.emit(boost::asio::cancellation_type::total);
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

// Hands any cancellation that reaches the caller's slot to one operation as terminal: the
// operations of Asio's SSL stream and of Beast's WebSocket stream hear no other type once
// they run. Bind the operation to slot(); the caller's slot is cleared on destruction.
class TerminalCancellation {
public:
    explicit TerminalCancellation(boost::asio::cancellation_slot caller) : caller_(caller) {
        if (caller_.is_connected())
            caller_.assign([this](boost::asio::cancellation_type) {
                signal_.emit(boost::asio::cancellation_type::terminal);
            });
    }
    ~TerminalCancellation() {
        if (caller_.is_connected()) caller_.clear();
    }
    TerminalCancellation(const TerminalCancellation&) = delete;
    TerminalCancellation& operator=(const TerminalCancellation&) = delete;

    boost::asio::cancellation_slot slot() { return signal_.slot(); }

private:
    boost::asio::cancellation_slot caller_;
    boost::asio::cancellation_signal signal_;
};

}  // namespace qtx_common::net
