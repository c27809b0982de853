// Reading and writing single named settings through a real IPC server on the empty
// postfix (the "_service" channel refuses the kind).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvoran/ipc/cases/config.hpp"
#include "halvoran/qtxs_http/sync/hide_cm.hpp"
#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/one_time_password.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/permanent_password.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "support/ipc_case_server.hpp"

namespace {

using namespace ipc_settings_test;

constexpr std::string_view kTarget = "libhalvoran::ipc";
constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

class ConfigCaseTest : public IpcCaseServerTest {
protected:
    void send(std::string name, std::optional<std::string> value) {
        ipc::Data request = data::Config{std::move(name), std::move(value)};
        auto sent = ipc_test::run(io_, client_->send(request));
        ASSERT_TRUE(sent) << sent.error().message;
    }

    // The reply to a request; none when nothing came within the wait.
    std::optional<data::Config> ask(std::string name, std::optional<std::string> value,
                                    std::uint64_t wait_ms = 2000) {
        send(std::move(name), std::move(value));
        auto reply = ipc_test::run(io_, client_->next_timeout(wait_ms));
        if (!reply || !reply.value()) return std::nullopt;
        const auto* config = reply.value()->get<data::Config>();
        EXPECT_NE(config, nullptr) << "a reply of another kind";
        if (!config) return std::nullopt;
        return *config;
    }

    std::optional<std::string> read(std::string name) {
        auto reply = ask(name, std::nullopt);
        EXPECT_TRUE(reply) << "no reply to a read of " << name;
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->name, name);
        return reply->value;
    }

    // A write that gets no reply; a read after it proves the write was handled first.
    void write(std::string name, std::string value) {
        send(std::move(name), std::move(value));
        read("id");
    }

    std::size_t updated_lines(std::string_view name) {
        return count_lines(Level::Info, kTarget, std::string(name) + " updated");
    }
};

TEST(KeyFingerprint, GroupsOfFourLowerCaseHexDigits) {
    EXPECT_EQ(ipc::key_fingerprint(Bytes{0x0a, 0x1b, 0x2c, 0x3d}), "0a1b 2c3d");
    EXPECT_EQ(ipc::key_fingerprint(Bytes{0xff}), "ff");
    EXPECT_EQ(ipc::key_fingerprint(Bytes{0xab, 0xcd, 0xef}), "abcd ef");
    EXPECT_EQ(ipc::key_fingerprint(Bytes{}), "");
}

TEST_F(ConfigCaseTest, ReadNamesAnswerWithTheSettings) {
    auto id = read("id");
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(cfg::get_config().id, *id) << "a generated ID is stored first";

    auto salt = read("salt");
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(salt->find_first_not_of(kSaltAlphabet), std::string::npos);
    EXPECT_EQ(cfg::get_config().salt, *salt);

    cfg::set_unlock_pin("4711");
    EXPECT_EQ(read("unlock-pin"), "4711");
    EXPECT_EQ(read("trusted-devices"), "[]");
    EXPECT_EQ(read("voice-call-input"), std::nullopt);

    auto servers = cfg::get_rendezvous_servers();
    std::string list;
    for (const auto& s : servers)
        list += (list.empty() ? "" : ",") + s;
    EXPECT_EQ(read("rendezvous_servers"), list);
    EXPECT_EQ(read("rendezvous_server"), cfg::get_rendezvous_server() + "," + list);

    auto otp = read("temporary-password");
    ASSERT_TRUE(otp);
    EXPECT_EQ(otp->size(), 6u);
    EXPECT_EQ(read("temporary-password"), otp) << "stable until refreshed";

    EXPECT_EQ(read("permanent-password-set"), "N");
    EXPECT_EQ(read("permanent-password-is-preset"), "N");
    EXPECT_EQ(read("permanent-password-storage-and-salt"), "\n" + cfg::get_config().salt);

    ASSERT_TRUE(cfg::set_permanent_password("correct horse"));
    forbid("correct horse");
    EXPECT_EQ(read("permanent-password-set"), "Y");
    auto [storage, stored_salt] = cfg::get_permanent_password_storage();
    EXPECT_EQ(storage.size(), 118u);
    EXPECT_EQ(read("permanent-password-storage-and-salt"), storage + "\n" + stored_salt);

    // Names are exact bytes.
    for (std::string_view unknown : {"ID", "Salt", "", "permanent-password", "no-such-name"}) {
        SCOPED_TRACE(std::string(unknown));
        EXPECT_EQ(read(std::string(unknown)), std::nullopt);
    }
}

TEST_F(ConfigCaseTest, PresetPasswordInUseWhileNoneIsStored) {
    set_map(cfg::PRESET_SETTINGS(), "password", "preset secret");
    forbid("preset secret");
    EXPECT_EQ(read("permanent-password-set"), "Y");
    EXPECT_EQ(read("permanent-password-is-preset"), "Y");
    ASSERT_TRUE(cfg::set_permanent_password("own secret"));
    forbid("own secret");
    EXPECT_EQ(read("permanent-password-is-preset"), "N");
}

TEST_F(ConfigCaseTest, FingerprintOnlyOnceTheKeyIsConfirmed) {
    EXPECT_EQ(read("fingerprint"), std::nullopt);
    cfg::set_key_confirmed(true);
    auto fingerprint = read("fingerprint");
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint, ipc::key_fingerprint(cfg::get_key_pair().public_key));
    ASSERT_EQ(fingerprint->size(), 79u);
    std::size_t groups = 1;
    for (std::size_t i = 0; i < fingerprint->size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ((*fingerprint)[i], ' ') << i;
            ++groups;
        } else {
            EXPECT_NE(std::string_view("0123456789abcdef").find((*fingerprint)[i]),
                      std::string_view::npos);
        }
    }
    EXPECT_EQ(groups, 16u);
    // The pair was made by that read, and a thread of its own stores it: the records must
    // outlive it, and the file is only found under this test's application name.
    EXPECT_TRUE(wait_for_persisted_key_pair());
}

TEST_F(ConfigCaseTest, HideCmOnlyWithTheFlagOrARenamedApplication) {
    auto& flag = libhalvoran::qtxs_http::sync::HIDE_CM_FLAG();
    auto set_flag = [&](bool v) {
        std::lock_guard guard(flag.lock);
        flag.value = v;
    };
    // The application of this test is renamed, so the answer is always there.
    EXPECT_EQ(read("hide_cm"), "false");
    set_map(cfg::OVERRIDE_SETTINGS(), "approve-mode", "password");
    set_map(cfg::OVERRIDE_SETTINGS(), "verification-method", "use-permanent-password");
    set_map(cfg::OVERRIDE_SETTINGS(), "allow-hide-cm", "Y");
    EXPECT_EQ(read("hide_cm"), "true");

    // Under the product's own name only the flag brings the answer.
    cfg::set_app_name("Halvoran");
    EXPECT_EQ(read("hide_cm"), std::nullopt);
    set_flag(true);
    EXPECT_EQ(read("hide_cm"), "true");
    set_flag(false);
}

TEST_F(ConfigCaseTest, WritesTakeEffectAndLogTheirName) {
    cfg::set_key_confirmed(true);
    write("id", "123456789");
    EXPECT_EQ(cfg::get_id(), "123456789");
    EXPECT_FALSE(cfg::get_key_confirmed()) << "a new ID needs its key confirmed again";
    EXPECT_EQ(updated_lines("id"), 1u);

    write("salt", "fresh-salt");
    EXPECT_EQ(cfg::get_config().salt, "fresh-salt");
    EXPECT_EQ(updated_lines("salt"), 1u);

    write("unlock-pin", "2468");
    EXPECT_EQ(cfg::get_unlock_pin(), "2468");
    EXPECT_EQ(updated_lines("unlock-pin"), 1u);

    write("voice-call-input", "Headset");
    EXPECT_EQ(read("voice-call-input"), "Headset");
    EXPECT_EQ(updated_lines("voice-call-input"), 1u);

    auto before = read("temporary-password");
    write("temporary-password", "chosen-by-peer");
    auto after = read("temporary-password");
    ASSERT_TRUE(after);
    EXPECT_NE(after, "chosen-by-peer");
    EXPECT_EQ(after, cfg::current_one_time_password());
    EXPECT_EQ(updated_lines("temporary-password"), 1u);
    (void)before;

    // An unknown name: nothing happens, nothing is answered or logged.
    auto unanswered = ask("Salt", "other", 100);
    EXPECT_FALSE(unanswered);
    EXPECT_EQ(cfg::get_config().salt, "fresh-salt");
    EXPECT_EQ(updated_lines("Salt"), 0u);
}

TEST_F(ConfigCaseTest, PermanentPasswordWriteIsAnswered) {
    forbid("s3cret-pass");
    auto reply = ask("permanent-password", "s3cret-pass");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->name, "permanent-password");
    EXPECT_EQ(reply->value, "Y");
    // The line follows the reply; the next answer on this connection comes after it.
    EXPECT_EQ(read("permanent-password-set"), "Y");
    EXPECT_EQ(updated_lines("permanent-password"), 1u);
    EXPECT_EQ(cfg::get_config().password.size(), 118u);

    // Clearing is a write as well.
    reply = ask("permanent-password", "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, "Y");
    EXPECT_EQ(read("permanent-password-set"), "N");
}

TEST_F(ConfigCaseTest, DisabledPermanentPasswordChangeIsRefusedWithAWarning) {
    set_map(cfg::BUILTIN_SETTINGS(), "disable-change-permanent-password", "Y");
    auto before = stamp(main_file());
    auto reply = ask("permanent-password", "s3cret-pass");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, "N");
    EXPECT_EQ(count_lines(Level::Warn, kTarget, "Changing permanent password is disabled"), 1u);
    EXPECT_EQ(updated_lines("permanent-password"), 0u);
    EXPECT_EQ(stamp(main_file()), before);
    EXPECT_EQ(read("permanent-password-set"), "N");
}

}  // namespace
