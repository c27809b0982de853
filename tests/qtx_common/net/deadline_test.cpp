#include "qtx_common/net/deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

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

TEST(Deadline, ElapsedIsATimeOut) {
    const Error e = deadline_elapsed();
    EXPECT_EQ(e.message, "deadline has elapsed");
    EXPECT_EQ(e.code, std::errc::timed_out);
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

}  // namespace
}  // namespace qtx_common::net
