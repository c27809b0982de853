// The built-in TLS client's configuration: how it authenticates servers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qtx_common/net/verifier/trust_anchors.hpp"
#include "qtx_common/result.hpp"

namespace qtx_common::verifier {

// Immutable once built; shared by the connections made with it.
struct ClientConfig;

// A fresh configuration on every call. Verifying, it trusts the built-in anchors and then the
// system's root certificates (SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the
// system bundle), logging one warning for whatever could not be read; accepting invalid
// certificates, it reads nothing and checks nothing.
//
// An anchor's name constraints belong to its subject and key: a chain with a certificate that
// the anchor issued is accepted only when the end-entity's DNS names lie in the permitted
// subtrees, even when a root of the system names the same CA without them.
Result<std::shared_ptr<const ClientConfig>> make_tls_client_config(bool accept_invalid);

namespace testing {
// Every later call fails with this message, until the test reset.
void fail_client_configs(std::string message);
// How many certificates the configuration trusts; 0 when it accepts any certificate.
std::size_t trusted_certificate_count(const ClientConfig& config);
// Verifying configurations made from now on also trust this anchor, after the built-in ones,
// until the test reset; its name constraints hold as a built-in anchor's do.
void add_trust_anchor(TrustAnchor anchor);
}  // namespace testing

}  // namespace qtx_common::verifier
