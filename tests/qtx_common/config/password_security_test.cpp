#include "qtx_common/config/password_security.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace ps = qtx_common::password_security;
using Outcome = ps::StorageCheck::Outcome;

constexpr std::string_view kTarget = "qtx_common::password_security";

using SealTest = SettingsTest;

// ---- sealing: the bytes on disk ------------------------------------------------------

TEST_F(SealTest, LayoutAndLengthOfSealedValues) {
    struct Case {
        std::size_t bytes;
        std::size_t length;
    };
    for (const Case& c : std::vector<Case>{{1, 58}, {4, 62}, {6, 66}, {128, 230}}) {
        SCOPED_TRACE(c.bytes);
        const std::string secret = repeat("k", c.bytes);
        const std::string sealed = ps::seal_stored_string(secret, ps::kFieldMaxChars);
        ASSERT_EQ(sealed.size(), c.length);
        ASSERT_TRUE(sealed.starts_with("00"));
        auto bytes = unb64(sealed.substr(2));
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 41 + c.bytes);
        EXPECT_EQ((*bytes)[0], 1);
        // Bytes 1..24 are the nonce under which the rest opens with the uid's first 32 bytes.
        auto plain = open_versioned(key_from(kUid.substr(0, 32)), *bytes);
        ASSERT_TRUE(plain);
        EXPECT_EQ(text_of(*plain), secret);

        auto opened = ps::open_stored_string(sealed);
        EXPECT_EQ(opened.text, secret);
        EXPECT_TRUE(opened.unsealed);
        EXPECT_FALSE(opened.should_store);
    }
}

TEST_F(SealTest, KeyIsTheFirst32BytesOfTheUidZeroPadded) {
    const std::vector<std::string> uids = {
        "short-uid",
        "0123456789abcdef0123456789abcdef",
        "0123456789abcdef0123456789abcdef-and-more-that-takes-no-part",
    };
    for (const auto& uid : uids) {
        SCOPED_TRACE(uid);
        set_uid(uid);
        const std::string sealed = ps::seal_stored_string("pin-7Q3x", ps::kFieldMaxChars);
        auto bytes = unb64(sealed.substr(2));
        ASSERT_TRUE(bytes);
        auto plain = open_versioned(key_from(uid), *bytes);
        ASSERT_TRUE(plain);
        EXPECT_EQ(text_of(*plain), "pin-7Q3x");
        // And what this machine seals opens here, through the library, too.
        EXPECT_TRUE(ps::open_stored_string(sealed).unsealed);
    }
}

TEST_F(SealTest, EverySealingUsesAFreshNonce) {
    const std::string a = ps::seal_stored_string("pin-7Q3x", ps::kFieldMaxChars);
    const std::string b = ps::seal_stored_string("pin-7Q3x", ps::kFieldMaxChars);
    EXPECT_NE(a, b);
    auto bytes_a = unb64(a.substr(2));
    auto bytes_b = unb64(b.substr(2));
    ASSERT_TRUE(bytes_a && bytes_b);
    EXPECT_NE(Bytes(bytes_a->begin() + 1, bytes_a->begin() + 25),
              Bytes(bytes_b->begin() + 1, bytes_b->begin() + 25));
    EXPECT_EQ(open_sealed(a), "pin-7Q3x");
    EXPECT_EQ(open_sealed(b), "pin-7Q3x");
}

TEST_F(SealTest, LimitCountsCharactersNotBytes) {
    struct Case {
        std::string name;
        std::string text;
        bool sealed;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"128 ASCII", repeat("a", 128), true},
        {"129 ASCII", repeat("a", 129), false},
        {"100 two-byte (200 bytes)", repeat("\xC3\xA9", 100), true},
        {"128 two-byte", repeat("\xC3\xA9", 128), true},
        {"129 two-byte", repeat("\xC3\xA9", 129), false},
        {"128 four-byte", repeat("\xF0\x9F\x94\x91", 128), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ps::seal_stored_string(c.text, ps::kFieldMaxChars);
        if (!c.sealed) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.size(), 2 + 4 * ((41 + c.text.size() + 2) / 3));
        EXPECT_EQ(open_sealed(out), c.text);
    }
    EXPECT_EQ(count_lines(Level::Error, kTarget, "Duplicate encryption!"), 0u);
}

TEST_F(SealTest, SealedTextIsNeverSealedAgain) {
    const std::string sealed = ps::seal_stored_string(repeat("s", 100), ps::kFieldMaxChars);
    ASSERT_GT(sealed.size(), ps::kFieldMaxChars);
    const std::string foreign = sealed_text(key_from(kForeignUid), "pin-7Q3x");
    forbid("pin-7Q3x");

    struct Case {
        std::string name;
        std::string text;
        std::size_t max;
    };
    const std::vector<Case> cases = {
        {"sealed here", sealed, ps::kFieldMaxChars},
        {"sealed here, longer than the limit", sealed, 10},
        {"sealed elsewhere", foreign, ps::kFieldMaxChars},
    };
    std::size_t expected_lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ps::seal_stored_string(c.text, c.max), c.text);
        EXPECT_EQ(count_lines(Level::Error, kTarget, "Duplicate encryption!"), ++expected_lines);
    }
}

// ---- what looks sealed ----------------------------------------------------------------

TEST_F(SealTest, LooksSealedRules) {
    const std::string b64_15 = b64(random_bytes(15));
    const std::string b64_16 = b64(random_bytes(16));
    ASSERT_TRUE(b64_16.ends_with("=="));
    struct Case {
        std::string name;
        std::string text;
        bool looks_sealed;
    };
    const std::vector<Case> cases = {
        {"15 bytes", "00" + b64_15, false},
        {"three letters", "00abc", false},
        {"tag alone", "00", false},
        {"tag and one letter", "00A", false},
        {"other tag", "01" + b64_16, false},
        {"missing padding", "00" + b64_16.substr(0, b64_16.size() - 2), false},
        {"white space", "00" + b64_16 + "\n", false},
        {"inner white space", "00 " + b64_16, false},
        {"url alphabet", "00" + std::string(22, '_') + "==", false},
        {"plain words", "hunter2", false},
        {"16 bytes", "00" + b64_16, true},
        {"many bytes", "00" + b64(random_bytes(200)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ps::looks_sealed(c.text), c.looks_sealed);

        // Either way nothing opens it here; only a plain value asks to be stored sealed.
        auto opened = ps::open_stored_string(c.text);
        EXPECT_EQ(opened.text, c.text);
        EXPECT_FALSE(opened.unsealed);
        EXPECT_EQ(opened.should_store, !c.looks_sealed);

        const std::string out = ps::seal_stored_string(c.text, ps::kFieldMaxChars);
        if (c.looks_sealed) {
            EXPECT_EQ(out, c.text);
        } else {
            EXPECT_NE(out, c.text);
            EXPECT_EQ(open_sealed(out), c.text);
        }
    }
}

TEST_F(SealTest, EmptyTextOpensAndSealsToEmpty) {
    EXPECT_EQ(ps::seal_stored_string("", ps::kFieldMaxChars), "");
    auto opened = ps::open_stored_string("");
    EXPECT_EQ(opened.text, "");
    EXPECT_FALSE(opened.unsealed);
    EXPECT_FALSE(opened.should_store);
}

// ---- opening: the other layouts and keys ---------------------------------------------

TEST_F(SealTest, HeaderlessLayoutOpens) {
    const std::string stored =
        "00" + b64(seal_headerless(key_from(kUid), bytes_of("headerless secret")));
    auto opened = ps::open_stored_string(stored);
    EXPECT_EQ(opened.text, "headerless secret");
    EXPECT_TRUE(opened.unsealed);
    EXPECT_FALSE(opened.should_store);
}

TEST_F(SealTest, VersionByteThatFailsUnderItsNonceIsTriedHeaderless) {
    // A headerless box whose first byte happens to be the version byte, long enough to be
    // read as the versioned layout first.
    const Bytes key = key_from(kUid);
    Bytes headerless;
    std::string plain;
    for (int i = 0; i < 100000 && (headerless.empty() || headerless[0] != 1); ++i) {
        plain = "a secret of some length #" + std::to_string(i);
        headerless = seal_headerless(key, bytes_of(plain));
    }
    ASSERT_EQ(headerless[0], 1);
    ASSERT_GE(headerless.size(), 41u);
    ASSERT_FALSE(open_versioned(key, headerless));

    auto opened = ps::open_stored_string("00" + b64(headerless));
    EXPECT_EQ(opened.text, plain);
    EXPECT_TRUE(opened.unsealed);
}

TEST_F(SealTest, DeviceKeyFallbackOpensValuesSealedUnderThePublicKey) {
    Bytes pub(crypto_sign_PUBLICKEYBYTES), secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pub.data(), secret.data());
    forbid_secret_key(secret);
    const Bytes device_key = key_from(pub);
    const std::string versioned = sealed_text(device_key, "device-sealed");
    const std::string headerless = "00" + b64(seal_headerless(device_key, bytes_of("device-hl")));

    // Without a key pair in the file nothing opens them.
    for (const auto& stored : {versioned, headerless}) {
        auto opened = ps::open_stored_string(stored);
        EXPECT_FALSE(opened.unsealed);
        EXPECT_FALSE(opened.should_store);
        EXPECT_EQ(opened.text, stored);
    }

    restart();
    write_file(main_file(), key_pair_toml(secret, pub));
    auto a = ps::open_stored_string(versioned);
    EXPECT_TRUE(a.unsealed);
    EXPECT_EQ(a.text, "device-sealed");
    auto b = ps::open_stored_string(headerless);
    EXPECT_TRUE(b.unsealed);
    EXPECT_EQ(b.text, "device-hl");
}

TEST_F(SealTest, FileWithoutSecretKeyGivesNoFallback) {
    Bytes pub(crypto_sign_PUBLICKEYBYTES), secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pub.data(), secret.data());
    write_file(main_file(), key_pair_toml({}, pub));
    const std::string stored = sealed_text(key_from(pub), "device-sealed");
    EXPECT_FALSE(ps::open_stored_string(stored).unsealed);
    // Nothing is generated by an open.
    EXPECT_EQ(count_containing("Generated new keypair"), 0u);
}

TEST_F(SealTest, InvalidUtf8PlaintextIsReplaced) {
    struct Case {
        std::string plain;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated sequence is one replacement, two stray bytes are two.
        {"a\xE2\x82"
         "c",
         "a\xEF\xBF\xBD"
         "c"},
        {"\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto opened = ps::open_stored_string(sealed_text(key_from(kUid), c.plain));
        EXPECT_TRUE(opened.unsealed);
        EXPECT_EQ(opened.text, c.text);
    }
}

TEST_F(SealTest, ForeignValueIsCarriedUnchanged) {
    const std::string foreign = sealed_text(key_from(kForeignUid), "pin-7Q3x");
    forbid("pin-7Q3x");
    auto opened = ps::open_stored_string(foreign);
    EXPECT_EQ(opened.text, foreign);
    EXPECT_FALSE(opened.unsealed);
    EXPECT_FALSE(opened.should_store);

    EXPECT_EQ(ps::keep_or_seal_field(foreign, foreign), foreign);
    EXPECT_EQ(count_lines(Level::Error, kTarget, "Duplicate encryption!"), 1u);
}

TEST_F(SealTest, KeepOrSealField) {
    const std::string old = ps::seal_stored_string("pin-1", ps::kFieldMaxChars);
    struct Case {
        std::string name;
        std::string new_text;
        std::string old_stored;
        bool keeps_old;
        std::string opens_to;  // of a new sealing; empty when the result is empty
    };
    const std::vector<Case> cases = {
        {"unchanged", "pin-1", old, true, ""},
        {"changed", "pin-2", old, false, "pin-2"},
        {"old plain and equal", "pin-1", "pin-1", false, "pin-1"},
        {"nothing before", "pin-1", "", false, "pin-1"},
        {"cleared", "", old, false, ""},
        {"too long", repeat("p", 129), old, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ps::keep_or_seal_field(c.new_text, c.old_stored);
        if (c.keeps_old) {
            EXPECT_EQ(out, c.old_stored);
        } else if (c.opens_to.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out, c.old_stored);
            EXPECT_EQ(open_sealed(out), c.opens_to);
        }
    }
}

// ---- permanent-password hash storage --------------------------------------------------

TEST_F(SealTest, HashStorageLayout) {
    struct Case {
        std::string password;
        std::string salt;
    };
    const std::vector<Case> cases = {
        {"perm-pass-Z4", "salt-R2d2"},
        {"", "salt-only"},
        {"p\xC3\xA4sswort", ""},
        {repeat("long-", 60), "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const Bytes hash = sha256(c.password + c.salt);
        forbid(c.password);
        forbid(c.salt);
        forbid_bytes(hash);
        const std::string storage = ps::make_password_hash_storage(c.password, c.salt);
        ASSERT_EQ(storage.size(), 118u);
        ASSERT_TRUE(storage.starts_with("01"));
        auto sealed = unb64(storage.substr(2));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 87u);
        auto inner = open_tagged(kUid, storage, "01");
        ASSERT_TRUE(inner);
        ASSERT_EQ(inner->size(), 46u);
        EXPECT_EQ(*inner, "00" + b64(hash));

        auto decoded = ps::decode_password_hash(storage);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(Bytes(decoded->begin(), decoded->end()), hash);
        auto direct = ps::hash_password(c.password, c.salt);
        EXPECT_EQ(Bytes(direct.begin(), direct.end()), hash);
        EXPECT_NE(ps::make_password_hash_storage(c.password, c.salt), storage);
    }
}

TEST_F(SealTest, ForeignHashStorageDoesNotDecode) {
    const std::string inner = "00" + b64(sha256("perm-pass-Z4salt-R2d2"));
    const std::string foreign = "01" + b64(seal_versioned(key_from(kForeignUid), bytes_of(inner)));
    EXPECT_FALSE(ps::decode_password_hash(foreign));
    EXPECT_FALSE(ps::open_password_hash_storage(foreign).opened);
    EXPECT_EQ(ps::open_password_hash_storage(foreign).text, foreign);
}

TEST_F(SealTest, CheckPasswordStorage) {
    const Bytes here = key_from(kUid);
    const Bytes there = key_from(kForeignUid);
    auto storage_of = [](const Bytes& key, std::string_view inner) {
        return "01" + b64(seal_versioned(key, bytes_of(inner)));
    };
    const std::string hash_inner = "00" + b64(sha256("perm-pass-Z4salt-R2d2"));
    const std::string good = ps::make_password_hash_storage("perm-pass-Z4", "salt-R2d2");
    const std::string legacy_sealed = sealed_text(here, "legacy-pw-5");
    const std::string foreign_sealed = sealed_text(there, "legacy-pw-5");
    const std::string kSalt = "Permanent password hash storage requires a non-empty salt";
    const std::string kInvalid = "Invalid permanent password encrypted hash storage";
    for (const char* secret : {"perm-pass-Z4", "salt-R2d2", "legacy-pw-5", "hunter2"})
        forbid(secret);
    forbid_bytes(sha256("perm-pass-Z4salt-R2d2"));

    struct Case {
        std::string name;
        std::string password;
        std::string salt;
        Outcome outcome;
        std::string message;  // checked when not Damaged
        std::optional<std::string> replaced_by;
    };
    const std::string b64_15 = "01" + b64(Bytes(15, 9));
    const std::string b64_16 = "01" + b64(Bytes(16, 3));
    const std::vector<Case> cases = {
        {"empty", "", "", Outcome::Ok, "", {}},
        {"one byte", "x", "", Outcome::Ok, "", {}},
        {"legacy plain", "hunter2", "salt", Outcome::Ok, "", {}},
        {"legacy sealed", legacy_sealed, "", Outcome::Ok, "", "legacy-pw-5"},
        {"00 and a few bytes", "00YWJj", "", Outcome::Ok, "", {}},
        // Sealed storage that does not open here is kept, like hash storage.
        {"00 foreign sealed", foreign_sealed, "s", Outcome::Damaged, "", {}},
        {"00 and 16 bytes", "00" + b64(Bytes(16, 3)), "", Outcome::Damaged, "", {}},
        {"hash storage", good, "salt-R2d2", Outcome::Ok, "", {}},
        {"hash storage, no salt", good, "", Outcome::Invalid, kSalt, {}},
        {"opens to other text",
         storage_of(here, "not a hash"),
         "s",
         Outcome::Invalid,
         kInvalid,
         {}},
        {"opens to 31 bytes",
         storage_of(here, "00" + b64(Bytes(31, 7))),
         "s",
         Outcome::Invalid,
         kInvalid,
         {}},
        {"01 and not base64", "01plain", "", Outcome::Ok, "", {}},
        {"01 and 15 bytes", b64_15, "s", Outcome::Ok, "", {}},
        {"foreign hash storage",
         storage_of(there, hash_inner),
         "salt-R2d2",
         Outcome::Damaged,
         "",
         {}},
        {"01 and 16 bytes", b64_16, "s", Outcome::Damaged, "", {}},
        {"01 and 16 bytes, no salt", b64_16, "", Outcome::Damaged, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string password = c.password;
        auto check = ps::check_password_storage(password, c.salt);
        EXPECT_EQ(check.outcome, c.outcome);
        if (c.outcome == Outcome::Damaged)
            EXPECT_FALSE(check.message.empty());
        else
            EXPECT_EQ(check.message, c.message);
        // Only a sealed legacy password is replaced, by its opened text.
        EXPECT_EQ(password, c.replaced_by.value_or(c.password));
    }
}

}  // namespace
