// The built-in trust anchors: the Mozilla program's roots for TLS server authentication, held
// in a table generated from Debian's bundle (scripts/regen-trust-anchors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qtx_common::verifier {

struct TrustAnchor {
    std::vector<std::uint8_t> subject;                  // DER Name
    std::vector<std::uint8_t> subject_public_key_info;  // DER SubjectPublicKeyInfo
    // The DER NameConstraints of a constrained root: its certificate's own, or those the root
    // program applies to it from outside the certificate (one root of the table).
    std::optional<std::vector<std::uint8_t>> name_constraints;
    std::vector<std::uint8_t> certificate;  // the root's whole DER
};

using RootStore = std::vector<TrustAnchor>;

inline constexpr std::size_t kBuiltinTrustAnchorCount = 142;

// Appends owned copies of every built-in anchor, in table order.
void builtin_trust_anchors(RootStore& store);

}  // namespace qtx_common::verifier
