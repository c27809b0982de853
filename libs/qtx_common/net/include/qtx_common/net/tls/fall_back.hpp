// The TLS fall-back chain that the WebSocket and HTTPS-proxy connects walk: the attempts they
// make while attempts fail, as a table of steps, and the walk over it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::tls {

// One attempt: its stack and whether it accepts any certificate; undecided verifies.
struct Step {
    TlsType stack = TlsType::Plain;
    std::optional<bool> accept_invalid;

    bool any_certificate() const { return accept_invalid.value_or(false); }
    bool operator==(const Step&) const = default;
};

// Whether an undecided attempt over the system's stack is followed by one accepting any
// certificate.
enum class SystemRetry : std::uint8_t { none, any_certificate };

// The attempts, in order, while they fail: the first stack with the choice; after an
// undecided built-in attempt, the built-in stack accepting any certificate; then, unless the
// built-in stack came from the cache, the system's stack with the first choice; after an
// undecided system attempt, with SystemRetry::any_certificate, the system's stack accepting
// any certificate. A plain connection is one attempt.
class Chain {
public:
    Chain(TlsType first, bool from_cache, std::optional<bool> choice, SystemRetry retry);

    std::size_t size() const { return size_; }
    const Step& operator[](std::size_t i) const { return steps_[i]; }
    const Step* begin() const { return steps_.data(); }
    const Step* end() const { return steps_.data() + size_; }

private:
    void add(Step step) { steps_[size_++] = step; }

    std::array<Step, 4> steps_{};
    std::size_t size_ = 0;
};

// What one attempt gave, and whether its failure ends the chain as it is (a connection that
// could not be opened, a connector that could not be built) rather than falling back.
template <class T>
struct Tried {
    Result<T> result;
    bool final = false;
};

// Runs attempt(step, index) along the chain until one succeeds or one fails for good: final,
// a passed deadline or the caller's cancellation end the walk with that error at once. Before
// each fall-back falling_back(failed step, next step, error) is called; when the last step
// fails, failed(step, error) gives the walk's error.
template <class T, class Attempt, class FallingBack, class Failed>
boost::asio::awaitable<Result<T>> walk(Chain chain, Attempt attempt, FallingBack falling_back,
                                       Failed failed) {
    const boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
    for (std::size_t i = 0;; ++i) {
        Tried<T> tried = co_await attempt(chain[i], i);
        if (tried.result) co_return std::move(tried.result);
        const Error& error = tried.result.error();
        if (tried.final || net::is_deadline_elapsed(error) || net::cancel_requested(own))
            co_return std::move(tried.result);
        if (i + 1 == chain.size()) co_return failed(chain[i], error);
        falling_back(chain[i], chain[i + 1], error);
    }
}

}  // namespace qtx_common::tls
