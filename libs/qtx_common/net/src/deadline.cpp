#include "qtx_common/net/deadline.hpp"

namespace qtx_common::net {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (ms >= static_cast<std::uint64_t>(room.count()))
        return now + std::chrono::hours(24 * 365 * 30);
    return now + std::chrono::milliseconds(ms);
}

Error deadline_elapsed() {
    return make_error(DeadlineErrc::elapsed);
}

bool is_deadline_elapsed(const Error& error) {
    return error.code == DeadlineErrc::elapsed;
}

Error cancelled() {
    return make_error(make_error_code(boost::asio::error::operation_aborted));
}

}  // namespace qtx_common::net
