#include "qtx_common/net/verifier/verifier.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "forced_failure.hpp"
#include "library_text.hpp"
#include "qtx_common/crypto.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/verifier/trust_anchors.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/posix/file.hpp"
#include "qtx_common/process_state.hpp"
#include "verifier/client_config.hpp"

namespace qtx_common::verifier {

namespace {

constexpr std::string_view kTarget = "qtx_common::verifier";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// TLS 1.3 and 1.2 with the library's defaults for the rest.
constexpr const char* kVerifyingPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// The same, offering exactly these signature schemes in this order: rsa_pkcs1_sha1,
// ecdsa_sha1, rsa_pkcs1_sha256, ecdsa_secp256r1_sha256, rsa_pkcs1_sha384,
// ecdsa_secp384r1_sha384, rsa_pkcs1_sha512, ecdsa_secp521r1_sha512, rsa_pss_rsae_sha256,
// rsa_pss_rsae_sha384, rsa_pss_rsae_sha512, ed25519, ed448. GnuTLS still checks the server's
// handshake signature against the key in its certificate; no server can tell.
constexpr const char* kAnyCertificatePriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-SIGN-ALL"
    ":+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1"
    ":+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256"
    ":+SIGN-RSA-SHA384:+SIGN-ECDSA-SECP384R1-SHA384"
    ":+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP521R1-SHA512"
    ":+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512"
    ":+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";

using Der = std::vector<std::uint8_t>;

// One thing that could not be read, with where and why.
struct LoadError {
    std::string_view context;
    std::string path;
    int os_code = 0;      // the system's refusal, when there was one
    std::string problem;  // otherwise what was wrong with the text
};

struct SystemRoots {
    std::vector<Der> certificates;
    std::vector<LoadError> errors;
};

// Error { context: "failed to open file", path: "/x.pem", kind: Os { code: 2, kind: NotFound,
// message: "No such file or directory" } }, or kind: InvalidData { message: "..." }.
std::string debug_form(const LoadError& e) {
    const std::string kind = e.os_code != 0
                                 ? os_error_diagnostic(e.os_code)
                                 : fmt::format("InvalidData {{ message: {:?} }}", e.problem);
    return fmt::format("Error {{ context: {:?}, path: {:?}, kind: {} }}", e.context, e.path, kind);
}

std::string debug_list(const std::vector<LoadError>& errors) {
    std::string out = "[";
    for (const auto& e : errors) {
        if (out.size() > 1) out += ", ";
        out += debug_form(e);
    }
    return out + "]";
}

std::string_view next_line(std::string_view text, std::size_t& pos) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Appends the DER of every CERTIFICATE section; sections of other labels are skipped. What
// was wrong, if anything: reading stops there, keeping the sections before it.
std::optional<std::string> pem_certificates(std::string_view text, std::vector<Der>& out) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::string_view line = next_line(text, pos);
        if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
            line.size() < kBegin.size() + kDashes.size())
            continue;
        const std::string_view label =
            line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
        const std::string end = "-----END " + std::string(label) + "-----";
        std::string body;
        bool closed = false;
        while (pos < text.size()) {
            const std::string_view l = next_line(text, pos);
            if (l == end) {
                closed = true;
                break;
            }
            for (char c : l)
                if (c != ' ' && c != '\t') body += c;
        }
        if (!closed) return "no END line for the " + std::string(label) + " section";
        if (label != "CERTIFICATE") continue;
        auto der = crypto::base64_decode(body);
        if (!der) return "invalid base64 in a CERTIFICATE section";
        out.push_back(std::move(*der));
    }
    return std::nullopt;
}

void load_pem_file(const std::string& path, SystemRoots& out) {
    posix::ReadOptions options;
    options.non_blocking = true;  // a FIFO at the path cannot stall the open
    const auto read = posix::read_regular_file(path, options);
    switch (read.status) {
        case posix::ReadStatus::Ok:
            break;
        case posix::ReadStatus::OpenFailed:
            out.errors.push_back({"failed to open file", path, read.error.value(), {}});
            return;
        case posix::ReadStatus::NotRegular:
            out.errors.push_back({"failed to read PEM from file", path, 0, "not a regular file"});
            return;
        case posix::ReadStatus::ReadFailed:
            out.errors.push_back({"failed to read PEM from file", path, read.error.value(), {}});
            return;
    }
    if (auto problem = pem_certificates(read.text, out.certificates))
        out.errors.push_back({"failed to read PEM from file", path, 0, std::move(*problem)});
}

// Every regular file in the directory (through symbolic links; dangling ones are skipped).
void load_pem_dir(const std::string& dir, SystemRoots& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        out.errors.push_back({"opening directory", dir, errno, {}});
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            if (errno != 0) out.errors.push_back({"reading directory entries", dir, errno, {}});
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.empty()) {
            out.errors.push_back({"dir entry with no name", dir, 0, "empty name"});
            continue;
        }
        const std::string path = dir + "/" + std::string(name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) out.errors.push_back({"failed to open file", path, errno, {}});
            continue;
        }
        if (S_ISREG(st.st_mode)) load_pem_file(path, out);
    }
    ::closedir(d);
}

SystemRoots load_system_roots() {
    SystemRoots out;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (!file && !dir) {
        load_pem_file(kSystemBundle, out);
        return out;
    }
    if (file) load_pem_file(file, out);
    if (dir) load_pem_dir(dir, out);
    return out;
}

// Adds every certificate that parses; how many were added.
std::size_t trust(gnutls_x509_trust_list_t list, const Der& der) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return 0;
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                               static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(crt);
        return 0;
    }
    // The list owns the certificate from here on.
    const int added = gnutls_x509_trust_list_add_cas(list, &crt, 1, 0);
    return added > 0 ? static_cast<std::size_t>(added) : 0;
}

// Keeps the anchor's certificate and constraints in the configuration; false when either
// cannot be read, and then the anchor is not trusted at all.
bool hold_to_constraints(ClientConfig& config, const TrustAnchor& anchor) {
    ConstrainedAnchor held;
    const gnutls_datum_t der{const_cast<unsigned char*>(anchor.certificate.data()),
                             static_cast<unsigned>(anchor.certificate.size())};
    const gnutls_datum_t constraints{const_cast<unsigned char*>(anchor.name_constraints->data()),
                                     static_cast<unsigned>(anchor.name_constraints->size())};
    const bool read =
        gnutls_x509_crt_init(&held.certificate) >= 0 &&
        gnutls_x509_crt_import(held.certificate, &der, GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_name_constraints_init(&held.constraints) >= 0 &&
        gnutls_x509_ext_import_name_constraints(&constraints, held.constraints, 0) >= 0;
    if (!read) {
        if (held.certificate) gnutls_x509_crt_deinit(held.certificate);
        if (held.constraints) gnutls_x509_name_constraints_deinit(held.constraints);
        return false;
    }
    config.constrained.push_back(held);
    return true;
}

// Whether the anchor issued the certificate: its subject is the certificate's issuer and its
// key verifies the certificate's signature.
bool issued_by(gnutls_x509_crt_t certificate, gnutls_x509_crt_t anchor) {
    if (gnutls_x509_crt_check_issuer(certificate, anchor) == 0) return false;
    unsigned status = 0;
    return gnutls_x509_crt_verify(
               certificate, &anchor, 1,
               GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
               &status) >= 0 &&
           status == 0;
}

// The certificates of a chain, freed with it.
struct ParsedChain {
    ParsedChain() = default;
    ParsedChain(const ParsedChain&) = delete;
    ParsedChain& operator=(const ParsedChain&) = delete;
    ~ParsedChain() {
        for (auto* certificate : certificates)
            gnutls_x509_crt_deinit(certificate);
    }
    std::vector<gnutls_x509_crt_t> certificates;
};

Error gnutls_failure(std::string_view what, int code) {
    return make_error(
        fmt::format("{}: {}", what, net::detail::library_text(gnutls_strerror(code))));
}

constinit process_state::Global<net::detail::ForcedFailure> g_config_failure;

// The test seam's anchors.
struct ExtraAnchors {
    std::mutex lock;
    RootStore anchors;
};
constinit process_state::Global<ExtraAnchors> g_extra_anchors;
ExtraAnchors& EXTRA_ANCHORS() {
    return g_extra_anchors.get();
}

}  // namespace

void ensure_gnutls() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gnutls_global_init() < 0) std::abort();
    });
}

Result<std::shared_ptr<const ClientConfig>> make_tls_client_config(bool accept_invalid) {
    if (auto message = g_config_failure.get().message()) return make_error(std::move(*message));
    ensure_gnutls();
    auto config = std::make_shared<ClientConfig>();
    config->accept_invalid = accept_invalid;
    if (int rc = gnutls_certificate_allocate_credentials(&config->credentials); rc < 0)
        return gnutls_failure("cannot allocate TLS credentials", rc);
    const char* priority = accept_invalid ? kAnyCertificatePriority : kVerifyingPriority;
    if (int rc = gnutls_priority_init(&config->priority, priority, nullptr); rc < 0)
        return gnutls_failure("cannot set the TLS priorities", rc);
    if (accept_invalid) return std::shared_ptr<const ClientConfig>(std::move(config));

    gnutls_x509_trust_list_t list = nullptr;
    if (int rc = gnutls_x509_trust_list_init(&list, 0); rc < 0)
        return gnutls_failure("cannot make a trust list", rc);
    std::size_t trusted = 0;
    {
        RootStore anchors;
        builtin_trust_anchors(anchors);
        {
            ExtraAnchors& extra = EXTRA_ANCHORS();
            std::lock_guard guard(extra.lock);
            anchors.insert(anchors.end(), extra.anchors.begin(), extra.anchors.end());
        }
        for (const auto& anchor : anchors) {
            if (anchor.name_constraints && !hold_to_constraints(*config, anchor)) continue;
            trusted += trust(list, anchor.certificate);
        }
    }
    const SystemRoots roots = load_system_roots();
    if (!roots.errors.empty())
        LOG_WARN(kTarget, "native root CA certificate loading errors: {}",
                 debug_list(roots.errors));
    for (const auto& der : roots.certificates)
        trusted += trust(list, der);
    if (trusted == 0) {
        gnutls_x509_trust_list_deinit(list, 1);
        return make_error("no root certificates to trust");
    }
    // The credentials own the list from here on.
    gnutls_certificate_set_trust_list(config->credentials, list, 0);
    config->trusted = trusted;
    return std::shared_ptr<const ClientConfig>(std::move(config));
}

bool within_anchor_constraints(const ClientConfig& config, const gnutls_datum_t* chain,
                               unsigned size) {
    if (config.constrained.empty()) return true;
    if (size == 0) return false;
    ParsedChain parsed;
    for (unsigned i = 0; i < size; ++i) {
        gnutls_x509_crt_t certificate = nullptr;
        if (gnutls_x509_crt_init(&certificate) < 0) return false;
        parsed.certificates.push_back(certificate);
        if (gnutls_x509_crt_import(certificate, &chain[i], GNUTLS_X509_FMT_DER) < 0) return false;
    }
    for (const auto& anchor : config.constrained) {
        const bool issued = std::any_of(parsed.certificates.begin(), parsed.certificates.end(),
                                        [&](gnutls_x509_crt_t certificate) {
                                            return issued_by(certificate, anchor.certificate);
                                        });
        // The alternative names of that type, or the common name when there are none.
        if (issued && gnutls_x509_name_constraints_check_crt(anchor.constraints, GNUTLS_SAN_DNSNAME,
                                                             parsed.certificates.front()) == 0)
            return false;
    }
    return true;
}

void testing::fail_client_configs(std::string message) {
    g_config_failure.get().set(std::move(message));
}

std::size_t testing::trusted_certificate_count(const ClientConfig& config) {
    return config.trusted;
}

void testing::add_trust_anchor(TrustAnchor anchor) {
    ExtraAnchors& extra = EXTRA_ANCHORS();
    std::lock_guard guard(extra.lock);
    extra.anchors.push_back(std::move(anchor));
}

}  // namespace qtx_common::verifier
