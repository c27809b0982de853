// What a built-in client configuration holds; shared by verifier.cpp and builtin_tls.cpp.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>

#include "qtx_common/net/verifier.hpp"

namespace qtx_common::verifier {

struct ClientConfig {
    ClientConfig() = default;
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;
    ~ClientConfig() {
        if (priority) gnutls_priority_deinit(priority);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }

    bool accept_invalid = false;
    gnutls_certificate_credentials_t credentials = nullptr;  // holds the trust list
    gnutls_priority_t priority = nullptr;
    std::size_t trusted = 0;
};

// GnuTLS's one-time process set-up; every user of GnuTLS calls it first.
void ensure_gnutls();

}  // namespace qtx_common::verifier
