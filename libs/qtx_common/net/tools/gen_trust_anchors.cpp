// Writes the built-in trust-anchor table from a directory of PEM root certificates (Debian's
// Mozilla bundle), so the build never depends on the installed bundle.
//
//     gen_trust_anchors <bundle directory> <output .cpp>
//
// One anchor per "*.crt" file, in byte order of the file names. The output records a SHA-256
// digest of the bundle (per file, in that order: the name, a NUL byte, the content's size as
// 8 big-endian bytes, the content) so a check can tell whether the installed bundle is the
// one the table was made from.
//
// Name constraints come from a root's own extension or, for a root that the root program
// constrains from outside its certificate, from the table kAppliedConstraints below.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qtx_common/crypto.hpp"
#include "qtx_common/posix/file.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Constraints that the root program applies to a root although its certificate carries none;
// the bundle cannot say so. Each permits DNS names in these subtrees only.
struct AppliedConstraint {
    std::string_view certificate_sha256;  // of the DER, in hex
    std::string_view name;                // for the reader of the table
    std::span<const std::string_view> permitted_dns;
};

constexpr std::string_view kTurkishPublicSectorSubtrees[] = {
    "gov.tr", "k12.tr", "pol.tr", "mil.tr", "tsk.tr", "kep.tr", "bel.tr", "edu.tr", "org.tr"};

constexpr AppliedConstraint kAppliedConstraints[] = {
    {"46edc3689046d53a453fb3104ab80dcaec658b2660ea1629dd7e867990648716",
     "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1", kTurkishPublicSectorSubtrees},
};

struct Anchor {
    std::string file;
    Bytes subject;
    Bytes spki;
    std::optional<Bytes> name_constraints;
    Bytes certificate;
    const AppliedConstraint* applied = nullptr;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "gen_trust_anchors: %s\n", what.c_str());
    std::exit(1);
}

Bytes to_bytes(const gnutls_datum_t& d) {
    return Bytes(d.data, d.data + d.size);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

void check(int rc, const std::string& file, const char* step) {
    if (rc < 0) fail(file + ": " + step + ": " + gnutls_strerror(rc));
}

Anchor parse_anchor(const std::string& file, const std::string& pem) {
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), file, "init");
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
    check(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM), file, "import");

    Anchor anchor;
    anchor.file = file;
    gnutls_datum_t der{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), file, "export");
    anchor.certificate = to_bytes(der);
    gnutls_free(der.data);

    gnutls_datum_t subject{};
    check(gnutls_x509_crt_get_raw_dn(crt, &subject), file, "subject");
    anchor.subject = to_bytes(subject);
    gnutls_free(subject.data);

    gnutls_pubkey_t key = nullptr;
    check(gnutls_pubkey_init(&key), file, "key init");
    check(gnutls_pubkey_import_x509(key, crt, 0), file, "key import");
    gnutls_datum_t spki{};
    check(gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki), file, "key export");
    anchor.spki = to_bytes(spki);
    gnutls_free(spki.data);
    gnutls_pubkey_deinit(key);

    // The extension's value, the DER NameConstraints; no root of the bundle has one today.
    gnutls_datum_t constraints{};
    unsigned critical = 0;
    const int rc =
        gnutls_x509_crt_get_extension_by_oid2(crt, "2.5.29.30", 0, &constraints, &critical);
    if (rc >= 0) {
        anchor.name_constraints = to_bytes(constraints);
        gnutls_free(constraints.data);
    } else if (rc != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
        check(rc, file, "name constraints");
    }
    gnutls_x509_crt_deinit(crt);

    // The parts must be the certificate's own bytes, not a re-encoding.
    if (!contains(anchor.certificate, anchor.subject)) fail(file + ": subject not verbatim");
    if (!contains(anchor.certificate, anchor.spki)) fail(file + ": key not verbatim");
    if (anchor.name_constraints && !contains(anchor.certificate, *anchor.name_constraints))
        fail(file + ": name constraints not verbatim");
    return anchor;
}

void write_array(std::ostringstream& out, const std::string& name, const Bytes& bytes) {
    out << "constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        char hex[8];
        std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
        out << hex;
    }
    out << "\n};\n";
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string sha256_hex(const Bytes& bytes) {
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(sum, bytes.data(), bytes.size());
    return hex(sum, sizeof sum);
}

// The DER NameConstraints that permits exactly these DNS subtrees, in this order.
Bytes permitted_dns_constraints(const AppliedConstraint& applied) {
    const std::string what = std::string(applied.name) + ": applied name constraints";
    gnutls_x509_name_constraints_t nc = nullptr;
    check(gnutls_x509_name_constraints_init(&nc), what, "init");
    for (const auto name : applied.permitted_dns) {
        const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                                   static_cast<unsigned>(name.size())};
        check(gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &datum), what,
              "add");
    }
    gnutls_datum_t der{};
    check(gnutls_x509_ext_export_name_constraints(nc, &der), what, "export");
    gnutls_x509_name_constraints_deinit(nc);
    Bytes out = to_bytes(der);
    gnutls_free(der.data);
    return out;
}

// Gives each anchor its applied constraints. A root that also has its own would leave the
// choice to whoever reads the table, so that stops the run; an entry whose root has left the
// bundle is only reported (it constrains nothing now).
void apply_constraints(std::vector<Anchor>& anchors) {
    for (const auto& applied : kAppliedConstraints) {
        auto it = std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& a) {
            return sha256_hex(a.certificate) == applied.certificate_sha256;
        });
        if (it == anchors.end()) {
            std::fprintf(stderr,
                         "gen_trust_anchors: warning: no root of the bundle has the SHA-256 %s "
                         "(%s); its applied name constraints are left out\n",
                         std::string(applied.certificate_sha256).c_str(),
                         std::string(applied.name).c_str());
            continue;
        }
        if (it->name_constraints)
            fail(it->file + ": has name constraints of its own and applied ones");
        it->name_constraints = permitted_dns_constraints(applied);
        it->applied = &applied;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: gen_trust_anchors <bundle directory> <output .cpp>");
    const std::filesystem::path dir = argv[1];
    qtx_common::crypto::ensure_sodium();

    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".crt") names.push_back(entry.path().filename());
    if (ec) fail(dir.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    if (names.empty()) fail(dir.string() + ": no .crt files");

    crypto_hash_sha256_state digest;
    crypto_hash_sha256_init(&digest);
    std::vector<Anchor> anchors;
    for (const auto& name : names) {
        const auto read = qtx_common::posix::read_regular_file((dir / name).string());
        if (!read) fail(name + ": " + read.error.message());
        const auto& text = read.text;
        unsigned char size[8];
        for (int i = 0; i < 8; ++i)
            size[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >>
                                                 (8 * (7 - i)));
        crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(name.c_str()),
                                  name.size() + 1);
        crypto_hash_sha256_update(&digest, size, sizeof size);
        crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size());
        anchors.push_back(parse_anchor(name, text));
    }
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&digest, sum);
    apply_constraints(anchors);

    const auto constrained = std::count_if(anchors.begin(), anchors.end(),
                                           [](const Anchor& a) { return a.name_constraints; });
    const auto applied = std::count_if(anchors.begin(), anchors.end(),
                                       [](const Anchor& a) { return a.applied != nullptr; });
    std::ostringstream out;
    out << "// Generated by scripts/regen-trust-anchors from Debian's Mozilla root bundle; do not "
           "edit.\n"
        << "// " << anchors.size() << " roots, " << constrained << " with name constraints, "
        << applied << " of them applied by the root program.\n"
        << "// bundle sha256: " << hex(sum, sizeof sum) << "\n"
        << "// clang-format off\n"
        << "#include \"verifier/trust_anchor_table.hpp\"\n\n"
        << "namespace qtx_common::verifier::detail {\n"
        << "namespace {\n\n";
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const auto& a = anchors[i];
        const auto n = std::to_string(i);
        out << "// " << a.file << "\n";
        write_array(out, "kSubject" + n, a.subject);
        write_array(out, "kSpki" + n, a.spki);
        if (a.applied) {
            out << "// Applied by the root program; permitted DNS subtrees:";
            for (const auto name : a.applied->permitted_dns)
                out << " " << name;
            out << "\n";
        }
        if (a.name_constraints) write_array(out, "kNameConstraints" + n, *a.name_constraints);
        write_array(out, "kCertificate" + n, a.certificate);
        out << "\n";
    }
    out << "}  // namespace\n\n"
        << "const std::array<AnchorEntry, " << anchors.size() << "> kTrustAnchorTable = {{\n";
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const auto n = std::to_string(i);
        out << "    {kSubject" << n << ", kSpki" << n << ", "
            << (anchors[i].name_constraints ? "kNameConstraints" + n : "{}") << ", kCertificate"
            << n << "},\n";
    }
    out << "}};\n\n"
        << "}  // namespace qtx_common::verifier::detail\n"
        << "// clang-format on\n";

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) fail(std::string(argv[2]) + ": write failed");
    return 0;
}
