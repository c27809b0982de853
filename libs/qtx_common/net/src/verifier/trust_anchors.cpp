#include "qtx_common/net/verifier/trust_anchors.hpp"

#include "verifier/trust_anchor_table.hpp"

namespace qtx_common::verifier {

void builtin_trust_anchors(RootStore& store) {
    store.reserve(store.size() + detail::kTrustAnchorTable.size());
    for (const auto& entry : detail::kTrustAnchorTable) {
        TrustAnchor& anchor = store.emplace_back();
        anchor.subject.assign(entry.subject.begin(), entry.subject.end());
        anchor.subject_public_key_info.assign(entry.subject_public_key_info.begin(),
                                              entry.subject_public_key_info.end());
        if (!entry.name_constraints.empty())
            anchor.name_constraints.emplace(entry.name_constraints.begin(),
                                            entry.name_constraints.end());
        anchor.certificate.assign(entry.certificate.begin(), entry.certificate.end());
    }
}

}  // namespace qtx_common::verifier
