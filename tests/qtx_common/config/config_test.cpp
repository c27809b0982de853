#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/password_security.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;
namespace ps = qtx_common::password_security;
using cfg::Config;
using cfg::Config2;
using cfg::KeyPair;
using cfg::Socks5Server;
using cfg::StringMap;

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kInvalidId = "ID is invalid, generating new one";
constexpr std::string_view kInvalidated = "key pair cache invalidated";

toml::table parsed(const std::string& path) {
    try {
        return toml::parse(read_file(path));
    } catch (const std::exception& e) {
        ADD_FAILURE() << path << " is not TOML: " << e.what();
        return {};
    }
}

std::string toml_string(const toml::table& t, std::string_view key) {
    return t[key].value_or(std::string("<missing>"));
}

std::string toml_string(const toml::table& t, std::string_view table, std::string_view key) {
    return t[table][key].value_or(std::string("<missing>"));
}

Bytes toml_bytes(const toml::array& array) {
    Bytes out;
    for (const auto& element : array)
        out.push_back(static_cast<std::uint8_t>(element.value_or<std::int64_t>(-1)));
    return out;
}

KeyPair new_key_pair() {
    KeyPair pair;
    pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    return pair;
}

std::string sealed_here(std::string_view text) {
    return sealed_text(key_from(kUid), text);
}

class ConfigTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        for (const char* secret :
             {"perm-pass-Z4", "salt-R2d2", "pin-7Q3x", "proxy-pw-K9", "legacy-plain-pw"})
            forbid(secret);
        forbid_bytes(sha256("perm-pass-Z4salt-R2d2"));
    }

    KeyPair forbidden_pair() {
        KeyPair pair = new_key_pair();
        forbid_secret_key(pair.secret_key);
        return pair;
    }

    void wait_for_key_pair_in_file() {
        expect_key_pair_thread();
        ASSERT_TRUE(wait_for_persisted_key_pair())
            << "the generated key pair never reached the settings file";
    }

    static void clear_layers() {
        for (cfg::LockedMap* map : {&cfg::OVERRIDE_SETTINGS(), &cfg::DEFAULT_SETTINGS()}) {
            std::unique_lock guard(map->lock);
            map->map.clear();
        }
    }

    // A main file holding this ID sealed, plus the given lines.
    void write_main(std::string_view id, std::string_view rest = "") {
        write_file(main_file(),
                   "enc_id = " + toml_literal(sealed_here(id)) + "\n" + std::string(rest));
    }
};

// ---- Config and its file ---------------------------------------------------------------

TEST_F(ConfigTest, FreshHomeGeneratesAnIdAndStoresItSealed) {
    const Config config = cfg::get_config();
    EXPECT_EQ(config.id, kHostId);
    EXPECT_EQ(count_lines(Level::Warn, kTarget, kInvalidId), 1u);

    const std::string text = read_file(main_file());
    auto table = parsed(main_file());
    EXPECT_FALSE(table.contains("id"));
    EXPECT_EQ(open_sealed(toml_string(table, "enc_id")), kHostId);
    struct stat st {};
    ASSERT_EQ(::stat(main_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(exists(second_file()));

    // The next start opens the ID and stores nothing.
    const FileStamp before = stamp(main_file());
    restart();
    clear_captured();
    EXPECT_EQ(cfg::get_config().id, kHostId);
    EXPECT_EQ(count_lines(Level::Warn, kTarget, kInvalidId), 0u);
    EXPECT_EQ(stamp(main_file()), before);
}

TEST_F(ConfigTest, FileKeysInFieldOrderAndReadBack) {
    const KeyPair pair = forbidden_pair();
    const std::string storage = ps::make_password_hash_storage("perm-pass-Z4", "salt-R2d2");
    Config config = cfg::get_config();
    config.password = storage;
    config.salt = "salt-R2d2";
    config.key_pair = pair;
    config.key_confirmed = true;
    config.keys_confirmed["peer-b"] = false;
    config.keys_confirmed["peer-a"] = true;
    ASSERT_TRUE(cfg::set_config(config));

    const std::string text = read_file(main_file());
    std::size_t at = 0;
    for (const char* key : {"enc_id = ", "password = ", "salt = ", "key_pair = ",
                            "key_confirmed = ", "[keys_confirmed]"}) {
        std::size_t next = text.find(std::string("\n") + key, at);
        if (at == 0 && text.starts_with(key)) next = 0;
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order in\n" << text;
        at = next + 1;
    }
    EXPECT_FALSE(text.starts_with("id =") || text.find("\nid =") != std::string::npos);

    auto t = parsed(main_file());
    EXPECT_EQ(open_sealed(toml_string(t, "enc_id")), kHostId);
    EXPECT_EQ(toml_string(t, "password"), storage);
    EXPECT_EQ(toml_string(t, "salt"), "salt-R2d2");
    const auto* key_pair = t["key_pair"].as_array();
    ASSERT_TRUE(key_pair && key_pair->size() == 2);
    ASSERT_TRUE(key_pair->get(0)->is_array() && key_pair->get(1)->is_array());
    EXPECT_EQ(toml_bytes(*key_pair->get(0)->as_array()), pair.secret_key);
    EXPECT_EQ(toml_bytes(*key_pair->get(1)->as_array()), pair.public_key);
    EXPECT_EQ(t["key_confirmed"].value_or(false), true);
    EXPECT_EQ(t["keys_confirmed"]["peer-a"].value_or(false), true);
    EXPECT_EQ(t["keys_confirmed"]["peer-b"].value_or(true), false);

    Config loaded = cfg::load_config();
    EXPECT_EQ(loaded.id, "");
    EXPECT_EQ(open_sealed(loaded.enc_id), kHostId);
    loaded.id = config.id;
    loaded.enc_id = config.enc_id;
    EXPECT_EQ(loaded, config);

    // The trace form of the load names the record but none of its secrets (checked at the
    // end of every test); it does show the fields that are not secret.
    bool traced = false;
    for (const auto& r : captured())
        if (r.level == Level::Trace && r.target == kTarget && r.message.starts_with("Config") &&
            r.message.find(toml_string(t, "enc_id")) != std::string::npos)
            traced = true;
    EXPECT_TRUE(traced);
}

TEST_F(ConfigTest, LegacyPlainIdIsSealedAtOnce) {
    write_file(main_file(), "id = '123456789'\nsalt = 'salt-R2d2'\n");
    EXPECT_EQ(cfg::get_config().id, "123456789");
    EXPECT_EQ(count_lines(Level::Warn, kTarget, kInvalidId), 0u);
    auto t = parsed(main_file());
    EXPECT_FALSE(t.contains("id"));
    EXPECT_EQ(open_sealed(toml_string(t, "enc_id")), "123456789");
    EXPECT_EQ(toml_string(t, "salt"), "salt-R2d2");
}

TEST_F(ConfigTest, IdThatDoesNotOpenIsReplaced) {
    struct Case {
        std::string name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"sealed on another machine",
         "enc_id = " + toml_literal(sealed_text(key_from(kForeignUid), "987654321")) + "\n"},
        {"plain enc_id", "enc_id = '987654321'\n"},
        {"no ID at all", "salt = 'x'\n"},
        {"plain id that is itself sealed", "id = " + toml_literal(sealed_here("987654321")) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        clear_captured();
        write_file(main_file(), c.file);
        EXPECT_EQ(cfg::get_config().id, kHostId);
        EXPECT_EQ(count_lines(Level::Warn, kTarget, kInvalidId), 1u);
        auto t = parsed(main_file());
        EXPECT_FALSE(t.contains("id"));
        EXPECT_EQ(open_sealed(toml_string(t, "enc_id")), kHostId);
    }
}

TEST_F(ConfigTest, StoringAnUnchangedRecordKeepsTheCiphertexts) {
    Config config = cfg::get_config();
    config.password = "legacy-plain-pw";
    ASSERT_TRUE(cfg::set_config(config));
    auto first = parsed(main_file());
    EXPECT_EQ(open_sealed(toml_string(first, "password")), "legacy-plain-pw");

    restart();
    const FileStamp at_start = stamp(main_file());
    const Config held = cfg::get_config();
    EXPECT_EQ(held.id, kHostId);
    EXPECT_EQ(held.password, "legacy-plain-pw");  // opened, held plain
    EXPECT_EQ(stamp(main_file()), at_start);

    cfg::set_key_confirmed(true);
    auto second = parsed(main_file());
    EXPECT_EQ(toml_string(second, "enc_id"), toml_string(first, "enc_id"));
    EXPECT_EQ(toml_string(second, "password"), toml_string(first, "password"));
    EXPECT_EQ(second["key_confirmed"].value_or(false), true);
}

TEST_F(ConfigTest, HashStorageWithoutSaltIsReportedThenCleared) {
    const std::string storage = ps::make_password_hash_storage("perm-pass-Z4", "salt-R2d2");
    write_main("123456789", "password = " + toml_literal(storage) + "\nsalt = ''\n");
    const std::string reason = "Permanent password hash storage requires a non-empty salt";

    EXPECT_EQ(cfg::get_config().password, storage);
    EXPECT_EQ(count_lines(Level::Error, kTarget,
                          "Failed to validate or decrypt permanent password storage: " + reason),
              1u);

    cfg::set_key_confirmed(true);
    EXPECT_EQ(
        count_lines(Level::Error, kTarget,
                    "Clearing invalid permanent password storage before storing config: " + reason),
        1u);
    auto t = parsed(main_file());
    EXPECT_EQ(toml_string(t, "password"), "");
    EXPECT_EQ(toml_string(t, "salt"), "");
    EXPECT_EQ(cfg::get_config().password, storage);  // memory keeps what it had
}

TEST_F(ConfigTest, DamagedPasswordStorageIsKeptAsItIs) {
    const std::string inner = "00" + b64(sha256("perm-pass-Z4salt-R2d2"));
    const std::vector<std::string> damaged = {
        "01" + b64(seal_versioned(key_from(kForeignUid), bytes_of(inner))),
        "01" + b64(random_bytes(16)),
        sealed_text(key_from(kForeignUid), "legacy-plain-pw"),
        "00" + b64(random_bytes(16)),
    };
    for (const auto& storage : damaged) {
        SCOPED_TRACE(storage);
        restart();
        clear_captured();
        write_main("123456789", "password = " + toml_literal(storage) + "\nsalt = 'salt-R2d2'\n");
        EXPECT_EQ(cfg::get_config().password, storage);
        std::size_t reported = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error && r.target == kTarget &&
                r.message.starts_with("Failed to validate or decrypt permanent password storage: "))
                ++reported;
        EXPECT_EQ(reported, 1u);

        cfg::set_key_confirmed(true);
        cfg::set_key_confirmed(false);
        EXPECT_EQ(count_containing("Clearing invalid permanent password storage"), 0u);
        auto t = parsed(main_file());
        EXPECT_EQ(toml_string(t, "password"), storage);
        EXPECT_EQ(toml_string(t, "salt"), "salt-R2d2");
    }
}

// Sealed under another machine id, the password is kept until that id is back.
TEST_F(ConfigTest, SealedLegacyPasswordOutlivesAMachineIdChange) {
    const std::string sealed = sealed_here("legacy-plain-pw");
    write_main("123456789", "password = " + toml_literal(sealed) + "\nsalt = 'salt-R2d2'\n");
    set_uid(kForeignUid);
    restart();
    EXPECT_EQ(cfg::get_config().password, sealed);
    cfg::set_key_confirmed(true);
    auto t = parsed(main_file());
    EXPECT_EQ(toml_string(t, "password"), sealed);
    EXPECT_EQ(toml_string(t, "salt"), "salt-R2d2");

    set_uid(kUid);
    restart();
    const Config back = cfg::get_config();
    EXPECT_EQ(back.password, "legacy-plain-pw");
    EXPECT_EQ(back.salt, "salt-R2d2");
}

TEST_F(ConfigTest, KeyPairAndKeysConfirmedFallBackWhole) {
    struct Case {
        std::string name;
        std::string value;
        Bytes secret;
        Bytes pub;
    };
    const std::vector<Case> cases = {
        {"two arrays", "[[1, 2, 255], [0, 4]]", {1, 2, 255}, {0, 4}},
        {"empty secret", "[[], [9]]", {}, {9}},
        {"three arrays", "[[1], [2], [3]]", {}, {}},
        {"one array", "[[1]]", {}, {}},
        {"256", "[[1, 256], [2]]", {}, {}},
        {"negative", "[[1], [-1]]", {}, {}},
        {"text inside", "[[1], ['a']]", {}, {}},
        {"not an array", "'x'", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(main_file(), "salt = 'salt-R2d2'\nkey_pair = " + c.value +
                                    "\nkey_confirmed = true\n[keys_confirmed]\npeer = true\n");
        const Config config = cfg::load_config();
        EXPECT_EQ(config.key_pair.secret_key, c.secret);
        EXPECT_EQ(config.key_pair.public_key, c.pub);
        EXPECT_EQ(config.salt, "salt-R2d2");
        EXPECT_TRUE(config.key_confirmed);
        EXPECT_EQ(config.keys_confirmed.size(), 1u);
    }
    write_file(main_file(), "salt = 'salt-R2d2'\n[keys_confirmed]\na = true\nb = 'yes'\n");
    EXPECT_TRUE(cfg::load_config().keys_confirmed.empty());
    EXPECT_EQ(cfg::load_config().salt, "salt-R2d2");
    for (const auto& r : captured())
        EXPECT_NE(r.level, Level::Error) << r.message;
}

// ---- secrets longer than the sealing limit ---------------------------------------------

std::size_t too_long_lines(std::string_view field) {
    std::size_t n = 0;
    for (const auto& r : captured())
        if (r.level == Level::Error && r.target == kTarget &&
            r.message.find(field) != std::string::npos &&
            r.message.find("long") != std::string::npos)
            ++n;
    return n;
}

TEST_F(ConfigTest, OverLongSecretsAreRefusedBySetters) {
    const std::string too_long = repeat("\xC3\xA9", 129);
    const std::string longest = repeat("\xC3\xA9", 128);
    Config config = cfg::get_config();
    config.password = "legacy-plain-pw";
    ASSERT_TRUE(cfg::set_config(config));
    Config2 config2 = cfg::get_config2();
    config2.unlock_pin = "pin-7Q3x";
    config2.socks = Socks5Server{"socks5://proxy:1080", "user", "proxy-pw-K9"};
    ASSERT_TRUE(cfg::set_config2(config2));
    const FileStamp main_before = stamp(main_file());
    const FileStamp second_before = stamp(second_file());

    cfg::set_id(too_long);
    EXPECT_EQ(too_long_lines("ID"), 1u);
    EXPECT_EQ(cfg::get_id(), kHostId);

    Config long_id = cfg::get_config();
    long_id.id = too_long;
    EXPECT_FALSE(cfg::set_config(long_id));
    EXPECT_EQ(too_long_lines("ID"), 2u);

    Config long_password = cfg::get_config();
    long_password.password = too_long;
    EXPECT_FALSE(cfg::set_config(long_password));
    EXPECT_EQ(too_long_lines("permanent password"), 1u);
    EXPECT_EQ(cfg::get_config().password, "legacy-plain-pw");
    EXPECT_EQ(stamp(main_file()), main_before);

    Config2 long_pin = cfg::get_config2();
    long_pin.unlock_pin = too_long;
    EXPECT_FALSE(cfg::set_config2(long_pin));
    EXPECT_EQ(too_long_lines("unlock PIN"), 1u);
    Config2 long_proxy = cfg::get_config2();
    long_proxy.socks->password = too_long;
    EXPECT_FALSE(cfg::set_config2(long_proxy));
    EXPECT_EQ(too_long_lines("proxy password"), 1u);
    EXPECT_EQ(cfg::get_config2(), config2);
    EXPECT_EQ(stamp(second_file()), second_before);

    // The limit itself is fine.
    long_pin.unlock_pin = longest;
    EXPECT_TRUE(cfg::set_config2(long_pin));
    EXPECT_EQ(open_sealed(toml_string(parsed(second_file()), "unlock_pin")), longest);
}

TEST_F(ConfigTest, StoreKeepsTheOldSealedValueOfAnOverLongSecretButNoPlainText) {
    // Reached without a setter: a legacy plain password of the file, too long to seal, is
    // not kept in the clear; a record stored as it is keeps the file's sealed PIN.
    const std::string too_long = repeat("x", 129);
    write_main("123456789", "password = " + toml_literal(too_long) + "\n");
    EXPECT_EQ(cfg::get_config().password, too_long);
    cfg::set_key_confirmed(true);
    EXPECT_EQ(toml_string(parsed(main_file()), "password"), "");

    const std::string pin_stored = sealed_here("pin-7Q3x");
    write_file(second_file(), "unlock_pin = " + toml_literal(pin_stored) + "\n");
    Config2 record;
    record.unlock_pin = too_long;
    cfg::store_config2(record);
    EXPECT_EQ(toml_string(parsed(second_file()), "unlock_pin"), pin_stored);
}

// ---- Config2 and its file --------------------------------------------------------------

TEST_F(ConfigTest, NoSecondFileGivesTheDefaultAndTheFirstChangeCreatesOnlyIt) {
    EXPECT_EQ(cfg::get_config2(), Config2{});
    EXPECT_FALSE(exists(second_file()));
    cfg::set_option("some-option", "v1");
    ASSERT_TRUE(exists(second_file()));
    EXPECT_FALSE(exists(main_file()));
    const std::string text = read_file(second_file());
    EXPECT_NE(text.find("nat_type = 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("serial = 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[socks]"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(second_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const Config2 loaded = cfg::load_config2();
    EXPECT_FALSE(loaded.socks);
    EXPECT_EQ(loaded.options, (StringMap{{"some-option", "v1"}}));
    EXPECT_EQ(loaded.unlock_pin, "");
}

TEST_F(ConfigTest, PlainSecretsAreSealedAtStartAndOpenedAfterwards) {
    write_file(second_file(),
               "unlock_pin = 'pin-7Q3x'\n[socks]\nproxy = 'socks5://proxy:1080'\n"
               "username = 'user'\npassword = 'proxy-pw-K9'\n");
    const Config2 held = cfg::get_config2();
    EXPECT_EQ(held.unlock_pin, "pin-7Q3x");
    ASSERT_TRUE(held.socks);
    EXPECT_EQ(held.socks->password, "proxy-pw-K9");
    auto t = parsed(second_file());
    EXPECT_EQ(open_sealed(toml_string(t, "unlock_pin")), "pin-7Q3x");
    EXPECT_EQ(open_sealed(toml_string(t, "socks", "password")), "proxy-pw-K9");
    EXPECT_EQ(toml_string(t, "socks", "username"), "user");

    const FileStamp sealed = stamp(second_file());
    restart();
    EXPECT_EQ(cfg::get_config2(), held);
    EXPECT_EQ(stamp(second_file()), sealed);

    // Storing without a change of secret keeps both ciphertexts.
    cfg::set_option("some-option", "v1");
    auto after = parsed(second_file());
    EXPECT_EQ(toml_string(after, "unlock_pin"), toml_string(t, "unlock_pin"));
    EXPECT_EQ(toml_string(after, "socks", "password"), toml_string(t, "socks", "password"));
}

TEST_F(ConfigTest, ForeignPinIsCarriedThroughEveryStore) {
    const std::vector<std::string> foreign = {
        sealed_text(key_from(kForeignUid), "pin-7Q3x"),
        // Longer than the sealing limit once sealed; still only carried.
        sealed_text(key_from(kForeignUid), repeat("pin-7Q3x", 12)),
    };
    for (const auto& pin : foreign) {
        SCOPED_TRACE(pin.size());
        restart();
        clear_captured();
        write_file(second_file(), "unlock_pin = " + toml_literal(pin) +
                                      "\n[socks]\nproxy = 'p'\nusername = ''\npassword = " +
                                      toml_literal(pin) + "\n");
        const FileStamp at_start = stamp(second_file());
        const Config2 held = cfg::get_config2();
        EXPECT_EQ(held.unlock_pin, pin);
        EXPECT_EQ(held.socks->password, pin);
        EXPECT_EQ(stamp(second_file()), at_start);

        for (std::size_t store = 1; store <= 2; ++store) {
            cfg::set_option("some-option", "v" + std::to_string(store));
            auto t = parsed(second_file());
            EXPECT_EQ(toml_string(t, "unlock_pin"), pin);
            EXPECT_EQ(toml_string(t, "socks", "password"), pin);
            EXPECT_EQ(
                count_lines(Level::Error, "qtx_common::password_security", "Duplicate encryption!"),
                2 * store);
        }
        std::size_t errors = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error) ++errors;
        EXPECT_EQ(errors, 4u);  // the duplicate lines alone
    }
}

TEST_F(ConfigTest, WrongTypesGiveTheFieldItsDefault) {
    struct Case {
        std::string name;
        std::string lines;
        std::int32_t nat_type;
        std::string unlock_pin;
    };
    const std::vector<Case> cases = {
        {"nat_type as digits", "nat_type = '5'\n", 0, ""},
        {"nat_type as 1.5", "nat_type = 1.5\n", 0, ""},
        {"nat_type as 2^32", "nat_type = 4294967296\n", 0, ""},
        {"nat_type below range", "nat_type = -2147483649\n", 0, ""},
        {"nat_type at the bottom", "nat_type = -2147483648\n", -2147483648, ""},
        {"nat_type in range", "nat_type = 2\n", 2, ""},
        {"unlock_pin as number", "unlock_pin = 5\n", 0, ""},
        {"unlock_pin as boolean", "unlock_pin = true\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(second_file(), c.lines +
                                      "serial = 7\nrendezvous_server = 'rs.example'\n"
                                      "trusted_devices = 'td'\n[options]\nk = 'v'\n");
        const Config2 loaded = cfg::load_config2();
        EXPECT_EQ(loaded.nat_type, c.nat_type);
        EXPECT_EQ(loaded.unlock_pin, c.unlock_pin);
        EXPECT_EQ(loaded.serial, 7);
        EXPECT_EQ(loaded.rendezvous_server, "rs.example");
        EXPECT_EQ(loaded.trusted_devices, "td");
        EXPECT_EQ(loaded.options, (StringMap{{"k", "v"}}));
    }

    write_file(second_file(), "serial = 7\n[options]\na = 'x'\nb = 5\n");
    const Config2 loaded = cfg::load_config2();
    EXPECT_TRUE(loaded.options.empty());
    EXPECT_EQ(loaded.serial, 7);
    for (const auto& r : captured())
        EXPECT_NE(r.level, Level::Error) << r.message;
}

TEST_F(ConfigTest, SocksValues) {
    struct Case {
        std::string name;
        std::string toml;  // placed before the options table
        std::optional<Socks5Server> socks;
    };
    const std::vector<Case> cases = {
        {"string", "socks = 'socks5://proxy:1080'\n", std::nullopt},
        {"number", "socks = 5\n", std::nullopt},
        {"boolean", "socks = true\n", std::nullopt},
        {"four in an array", "socks = ['a', 'b', 'c', 'd']\n", std::nullopt},
        {"one in an array", "socks = ['a']\n", Socks5Server{"a", "", ""}},
        {"three in an array", "socks = ['a', 'b', 'c']\n", Socks5Server{"a", "b", "c"}},
        {"array with a number", "socks = ['a', 2, 'c']\n", Socks5Server{"a", "", "c"}},
        {"offset date-time", "socks = 1979-05-27T07:32:00Z\n", Socks5Server{}},
        {"local date-time", "socks = 1979-05-27T07:32:00\n", Socks5Server{}},
        {"local date", "socks = 1979-05-27\n", Socks5Server{}},
        {"local time", "socks = 07:32:00\n", Socks5Server{}},
        {"table", "[socks]\nproxy = 'p'\nusername = 'u'\npassword = 'w'\n",
         Socks5Server{"p", "u", "w"}},
        {"table without password", "[socks]\nproxy = 'p'\nusername = 'u'\n",
         Socks5Server{"p", "u", ""}},
        {"table with a number", "[socks]\nproxy = 'p'\nusername = 3\npassword = 'w'\n",
         Socks5Server{"p", "", "w"}},
        {"table with an extra key", "[socks]\nproxy = 'p'\nextra = 'e'\n",
         Socks5Server{"p", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(second_file(), "serial = 7\nrendezvous_server = 'rs.example'\n" + c.toml +
                                      "[options]\nk = 'v'\n");
        const Config2 loaded = cfg::load_config2();
        EXPECT_EQ(loaded.socks, c.socks);
        EXPECT_EQ(loaded.serial, 7);
        EXPECT_EQ(loaded.rendezvous_server, "rs.example");
        EXPECT_EQ(loaded.options, (StringMap{{"k", "v"}}));
    }
    for (const auto& r : captured())
        EXPECT_NE(r.level, Level::Error) << r.message;

    // An unknown key of the table is gone after the next store.
    write_file(second_file(), "[socks]\nproxy = 'p'\nextra = 'e'\n");
    cfg::set_option("some-option", "v1");
    auto t = parsed(second_file());
    EXPECT_EQ(toml_string(t, "socks", "proxy"), "p");
    EXPECT_FALSE(t["socks"]["extra"]);

    // A date or a time is a proxy all the same: the next store writes its table.
    restart();
    write_file(second_file(), "socks = 1979-05-27\n");
    cfg::set_option("some-option", "v2");
    t = parsed(second_file());
    for (const char* key : {"proxy", "username", "password"})
        EXPECT_EQ(toml_string(t, "socks", key), "") << key;
}

TEST_F(ConfigTest, RepeatedKeyGivesTheDefaultRecord) {
    write_file(second_file(), "serial = 1\nunlock_pin = 'pin-7Q3x'\nserial = 2\n");
    EXPECT_EQ(cfg::get_config2(), Config2{});
    EXPECT_EQ(count_lines(Level::Error, kTarget,
                          "Failed to load config '" + second_file() + "': Bad TOML data"),
              1u);
}

TEST_F(ConfigTest, EachRecordRewritesOnlyItsOwnFile) {
    cfg::get_config();
    cfg::set_option("some-option", "v1");
    const FileStamp main_before = stamp(main_file());
    const FileStamp second_before = stamp(second_file());

    cfg::set_option("some-option", "v2");
    Config2 config2 = cfg::get_config2();
    config2.rendezvous_server = "rs.example";
    ASSERT_TRUE(cfg::set_config2(config2));
    EXPECT_EQ(stamp(main_file()), main_before);
    EXPECT_NE(stamp(second_file()), second_before);

    const FileStamp second_after = stamp(second_file());
    cfg::set_key_confirmed(true);
    EXPECT_NE(stamp(main_file()), main_before);
    EXPECT_EQ(stamp(second_file()), second_after);
}

// ---- options ---------------------------------------------------------------------------

TEST_F(ConfigTest, OptionLookupThroughTheLayers) {
    struct Case {
        std::string key;
        std::optional<std::string> override_value, stored, default_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}, {}, ""},
        {"default-only", {}, {}, "d", "d"},
        {"stored-over-default", {}, "s", "d", "s"},
        {"override-over-all", "o", "s", "d", "o"},
        {"override-over-default", "o", {}, "d", "o"},
        {"stored-empty-is-a-hit", {}, "", "d", ""},
        {"override-empty-is-a-hit", "", "s", "d", ""},
    };
    std::string stored = "[options]\n";
    for (const auto& c : cases) {
        if (c.override_value) set_map(cfg::OVERRIDE_SETTINGS(), c.key, *c.override_value);
        if (c.default_value) set_map(cfg::DEFAULT_SETTINGS(), c.key, *c.default_value);
        if (c.stored) stored += c.key + " = " + toml_literal(*c.stored) + "\n";
    }
    write_file(second_file(), stored);

    const StringMap all = cfg::get_options();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cfg::get_option(c.key), c.expected);
        const bool held = c.override_value || c.stored || c.default_value;
        ASSERT_EQ(all.count(c.key), held ? 1u : 0u);
        if (held) {
            EXPECT_EQ(all.at(c.key), c.expected);
        }
    }
    EXPECT_EQ(all.size(), cases.size() - 1);
}

TEST_F(ConfigTest, SetOptionStoresOnlyWhatIsWorthStoring) {
    struct Case {
        std::string name;
        std::optional<std::string> stored, override_value, default_value;
        std::string value;
        std::optional<std::string> stored_after;
        std::string effective;
        bool written;
    };
    const std::vector<Case> cases = {
        {"new value", {}, {}, {}, "v", "v", "v", true},
        {"changed value", "old", {}, {}, "v", "v", "v", true},
        {"same value", "v", {}, {}, "v", "v", "v", false},
        {"default value, stored before", "v", {}, "d", "d", {}, "d", true},
        {"default value, not stored", {}, {}, "d", "d", {}, "d", false},
        {"overridden key", "v", "o", {}, "v2", {}, "o", true},
        {"overridden key, not stored", {}, "o", {}, "v2", {}, "o", false},
        {"empty value, stored before", "v", {}, {}, "", {}, "", true},
        {"empty value, not stored", {}, {}, {}, "", {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        clear_layers();
        if (c.override_value) set_map(cfg::OVERRIDE_SETTINGS(), "key", *c.override_value);
        if (c.default_value) set_map(cfg::DEFAULT_SETTINGS(), "key", *c.default_value);
        write_file(second_file(),
                   "[options]\nother = 'x'\n" +
                       (c.stored ? "key = " + toml_literal(*c.stored) + "\n" : std::string()));
        cfg::get_config2();
        const FileStamp before = stamp(second_file());

        cfg::set_option("key", c.value);
        EXPECT_EQ(cfg::get_option("key"), c.effective);
        const StringMap held = cfg::get_config2().options;
        EXPECT_EQ(held.count("key") ? std::optional(held.at("key")) : std::nullopt, c.stored_after);
        EXPECT_EQ(held.at("other"), "x");
        EXPECT_EQ(stamp(second_file()) != before, c.written);
        EXPECT_EQ(cfg::load_config2().options, held);
    }
}

TEST_F(ConfigTest, SetOptionsReplacesTheStoredMap) {
    set_map(cfg::OVERRIDE_SETTINGS(), "overridden", "o");
    set_map(cfg::DEFAULT_SETTINGS(), "defaulted", "d");
    write_file(second_file(), "[options]\na = '1'\nb = '2'\n");
    cfg::get_config2();
    FileStamp before = stamp(second_file());

    // Equal to what is stored, once the entries not worth storing are dropped.
    cfg::set_options({{"a", "1"}, {"b", "2"}, {"overridden", "x"}, {"defaulted", "d"}});
    EXPECT_EQ(stamp(second_file()), before);
    EXPECT_EQ(cfg::get_config2().options, (StringMap{{"a", "1"}, {"b", "2"}}));

    cfg::set_options({{"a", "1"}, {"empty", ""}});
    const StringMap expected{{"a", "1"}, {"empty", ""}};
    EXPECT_EQ(cfg::get_config2().options, expected);
    EXPECT_EQ(cfg::load_config2().options, expected);
    EXPECT_EQ(cfg::get_option("b"), "");
    EXPECT_EQ(cfg::get_option("defaulted"), "d");
    EXPECT_EQ(cfg::get_option("overridden"), "o");
}

TEST_F(ConfigTest, BuiltInSwitchesAreOnOnlyForExactlyY) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const std::vector<Case> cases = {
        {"Y", true},    {"y", false}, {"Y ", false},         {" Y", false},
        {"Yes", false}, {"", false},  {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        {
            std::unique_lock guard(cfg::BUILTIN_SETTINGS().lock);
            cfg::BUILTIN_SETTINGS().map.erase("disable-unlock-pin");
            cfg::BUILTIN_SETTINGS().map.erase("disable-change-permanent-password");
        }
        if (c.value) {
            set_map(cfg::BUILTIN_SETTINGS(), "disable-unlock-pin", *c.value);
            set_map(cfg::BUILTIN_SETTINGS(), "disable-change-permanent-password", *c.value);
        }
        EXPECT_EQ(cfg::unlock_pin_disabled(), c.on);
        EXPECT_EQ(cfg::permanent_password_change_disabled(), c.on);
    }
}

TEST_F(ConfigTest, ConcurrentSetOptionLosesNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                cfg::set_option(fmt::format("key-{}-{}", t, i), fmt::format("value-{}-{}", t, i));
        });
    for (auto& thread : threads)
        thread.join();

    auto check = [](const StringMap& options) {
        ASSERT_EQ(options.size(), static_cast<std::size_t>(kThreads * kEach));
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i) {
                auto it = options.find(fmt::format("key-{}-{}", t, i));
                ASSERT_NE(it, options.end());
                EXPECT_EQ(it->second, fmt::format("value-{}-{}", t, i));
            }
    };
    check(cfg::get_options());
    restart();
    check(cfg::get_options());
    auto t = parsed(second_file());
    const auto* options = t["options"].as_table();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& r : captured())
        EXPECT_NE(r.level, Level::Error) << r.message;
}

// ---- key pair and ID -------------------------------------------------------------------

TEST_F(ConfigTest, KeyPairIsGeneratedOnceAndPersisted) {
    const KeyPair first = cfg::get_key_pair();
    const KeyPair second = cfg::get_key_pair();
    forbid_secret_key(first.secret_key);
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.secret_key.size(), 64u);
    ASSERT_EQ(first.public_key.size(), 32u);
    Bytes derived(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_ed25519_sk_to_pk(derived.data(), first.secret_key.data());
    EXPECT_EQ(derived, first.public_key);
    EXPECT_EQ(count_lines(Level::Info, kTarget, "Generated new keypair for id: "), 1u);

    wait_for_key_pair_in_file();
    EXPECT_EQ(cfg::load_config().key_pair, first);
    EXPECT_EQ(cfg::get_config().key_pair, first);
    EXPECT_EQ(cfg::get_key_pair(), first);
    EXPECT_EQ(count_containing("Generated new keypair"), 1u);
}

TEST_F(ConfigTest, KeyPairComesFromTheFileThenFromTheCache) {
    const KeyPair in_file = forbidden_pair();
    write_main("123456789", key_pair_toml(in_file.secret_key, in_file.public_key));
    EXPECT_EQ(cfg::get_key_pair(), in_file);
    const KeyPair other = forbidden_pair();
    write_main("123456789", key_pair_toml(other.secret_key, other.public_key));
    EXPECT_EQ(cfg::get_key_pair(), in_file);
    EXPECT_EQ(count_containing("Generated new keypair"), 0u);
}

TEST_F(ConfigTest, PublicKeyWithoutSecretKeyGetsANewPair) {
    const KeyPair old = forbidden_pair();
    write_main("123456789", key_pair_toml({}, old.public_key));
    const KeyPair pair = cfg::get_key_pair();
    forbid_secret_key(pair.secret_key);
    EXPECT_EQ(pair.secret_key.size(), 64u);
    EXPECT_NE(pair.public_key, old.public_key);
    EXPECT_EQ(count_lines(Level::Info, kTarget, "Generated new keypair for id: "), 1u);
    wait_for_key_pair_in_file();
    EXPECT_EQ(cfg::load_config().key_pair, pair);
    EXPECT_EQ(cfg::get_id(), "123456789");
}

TEST_F(ConfigTest, SetId) {
    EXPECT_EQ(cfg::get_id(), kHostId);
    const FileStamp before = stamp(main_file());
    cfg::set_id(std::string(kHostId));
    EXPECT_EQ(stamp(main_file()), before);

    cfg::set_id("123456789");
    EXPECT_EQ(cfg::get_id(), "123456789");
    EXPECT_EQ(open_sealed(toml_string(parsed(main_file()), "enc_id")), "123456789");
    restart();
    EXPECT_EQ(cfg::get_id(), "123456789");
}

TEST_F(ConfigTest, SetConfigComparesWholeRecords) {
    const KeyPair pair = forbidden_pair();
    write_main("123456789", key_pair_toml(pair.secret_key, pair.public_key) +
                                "[keys_confirmed]\npeer-a = true\npeer-b = false\n");
    const Config held = cfg::get_config();
    FileStamp before = stamp(main_file());

    EXPECT_FALSE(cfg::set_config(held));
    EXPECT_EQ(stamp(main_file()), before);

    Config reordered = held;
    reordered.keys_confirmed.clear();
    reordered.keys_confirmed.emplace("peer-b", false);
    reordered.keys_confirmed.emplace("peer-a", true);
    EXPECT_FALSE(cfg::set_config(reordered));
    EXPECT_EQ(stamp(main_file()), before);

    Config flipped = held;
    flipped.keys_confirmed["peer-b"] = true;
    EXPECT_TRUE(cfg::set_config(flipped));
    EXPECT_EQ(parsed(main_file())["keys_confirmed"]["peer-b"].value_or(false), true);
    EXPECT_EQ(cfg::get_config(), flipped);
    EXPECT_EQ(count_containing(kInvalidated), 0u);  // the cache was empty
}

TEST_F(ConfigTest, SetConfigEmptiesACacheThatDisagrees) {
    const KeyPair a = forbidden_pair();
    const KeyPair b = forbidden_pair();
    write_main("123456789", key_pair_toml(a.secret_key, a.public_key));
    Config config = cfg::get_config();
    ASSERT_EQ(cfg::get_key_pair(), a);

    // A new key pair: stored, the cache emptied once.
    config.key_pair = b;
    EXPECT_TRUE(cfg::set_config(config));
    EXPECT_EQ(count_lines(Level::Info, kTarget, kInvalidated), 1u);
    EXPECT_EQ(cfg::get_key_pair(), b);  // read from the file again

    // The cache agrees: a change of another field leaves it.
    config.salt = "salt-R2d2";
    EXPECT_TRUE(cfg::set_config(config));
    EXPECT_EQ(count_lines(Level::Info, kTarget, kInvalidated), 1u);
}

TEST_F(ConfigTest, SetConfigOfAnotherFieldEmptiesACacheThatDisagrees) {
    const KeyPair a = forbidden_pair();
    const KeyPair b = forbidden_pair();
    write_main("123456789", key_pair_toml(a.secret_key, a.public_key));
    Config config = cfg::get_config();
    // The file changes under the running process; the cache takes the new pair.
    write_main("123456789", key_pair_toml(b.secret_key, b.public_key));
    ASSERT_EQ(cfg::get_key_pair(), b);

    // An equal record leaves even a disagreeing cache alone.
    EXPECT_FALSE(cfg::set_config(cfg::get_config()));
    EXPECT_EQ(count_containing(kInvalidated), 0u);

    config.salt = "salt-R2d2";
    EXPECT_TRUE(cfg::set_config(config));
    EXPECT_EQ(count_lines(Level::Info, kTarget, kInvalidated), 1u);
    EXPECT_EQ(cfg::get_key_pair(), a);
}

TEST_F(ConfigTest, SetConfig2ComparesWholeRecords) {
    const Config2 held = cfg::get_config2();
    EXPECT_FALSE(cfg::set_config2(held));
    EXPECT_FALSE(exists(second_file()));

    Config2 with_socks = held;
    with_socks.socks = Socks5Server{};
    EXPECT_TRUE(cfg::set_config2(with_socks));
    auto t = parsed(second_file());
    EXPECT_EQ(toml_string(t, "socks", "proxy"), "");
    EXPECT_EQ(toml_string(t, "socks", "password"), "");
    EXPECT_EQ(cfg::get_config2().socks, Socks5Server{});

    const FileStamp before = stamp(second_file());
    EXPECT_FALSE(cfg::set_config2(cfg::get_config2()));
    EXPECT_EQ(stamp(second_file()), before);

    restart();
    EXPECT_EQ(cfg::get_config2().socks, Socks5Server{});
    EXPECT_TRUE(cfg::set_config2(Config2{}));
    EXPECT_EQ(read_file(second_file()).find("[socks]"), std::string::npos);
}

TEST_F(ConfigTest, SetKeyConfirmed) {
    struct Case {
        std::string name;
        bool held;
        bool value;
        bool stored;
        std::size_t confirmed_after;
    };
    const std::vector<Case> cases = {
        {"true on true", true, true, false, 1},
        {"false on true", true, false, true, 0},
        {"false on false", false, false, false, 1},
        {"true on false", false, true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        write_main("123456789", std::string("key_confirmed = ") + (c.held ? "true" : "false") +
                                    "\n[keys_confirmed]\npeer = true\n");
        cfg::get_config();
        const FileStamp before = stamp(main_file());
        cfg::set_key_confirmed(c.value);
        EXPECT_EQ(cfg::get_key_confirmed(), c.value);
        EXPECT_EQ(cfg::get_config().keys_confirmed.size(), c.confirmed_after);
        EXPECT_EQ(stamp(main_file()) != before, c.stored);
        const Config loaded = cfg::load_config();
        EXPECT_EQ(loaded.key_confirmed, c.stored ? c.value : c.held);
        EXPECT_EQ(loaded.keys_confirmed.size(), c.confirmed_after);
    }
}

// ---- the fixture's reset ----------------------------------------------------------------

using SettingsResetTest = SettingsTest;

TEST_F(SettingsResetTest, LeavesNoProcessWideMapOrCacheBehind) {
    namespace tls = qtx_common::tls;
    // Looked up afresh after the reset, which replaces the maps.
    const std::vector<std::pair<const char*, cfg::LockedMap& (*)()>> maps = {
        {"override", &cfg::OVERRIDE_SETTINGS},
        {"default", &cfg::DEFAULT_SETTINGS},
        {"override local", &cfg::OVERRIDE_LOCAL_SETTINGS},
        {"default local", &cfg::DEFAULT_LOCAL_SETTINGS},
        {"override display", &cfg::OVERRIDE_DISPLAY_SETTINGS},
        {"default display", &cfg::DEFAULT_DISPLAY_SETTINGS},
        {"built-in", &cfg::BUILTIN_SETTINGS},
        {"preset", &cfg::PRESET_SETTINGS},
    };
    for (const auto& [name, map] : maps)
        set_map(map(), "left-over", name);
    tls::record_tls_choice("wss://left.example", tls::TlsType::NativeTls, true);
    cfg::record_server_latency("a.example", 10);
    ASSERT_EQ(cfg::get_config2().rendezvous_server, "a.example");

    reset_state();

    for (const auto& [name, map] : maps) {
        std::shared_lock guard(map().lock);
        EXPECT_TRUE(map().map.empty()) << name;
    }
    EXPECT_FALSE(tls::cached_tls_type("wss://left.example"));
    set_map(cfg::OVERRIDE_SETTINGS(), "allow-insecure-tls-fallback", "Y");
    EXPECT_FALSE(tls::cached_accept_invalid_cert("wss://left.example"));
    // A faster latency left from before would keep its server chosen.
    cfg::record_server_latency("b.example", 20);
    EXPECT_EQ(cfg::get_config2().rendezvous_server, "b.example");
}

}  // namespace
