// The generated table behind builtin_trust_anchors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "qtx_common/net/verifier/trust_anchors.hpp"

namespace qtx_common::verifier::detail {

struct AnchorEntry {
    std::span<const std::uint8_t> subject;
    std::span<const std::uint8_t> subject_public_key_info;
    // Empty when the root has no name constraints: a DER value is never empty.
    std::span<const std::uint8_t> name_constraints;
    std::span<const std::uint8_t> certificate;
};

extern const std::array<AnchorEntry, kBuiltinTrustAnchorCount> kTrustAnchorTable;

}  // namespace qtx_common::verifier::detail
