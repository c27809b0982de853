// Makes every byte buffer's growth past a capacity fail as a refused allocation does, for
// the lifetime of the guard.
#pragma once

#include <cstddef>
#include <limits>

#include "qtx_common/bytes_codec.hpp"

namespace test_support {

class BufferCapacityLimit {
public:
    explicit BufferCapacityLimit(std::size_t bytes) {
        qtx_common::bytes_codec::testing::set_buffer_capacity_limit(bytes);
    }
    ~BufferCapacityLimit() {
        qtx_common::bytes_codec::testing::set_buffer_capacity_limit(
            std::numeric_limits<std::size_t>::max());
    }
    BufferCapacityLimit(const BufferCapacityLimit&) = delete;
    BufferCapacityLimit& operator=(const BufferCapacityLimit&) = delete;
};

}  // namespace test_support
