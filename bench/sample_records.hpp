// Record contents the benchmarks share.
#pragma once

#include <cstdint>

#include "qtx_common/config/records.hpp"

namespace bench {

// A key pair of the real sizes (64-byte secret, 32-byte public) in a fixed pattern.
inline qtx_common::config::KeyPair sample_key_pair() {
    qtx_common::config::KeyPair pair;
    for (int i = 0; i < 64; ++i)
        pair.secret_key.push_back(static_cast<std::uint8_t>(i * 37));
    for (int i = 0; i < 32; ++i)
        pair.public_key.push_back(static_cast<std::uint8_t>(i * 91));
    return pair;
}

}  // namespace bench
