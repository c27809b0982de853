// A test seam: the message that the next operations fail with, until the test reset.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qtx_common::net::detail {

class ForcedFailure {
public:
    std::optional<std::string> message() {
        std::lock_guard guard(lock_);
        return message_;
    }
    void set(std::string message) {
        std::lock_guard guard(lock_);
        message_ = std::move(message);
    }

private:
    std::mutex lock_;
    std::optional<std::string> message_;
};

}  // namespace qtx_common::net::detail
