/*
 * Checks the compiled-in trust anchors against independent readings. GnuTLS parses each anchor's
 * DER certificate, and the subject the table stores beside it must equal what was parsed; name
 * constraints are decoded in the same way. The last test runs the generator over the installed
 * bundle and compares its output with the committed table, which is meaningful only when the
 * digest lines show that both came from the same bundle.
 */
#include "qtx_common/net/verifier/trust_anchors.hpp"

#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace qtx_common::verifier {
namespace {

// The parts of a certificate as GnuTLS reads them from its DER.
struct Parsed {
    std::vector<std::uint8_t> subject;
    std::string subject_text;
};

// A failed check is recorded without leaving the function, and a field that could not be read
// stays empty, so the caller's comparison shows it too.
Parsed parse(const std::vector<std::uint8_t>& der) {
    Parsed out;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    // `gnutls_datum_t` has no const pointer; the cast is for its type, and the import only reads
    // the bytes.
    const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                            static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER), 0);
    gnutls_datum_t dn{};
    // GnuTLS allocates the name, so it is copied into the result first and then released with
    // `gnutls_free`.
    if (gnutls_x509_crt_get_raw_dn(crt, &dn) == 0) {
        out.subject.assign(dn.data, dn.data + dn.size);
        gnutls_free(dn.data);
    }
    gnutls_datum_t text{};
    // The readable form, in which the tests look for a `CN=` part.
    if (gnutls_x509_crt_get_dn3(crt, &text, 0) == 0) {
        out.subject_text.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
    }
    gnutls_x509_crt_deinit(crt);
    return out;
}

// A plain byte search. An empty part is found at the start of a non-empty whole.
bool within(const std::vector<std::uint8_t>& whole, const std::vector<std::uint8_t>& part) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

TEST(TrustAnchors, AppendsEveryAnchorInTableOrderAfterWhatTheStoreHolds) {
    // The marker entry at index 0 shows that the call appends and does not replace; table row k
    // therefore sits at `store[k + 1]`.
    RootStore store(1);
    store[0].subject = {1, 2, 3};
    builtin_trust_anchors(store);
    ASSERT_EQ(store.size(), 1 + kBuiltinTrustAnchorCount);
    EXPECT_EQ(store[0].subject, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(store[0].certificate.empty());

    for (std::size_t i = 1; i < store.size(); ++i) {
        const TrustAnchor& anchor = store[i];
        SCOPED_TRACE(i);
        const Parsed parsed = parse(anchor.certificate);
        EXPECT_EQ(anchor.subject, parsed.subject);
        // The key info has to be a piece of the very certificate it is stored with, byte for byte.
        EXPECT_TRUE(within(anchor.certificate, anchor.subject_public_key_info));
    }
    // Table order is the order of the bundle's file names.
    EXPECT_NE(parse(store[1].certificate).subject_text.find("CN=ACCVRAIZ1"), std::string::npos);
    EXPECT_NE(parse(store.back().certificate).subject_text.find("CN=vTrus Root CA"),
              std::string::npos);

    // A second call appends copies equal to the first ones.
    RootStore again;
    builtin_trust_anchors(again);
    ASSERT_EQ(again.size(), kBuiltinTrustAnchorCount);
    // `store` has the marker in front, so `again[i]` pairs with `store[i + 1]`. Equal bytes at
    // different addresses show that the two stores share no buffers.
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].certificate, store[i + 1].certificate);
        EXPECT_NE(again[i].certificate.data(), store[i + 1].certificate.data());
    }
}

// The permitted subtrees of a DER NameConstraints as "DNS:name", "type N:name" for other
// kinds, "excluded ..." for excluded ones; "unreadable" when GnuTLS cannot read it.
std::vector<std::string> decoded_subtrees(const std::vector<std::uint8_t>& der) {
    gnutls_x509_name_constraints_t nc = nullptr;
    if (gnutls_x509_name_constraints_init(&nc) < 0) return {"unreadable"};
    const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                            static_cast<unsigned>(der.size())};
    std::vector<std::string> out;
    // A failed import is noted without returning, so that the deinit at the end still runs.
    if (gnutls_x509_ext_import_name_constraints(&in, nc, 0) < 0) out.emplace_back("unreadable");
    for (const bool permitted : {true, false}) {
        unsigned type = 0;
        gnutls_datum_t name{};
        for (unsigned i = 0;; ++i) {
            // GnuTLS answers a negative code once the index is past the last entry, which ends the
            // loop. The name belongs to `nc`, so it is not freed here, and its text is copied
            // before `nc` goes.
            const int rc = permitted
                               ? gnutls_x509_name_constraints_get_permitted(nc, i, &type, &name)
                               : gnutls_x509_name_constraints_get_excluded(nc, i, &type, &name);
            if (rc < 0) break;
            std::string text =
                type == GNUTLS_SAN_DNSNAME ? "DNS:" : "type " + std::to_string(type) + ":";
            text.append(reinterpret_cast<const char*>(name.data), name.size);
            out.push_back(permitted ? text : "excluded " + text);
        }
    }
    gnutls_x509_name_constraints_deinit(nc);
    return out;
}

// The bundle's certificates carry no name constraints; the root program constrains one root
// from outside, and the table carries that.
TEST(TrustAnchors, OneRootIsConstrainedToTheDnsSubtreesTheRootProgramPermits) {
    RootStore store;
    builtin_trust_anchors(store);
    std::vector<const TrustAnchor*> constrained;
    // The pointers refer to elements of `store`, which must not grow while they are in use.
    for (const auto& anchor : store)
        if (anchor.name_constraints) constrained.push_back(&anchor);
    ASSERT_EQ(constrained.size(), 1u);
    EXPECT_NE(parse(constrained[0]->certificate)
                  .subject_text.find("CN=TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1"),
              std::string::npos);
    // The whole list is compared, so an excluded subtree, another name kind or a different order
    // would fail as well.
    EXPECT_EQ(decoded_subtrees(*constrained[0]->name_constraints),
              (std::vector<std::string>{"DNS:gov.tr", "DNS:k12.tr", "DNS:pol.tr", "DNS:mil.tr",
                                        "DNS:tsk.tr", "DNS:kep.tr", "DNS:bel.tr", "DNS:edu.tr",
                                        "DNS:org.tr"}));
}

// Returns what follows the marker up to the end of its line, or an empty string without a marker:
// `// bundle sha256: ab12` gives `ab12`.
std::string digest_line(const std::string& source) {
    constexpr std::string_view kPrefix = "// bundle sha256: ";
    const auto at = source.find(kPrefix);
    if (at == std::string::npos) return {};
    const auto end = source.find('\n', at);
    // Without a final newline `end` is npos and the count is huge; `substr` cuts it to the rest of
    // the text.
    return source.substr(at + kPrefix.size(), end - at - kPrefix.size());
}

TEST(TrustAnchors, CommittedTableIsWhatTheGeneratorMakesFromTheInstalledBundle) {
    // `mkdtemp` writes into its argument, which is why this is an array and not a pointer to a
    // literal.
    char dir_template[] = "/tmp/anchors-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    const std::string out = (dir / "table.cpp").string();

    std::string tool = GEN_TRUST_ANCHORS;
    std::string bundle = "/usr/share/ca-certificates/mozilla";
    // `posix_spawn` takes non-const strings and a null pointer as the end of the list. No shell is
    // involved, so nothing needs quoting.
    char* argv[] = {tool.data(), bundle.data(), const_cast<char*>(out.c_str()), nullptr};
    pid_t pid = 0;
    // `posix_spawn` returns the error number itself, with 0 for success.
    ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // Waiting for the exit makes sure that the output file is finished before it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Both texts are in memory before the directory is removed.
    const std::string generated = test_support::read_file(out);
    const std::string committed = test_support::read_file(COMMITTED_TRUST_ANCHOR_TABLE);
    std::filesystem::remove_all(dir);
    const std::string installed = digest_line(generated);
    const std::string recorded = digest_line(committed);
    ASSERT_FALSE(recorded.empty());
    // Another version of the bundle rightly gives another table, so that case is skipped and not
    // failed.
    if (installed != recorded)
        GTEST_SKIP() << "the installed bundle (sha256 " << installed
                     << ") is not the one the table was made from (" << recorded << ")";
    // Comparing inside `EXPECT_TRUE` keeps the failure message to the hint and does not print two
    // whole tables.
    EXPECT_TRUE(generated == committed) << "run scripts/regen-trust-anchors";
}

}  // namespace
}  // namespace qtx_common::verifier
