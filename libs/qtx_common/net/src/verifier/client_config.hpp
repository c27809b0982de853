// What a built-in client configuration holds; shared by verifier.cpp and builtin_tls.cpp.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstddef>
#include <vector>

#include "qtx_common/net/verifier/verifier.hpp"

namespace qtx_common::verifier {

// A trusted anchor that has name constraints: its certificate, for its subject and key.
struct ConstrainedAnchor {
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_name_constraints_t constraints = nullptr;
};

struct ClientConfig {
    ClientConfig() = default;
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;
    ~ClientConfig() {
        if (priority) gnutls_priority_deinit(priority);
        if (credentials) gnutls_certificate_free_credentials(credentials);
        for (const auto& anchor : constrained) {
            gnutls_x509_crt_deinit(anchor.certificate);
            gnutls_x509_name_constraints_deinit(anchor.constraints);
        }
    }

    bool accept_invalid = false;
    gnutls_certificate_credentials_t credentials = nullptr;  // holds the trust list
    gnutls_priority_t priority = nullptr;
    std::size_t trusted = 0;
    std::vector<ConstrainedAnchor> constrained;
};

// For a chain the trust list has verified (DER, end-entity first): whether the end-entity's
// DNS names keep to the name constraints of every constrained anchor that issued one of the
// chain's certificates. The anchor is known by its subject and key, so another copy of the
// same root among the trusted certificates does not lift its constraints.
bool within_anchor_constraints(const ClientConfig& config, const gnutls_datum_t* chain,
                               unsigned size);

// GnuTLS's one-time process set-up; every user of GnuTLS calls it first.
void ensure_gnutls();

}  // namespace qtx_common::verifier
