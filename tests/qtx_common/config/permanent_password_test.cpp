#include "qtx_common/config/permanent_password.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qtx_common/config/options.hpp"
#include "qtx_common/config/record_files.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace settings_test;
namespace cfg = qtx_common::config;

constexpr std::string_view kTarget = "qtx_common::config";
constexpr std::string_view kClassifyTarget = "qtx_common::config::permanent_password";
constexpr std::string_view kLooksCurrent =
    "Permanent password storage looks current but cannot be decoded as a hash";
constexpr std::string_view kLooksEncrypted =
    "Permanent password storage looks encrypted but cannot be decrypted";
constexpr std::string_view kRefuseSalt =
    "Refusing to set salt because permanent password is hashed";
constexpr std::string_view kEmptySalt =
    "Salt is empty but permanent password is hashed and salt is empty";

constexpr std::string_view kPassword = "perm-pass-Z4";
constexpr std::string_view kOther = "other-pass-W8";
constexpr std::string_view kPreset = "preset-pass-M3";
constexpr std::string_view kSalt = "salt-R2d2";
constexpr std::string_view kPresetSalt = "preset-salt-V6";

// The inner text of hash storage: "00" + base64 of SHA-256(password + salt).
std::string inner_hash(std::string_view password, std::string_view salt) {
    return "00" + b64(sha256(std::string(password) + std::string(salt)));
}

// Hash storage made with libsodium alone: "01" + base64 of the sealed inner text.
std::string hash_storage(std::string_view inner, std::string_view uid = kUid) {
    return "01" + b64(seal_versioned(key_from(uid), bytes_of(inner)));
}

// A preset hash of n bytes: the first n of the password's hash, padded with zeros.
std::string preset_hash_of_size(std::size_t n) {
    Bytes hash = sha256(std::string(kPreset) + std::string(kPresetSalt));
    hash.resize(n, 0);
    return "00" + b64(hash);
}

bool salt_like(std::string_view salt) {
    return salt.size() == 32 && std::all_of(salt.begin(), salt.end(), [](char c) {
               return cfg::kSaltAlphabet.find(c) != std::string_view::npos;
           });
}

std::int64_t real_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class PermanentPasswordTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        clear_presets();
        for (auto secret : {kPassword, kOther, kPreset, kSalt, kPresetSalt})
            forbid(std::string(secret));
        for (auto [password, salt] :
             {std::pair{kPassword, kSalt}, std::pair{kPreset, kPresetSalt}}) {
            forbid_bytes(sha256(std::string(password) + std::string(salt)));
            forbid(inner_hash(password, salt));
        }
    }

    void TearDown() override {
        clear_presets();
        SettingsTest::TearDown();
    }

    static void clear_presets() {
        std::unique_lock guard(cfg::PRESET_SETTINGS().lock);
        cfg::PRESET_SETTINGS().map.clear();
    }

    static void set_preset(std::string_view password, std::string_view salt) {
        clear_presets();
        if (!password.empty()) set_map(cfg::PRESET_SETTINGS(), "password", std::string(password));
        if (!salt.empty()) set_map(cfg::PRESET_SETTINGS(), "salt", std::string(salt));
    }

    // The held record with this password field and salt, as a sync would bring them.
    static void hold(std::string_view password, std::string_view salt) {
        cfg::Config config = cfg::get_config();
        config.password = password;
        config.salt = salt;
        cfg::set_config(config);
    }

    // A fresh process with no files at all.
    void start_empty() {
        restart();
        std::filesystem::remove(main_file());
        std::filesystem::remove(second_file());
    }

    static void trust_a_device() {
        cfg::set_trusted_devices({{bytes_of("hw-1"), real_now_ms(), "1", "n", "p"}});
        ASSERT_EQ(cfg::get_trusted_devices().size(), 1u);
    }

    static bool devices_cleared() {
        return cfg::get_trusted_devices().empty() &&
               open_sealed(cfg::get_config2().trusted_devices) == "[]";
    }

    static FileStamp main_stamp() { return stamp(main_file()); }

    static std::size_t lines(Level level, std::string_view target, std::string_view message) {
        return count_lines(level, target, message);
    }
};

// ---- set_permanent_password ----------------------------------------------------------

TEST_F(PermanentPasswordTest, StorageIsTheSealedHashOfPasswordAndSalt) {
    ASSERT_EQ(cfg::get_config().salt, "");
    trust_a_device();
    ASSERT_TRUE(cfg::set_permanent_password(kPassword));

    const auto stored = cfg::get_permanent_password_storage();
    forbid(stored.salt);
    EXPECT_TRUE(salt_like(stored.salt)) << stored.salt;
    EXPECT_EQ(stored.password.size(), 118u);
    EXPECT_TRUE(stored.password.starts_with("01"));
    EXPECT_EQ(open_tagged(kUid, stored.password, "01"), inner_hash(kPassword, stored.salt));
    EXPECT_TRUE(devices_cleared());
    EXPECT_TRUE(cfg::has_permanent_password());
    EXPECT_EQ(cfg::get_salt(), stored.salt);

    // Password and salt reach the file together.
    const cfg::Config file = cfg::load_config();
    EXPECT_EQ(file.password, stored.password);
    EXPECT_EQ(file.salt, stored.salt);

    // The same password again: a new sealing under the same salt, stored, devices cleared.
    trust_a_device();
    const FileStamp before = main_stamp();
    ASSERT_TRUE(cfg::set_permanent_password(kPassword));
    const auto again = cfg::get_permanent_password_storage();
    EXPECT_NE(again.password, stored.password);
    EXPECT_EQ(again.salt, stored.salt);
    EXPECT_EQ(open_tagged(kUid, again.password, "01"), inner_hash(kPassword, stored.salt));
    EXPECT_NE(main_stamp(), before);
    EXPECT_TRUE(devices_cleared());
}

TEST_F(PermanentPasswordTest, SetAndClear) {
    struct Case {
        std::string name;
        std::string start;  // set first, when not empty
        std::string password;
        bool changes;
    };
    const Case cases[] = {
        {"set with none stored", "", std::string(kPassword), true},
        {"replace a stored one", std::string(kOther), std::string(kPassword), true},
        {"clear a stored one", std::string(kPassword), "", true},
        {"clear with none stored", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_empty();
        hold("", kSalt);
        if (!c.start.empty()) {
            ASSERT_TRUE(cfg::set_permanent_password(c.start));
        }
        trust_a_device();
        const FileStamp before = main_stamp();
        const std::string devices_before = cfg::get_config2().trusted_devices;

        EXPECT_TRUE(cfg::set_permanent_password(c.password));

        const auto stored = cfg::get_permanent_password_storage();
        EXPECT_EQ(stored.salt, kSalt);  // kept, also when clearing
        if (c.password.empty()) {
            EXPECT_EQ(stored.password, "");
        } else {
            EXPECT_EQ(open_tagged(kUid, stored.password, "01"), inner_hash(c.password, kSalt));
        }
        EXPECT_EQ(main_stamp() != before, c.changes);
        if (c.changes) {
            EXPECT_TRUE(devices_cleared());
        } else {
            EXPECT_EQ(cfg::get_config2().trusted_devices, devices_before);
        }
        const cfg::Config file = cfg::load_config();
        EXPECT_EQ(file.password, stored.password);
        EXPECT_EQ(file.salt, kSalt);
        EXPECT_EQ(cfg::has_permanent_password(), !c.password.empty());
    }
}

TEST_F(PermanentPasswordTest, ChangeDisabledByTheBuiltInSwitch) {
    struct Case {
        std::string value;
        bool disabled;
    };
    const Case cases[] = {{"Y", true}, {"y", false}, {"Y ", false}, {"Yes", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("disable-change-permanent-password = '" + c.value + "'");
        start_empty();
        ASSERT_TRUE(cfg::set_permanent_password(kOther));
        set_preset(kPreset, "");
        set_map(cfg::BUILTIN_SETTINGS(), "disable-change-permanent-password", c.value);
        for (std::string_view password : {kPassword, kPreset, std::string_view()}) {
            trust_a_device();
            const auto before = cfg::get_permanent_password_storage();
            const FileStamp file_before = main_stamp();
            EXPECT_EQ(cfg::set_permanent_password(password), !c.disabled);
            EXPECT_EQ(cfg::get_permanent_password_storage() == before, c.disabled);
            EXPECT_EQ(main_stamp() == file_before, c.disabled);
            EXPECT_EQ(cfg::get_trusted_devices().empty(), !c.disabled);
        }
        std::unique_lock guard(cfg::BUILTIN_SETTINGS().lock);
        cfg::BUILTIN_SETTINGS().map.erase("disable-change-permanent-password");
    }
}

TEST_F(PermanentPasswordTest, PasswordEqualToThePresetIsNotStoredWhileThePresetIsInUse) {
    const std::string hashed = inner_hash(kPreset, kPresetSalt);
    struct Case {
        std::string name;
        std::string preset;
        std::string preset_salt;
        bool own_password_stored;
        std::string password;
        bool stores;
    };
    const Case cases[] = {
        {"plain preset, nothing stored", std::string(kPreset), "", false, std::string(kPreset),
         false},
        {"plain preset, a password stored", std::string(kPreset), "", true, std::string(kPreset),
         true},
        {"plain preset, another password", std::string(kPreset), "", false, std::string(kPassword),
         true},
        {"plain preset compares byte for byte", std::string(kPreset), "", false, "Preset-pass-M3",
         true},
        {"hashed preset, nothing stored", hashed, std::string(kPresetSalt), false,
         std::string(kPreset), false},
        {"hashed preset, a password stored", hashed, std::string(kPresetSalt), true,
         std::string(kPreset), true},
        {"hashed preset, another password", hashed, std::string(kPresetSalt), false,
         std::string(kPassword), true},
        {"hashed preset text itself is no match", hashed, std::string(kPresetSalt), false, hashed,
         true},
        {"hashed preset of 31 bytes never matches", preset_hash_of_size(31),
         std::string(kPresetSalt), false, std::string(kPreset), true},
        {"hashed preset of 33 bytes never matches", preset_hash_of_size(33),
         std::string(kPresetSalt), false, std::string(kPreset), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_empty();
        set_preset("", "");
        if (c.own_password_stored) {
            ASSERT_TRUE(cfg::set_permanent_password(kOther));
        }
        set_preset(c.preset, c.preset_salt);
        trust_a_device();
        const auto before = cfg::get_permanent_password_storage();
        const FileStamp file_before = main_stamp();

        EXPECT_TRUE(cfg::set_permanent_password(c.password));

        const auto after = cfg::get_permanent_password_storage();
        EXPECT_EQ(main_stamp() != file_before, c.stores);
        EXPECT_EQ(cfg::get_trusted_devices().empty(), c.stores);
        if (c.stores) {
            EXPECT_EQ(open_tagged(kUid, after.password, "01"), inner_hash(c.password, after.salt));
            EXPECT_FALSE(cfg::preset_password_in_use());
        } else {
            EXPECT_EQ(after, before);
            EXPECT_TRUE(cfg::preset_password_in_use());
        }
    }
}

// ---- presence tests ------------------------------------------------------------------

TEST_F(PermanentPasswordTest, PresetUsableAndInUse) {
    struct Case {
        std::string name;
        std::string preset;
        std::string preset_salt;
        bool usable;
    };
    const Case cases[] = {
        {"no preset", "", "", false},
        {"a salt without a password", "", std::string(kPresetSalt), false},
        {"plain preset", std::string(kPreset), "", true},
        {"plain preset that looks hashed", inner_hash(kPreset, kPresetSalt), "", true},
        {"hashed preset", inner_hash(kPreset, kPresetSalt), std::string(kPresetSalt), true},
        {"hashed preset of 31 bytes", preset_hash_of_size(31), std::string(kPresetSalt), false},
        {"hashed preset of 33 bytes", preset_hash_of_size(33), std::string(kPresetSalt), false},
        {"hash without the 00 prefix", b64(sha256("x")), std::string(kPresetSalt), false},
        {"hash with the 01 prefix", "01" + b64(sha256("x")), std::string(kPresetSalt), false},
        {"00 and no base64", "00 not base64", std::string(kPresetSalt), false},
        {"00 and unpadded base64", "00" + b64(sha256("x")).substr(0, 43), std::string(kPresetSalt),
         false},
        {"plain preset with a salt", std::string(kPreset), std::string(kPresetSalt), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_empty();
        set_preset(c.preset, c.preset_salt);
        EXPECT_EQ(cfg::get_preset_password(), (cfg::PasswordAndSalt{c.preset, c.preset_salt}));
        EXPECT_EQ(cfg::preset_password_usable(), c.usable);
        EXPECT_EQ(cfg::preset_password_in_use(), c.usable);
        EXPECT_EQ(cfg::has_permanent_password(), c.usable);

        // A password of the user's own takes over.
        hold(hash_storage(inner_hash(kPassword, kSalt)), kSalt);
        EXPECT_EQ(cfg::preset_password_usable(), c.usable);
        EXPECT_FALSE(cfg::preset_password_in_use());
        EXPECT_TRUE(cfg::has_permanent_password());
    }
}

TEST_F(PermanentPasswordTest, ClassifyStoredPasswords) {
    struct Case {
        std::string name;
        std::string password;
        std::string salt;
        bool usable;
        std::string_view logged;  // the one error line, if any
    };
    const std::string current = hash_storage(inner_hash(kPassword, kSalt));
    const Case cases[] = {
        {"nothing stored", "", std::string(kSalt), false, ""},
        {"hash storage with its salt", current, std::string(kSalt), true, ""},
        {"hash storage with any salt", current, "other", true, ""},
        {"hash storage without salt", current, "", false, ""},
        {"one byte", "x", "", true, ""},
        {"plain legacy password", "legacy-plain-pw", "", true, ""},
        {"plain text beginning 00", "00abc", "", true, ""},
        {"plain text beginning 01", "01abc", std::string(kSalt), true, ""},
        {"just 01", "01", std::string(kSalt), true, ""},
        {"legacy password sealed here", sealed_text(key_from(kUid), "legacy-plain-pw"), "", true,
         ""},
        // Damaged here: never a plain password equal to its own text.
        {"hash storage sealed on another machine",
         hash_storage(inner_hash(kPassword, kSalt), kForeignUid), std::string(kSalt), false,
         kLooksCurrent},
        {"hash storage holding no hash", hash_storage("not a hash"), std::string(kSalt), false,
         kLooksCurrent},
        {"hash storage holding 31 bytes", hash_storage("00" + b64(Bytes(31, 7))),
         std::string(kSalt), false, kLooksCurrent},
        {"legacy password sealed on another machine",
         sealed_text(key_from(kForeignUid), "legacy-plain-pw"), "", false, kLooksEncrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_captured();
        EXPECT_EQ(cfg::classify_password_storage(c.password, c.salt), c.usable);
        std::size_t errors = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error) ++errors;
        EXPECT_EQ(errors, c.logged.empty() ? 0u : 1u);
        if (!c.logged.empty()) {
            EXPECT_EQ(lines(Level::Error, kClassifyTarget, c.logged), 1u);
        }

        // Held as the stored password, it decides has_permanent_password (no preset here).
        start_empty();
        hold(c.password, c.salt);
        EXPECT_EQ(cfg::has_permanent_password(), c.usable);
        EXPECT_EQ(cfg::preset_password_in_use(), false);
    }
}

// ---- salt ----------------------------------------------------------------------------

TEST_F(PermanentPasswordTest, SaltAlphabet) {
    std::string expected;
    for (char c = '2'; c <= '9'; ++c)
        expected += c;
    for (char c = 'a'; c <= 'z'; ++c)
        if (c != 'l' && c != 'o') expected += c;
    EXPECT_EQ(cfg::kSaltAlphabet, expected);
}

TEST_F(PermanentPasswordTest, SetSaltRefusesOnlyWhileAHashDependsOnTheSalt) {
    struct Case {
        std::string name;
        std::string password;
        std::string salt;
        bool accepted;
        Level level;  // of the one line logged, with message
        std::string_view message;
    };
    const std::string current = hash_storage(inner_hash(kPassword, kSalt));
    const Case cases[] = {
        {"no password", "", std::string(kSalt), true, Level::Off, ""},
        {"no password, no salt", "", "", true, Level::Off, ""},
        {"one byte", "x", std::string(kSalt), true, Level::Off, ""},
        {"plain legacy password", "legacy-plain-pw", std::string(kSalt), true, Level::Off, ""},
        {"plain text beginning 00", "00abc", std::string(kSalt), true, Level::Off, ""},
        {"legacy password sealed here", sealed_text(key_from(kUid), "legacy-plain-pw"),
         std::string(kSalt), true, Level::Off, ""},
        {"hash storage", current, std::string(kSalt), false, Level::Error, kRefuseSalt},
        {"hash storage without salt", current, "", true, Level::Warn, kEmptySalt},
        {"text beginning 01", "01abc", std::string(kSalt), false, Level::Error, kRefuseSalt},
        {"hash storage of another machine", hash_storage(inner_hash(kPassword, kSalt), kForeignUid),
         std::string(kSalt), false, Level::Error, kRefuseSalt},
        {"legacy password sealed on another machine",
         sealed_text(key_from(kForeignUid), "legacy-plain-pw"), std::string(kSalt), false,
         Level::Error, kRefuseSalt},
    };
    const std::string new_salt = "new-salt-Q1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_empty();
        hold(c.password, c.salt);
        const FileStamp before = main_stamp();
        clear_captured();

        cfg::set_salt(new_salt);

        EXPECT_EQ(cfg::get_permanent_password_storage(),
                  (cfg::PasswordAndSalt{c.password, c.accepted ? new_salt : c.salt}));
        EXPECT_EQ(main_stamp() != before, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(cfg::load_config().salt, new_salt);
        }
        std::size_t warnings = 0;
        for (const auto& r : captured())
            if (r.level == Level::Error || r.level == Level::Warn) ++warnings;
        EXPECT_EQ(warnings, c.message.empty() ? 0u : 1u);
        if (!c.message.empty()) {
            EXPECT_EQ(lines(c.level, kTarget, c.message), 1u);
        }

        // The salt already held: nothing happens.
        const FileStamp settled = main_stamp();
        const auto held = cfg::get_permanent_password_storage();
        clear_captured();
        cfg::set_salt(held.salt);
        EXPECT_EQ(main_stamp(), settled);
        EXPECT_EQ(cfg::get_permanent_password_storage(), held);
        EXPECT_TRUE(captured().empty());
    }
}

TEST_F(PermanentPasswordTest, GetSaltMakesAndStoresOneOnce) {
    ASSERT_EQ(cfg::get_config().salt, "");
    const std::string salt = cfg::get_salt();
    forbid(salt);
    EXPECT_TRUE(salt_like(salt)) << salt;
    EXPECT_EQ(cfg::load_config().salt, salt);
    const FileStamp before = main_stamp();
    EXPECT_EQ(cfg::get_salt(), salt);
    EXPECT_EQ(main_stamp(), before);
    restart();
    EXPECT_EQ(cfg::get_salt(), salt);

    // A stored salt is handed out as it is.
    hold("", kSalt);
    const FileStamp settled = main_stamp();
    EXPECT_EQ(cfg::get_salt(), kSalt);
    EXPECT_EQ(main_stamp(), settled);
}

TEST_F(PermanentPasswordTest, GetSaltUnderAHashWithoutSaltWarns) {
    hold(hash_storage(inner_hash(kPassword, kSalt)), "");
    clear_captured();
    const std::string salt = cfg::get_salt();
    forbid(salt);
    EXPECT_TRUE(salt_like(salt)) << salt;
    EXPECT_EQ(lines(Level::Warn, kTarget, kEmptySalt), 1u);
    EXPECT_EQ(cfg::load_config().salt, salt);
}

TEST_F(PermanentPasswordTest, SaltMadeForAPasswordStaysWhenItIsCleared) {
    ASSERT_TRUE(cfg::set_permanent_password(kPassword));
    const std::string salt = cfg::get_permanent_password_storage().salt;
    forbid(salt);
    ASSERT_TRUE(cfg::set_permanent_password(""));
    EXPECT_EQ(cfg::get_permanent_password_storage(), (cfg::PasswordAndSalt{"", salt}));
    ASSERT_TRUE(cfg::set_permanent_password(kOther));
    const auto stored = cfg::get_permanent_password_storage();
    EXPECT_EQ(stored.salt, salt);
    EXPECT_EQ(open_tagged(kUid, stored.password, "01"), inner_hash(kOther, salt));
}

}  // namespace
