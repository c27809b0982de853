#include "qtx_common/net/deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "qtx_common/net/timeout.hpp"
#include "support/asio_run.hpp"

namespace qtx_common::net {
namespace {

namespace asio = boost::asio;

TEST(Deadline, AfterMsOrThirtyYearsOnOverflow) {
    using namespace std::chrono;
    const auto thirty_years = hours(24 * 365 * 30);
    for (std::uint64_t ms : {std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint64_t>::max() / 2}) {
        const auto before = steady_clock::now();
        const auto deadline = deadline_after(ms);
        const auto after = steady_clock::now();
        EXPECT_GE(deadline, before + thirty_years);
        EXPECT_LE(deadline, after + thirty_years);
    }
    const auto before = steady_clock::now();
    const auto deadline = deadline_after(1500);
    EXPECT_GE(deadline, before + milliseconds(1500));
    EXPECT_LE(deadline, steady_clock::now() + milliseconds(1500));
}

TEST(Deadline, ElapsedIsATimeOutKnownByItsCode) {
    const Error e = deadline_elapsed();
    EXPECT_EQ(e.message, "deadline has elapsed");
    EXPECT_EQ(e.code, std::errc::timed_out);
    struct Case {
        Error error;
        bool elapsed;
    };
    const Case cases[] = {
        {e, true},
        {Error{DeadlineErrc::elapsed, "reworded"}, true},
        {Error{std::make_error_code(std::errc::timed_out), "deadline has elapsed"}, false},
        {cancelled(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_deadline_elapsed(c.error), c.elapsed) << c.error.message;
}

// Waits for `wait` under a guard of `limit`; the wait's error and whether the guard fired.
std::pair<boost::system::error_code, bool> guarded_wait(std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds limit) {
    asio::io_context io;
    std::optional<bool> fired;
    boost::system::error_code result;
    asio::steady_timer operation(io, wait);
    {
        auto guard = std::make_shared<DeadlineGuard>(io.get_executor(),
                                                     std::chrono::steady_clock::now() + limit);
        operation.async_wait(
            asio::bind_cancellation_slot(guard->slot(), [&, guard](boost::system::error_code ec) {
                guard->done();
                result = ec;
                fired = guard->fired();
            }));
    }
    io.run();
    return {result, fired.value_or(false)};
}

TEST(Deadline, GuardCancelsOnlyAnOperationStillPending) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    auto [late_ec, late_fired] = guarded_wait(hours(1), milliseconds(10));
    EXPECT_EQ(late_ec, asio::error::operation_aborted);
    EXPECT_TRUE(late_fired);

    auto [early_ec, early_fired] = guarded_wait(milliseconds(0), hours(1));
    EXPECT_FALSE(early_ec);
    EXPECT_FALSE(early_fired);
}

asio::awaitable<Result<int>> ready(int value) {
    co_return value;
}

asio::awaitable<Result<int>> after(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec);
    co_return 7;
}

TEST(WithTimeout, GivesTheResultOrTheTimeOut) {
    asio::io_context io;
    auto done = test_support::run(io, with_timeout_ms(0, ready(5)));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), 5);
    done = test_support::run(io, with_timeout_ms(2000, after(std::chrono::milliseconds(10))));
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), 7);
    done = test_support::run(io, with_timeout_ms(50, after(std::chrono::seconds(10))));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "deadline has elapsed");
}

// Waits for a timer that no cancellation reaches, then succeeds.
asio::awaitable<Result<int>> deaf_wait(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return 7;
}

TEST(WithTimeout, AnOperationThatSucceedsAfterItsDeadlineFiredKeepsItsSuccess) {
    asio::io_context io;
    auto done =
        test_support::run(io, net::with_timeout_ms(0, deaf_wait(std::chrono::milliseconds(30))));
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done.value(), 7);
}

asio::awaitable<Result<int>> wait_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error("the wait ended: " + ec.message());
    // A cancellation recorded after the wait ended throws here.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 7;
}

// The caller cancels while the operation waits, or before it starts: an error value at once.
TEST(WithTimeout, ACancelledCallerGetsTheCancelledErrorAtOnce) {
    for (const bool before : {false, true}) {
        asio::io_context io;
        asio::cancellation_signal cancel;
        auto out = test_support::spawn(
            io,
            [](bool first) -> asio::awaitable<Result<int>> {
                if (first) {
                    // Recorded before the operation starts; this caller asks not to throw.
                    co_await asio::this_coro::throw_if_cancelled(false);
                    asio::steady_timer never(co_await asio::this_coro::executor,
                                             std::chrono::hours(1));
                    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                co_return co_await net::with_timeout_ms(60'000, wait_for(std::chrono::hours(1)));
            }(before),
            cancel.slot());
        io.poll();
        cancel.emit(asio::cancellation_type::terminal);
        const auto started = std::chrono::steady_clock::now();
        test_support::run_until_done(io, *out, std::chrono::seconds(5));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        ASSERT_FALSE((*out)->ok());
        EXPECT_EQ((*out)->error().message, "Operation canceled");
        EXPECT_FALSE(is_deadline_elapsed((*out)->error()));
    }
}

}  // namespace
}  // namespace qtx_common::net
