// The status cases through a real IPC server on the empty postfix: each answers in its own
// kind from the settings and the process-wide state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "halvoran/ipc/cases/status.hpp"
#include "halvoran/ipc/handler_state.hpp"
#include "halvoran/platform/macos/service.hpp"
#include "halvoran/server/connection/state.hpp"
#include "qtx_common/config/identity.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "qtx_common/config/settings.hpp"
#include "support/ipc_case_server.hpp"

namespace {

using namespace ipc_settings_test;
namespace connection_state = libhalvoran::server::connection;

using StatusCaseTest = IpcCaseServerTest;

TEST_F(StatusCaseTest, SystemInfoNamesTheLogDirectoryTheSettingsFileAndTheUser) {
    const std::string expected = "log_path: " + cfg::log_dir_path() +
                                 ", config: " + cfg::config_file_path("") +
                                 ", username: " + libhalvoran::platform::macos::username();
    EXPECT_NE(cfg::log_dir_path().find(home_), std::string::npos);
    EXPECT_NE(cfg::config_file_path("").find(home_), std::string::npos);
    for (const std::optional<std::string>& payload :
         {std::optional<std::string>(), std::optional<std::string>("ignored")}) {
        auto reply = ask(data::SystemInfo{payload});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value, expected);
    }
}

TEST_F(StatusCaseTest, SystemInfoGivesEmptyPathsForAHomeThatIsNotUtf8) {
    // The server is idle while HOME changes: nothing reads it meanwhile.
    const std::string home = home_ + "/\xff\xfe";
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    auto reply = ask(data::SystemInfo{});
    ASSERT_EQ(::setenv("HOME", home_.c_str(), 1), 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value,
              "log_path: , config: , username: " + libhalvoran::platform::macos::username());
}

TEST_F(StatusCaseTest, InputTimesAreReadFromTheirValues) {
    auto click = ask(data::ClickTime{77});
    auto move = ask(data::MouseMoveTime{88});
    ASSERT_TRUE(click && move);
    EXPECT_EQ(click->value, 0) << "nothing in the service writes them";
    EXPECT_EQ(move->value, 0);

    ipc::CLICK_TIME().store(1'700'000'000'123);
    ipc::MOUSE_MOVE_TIME().store(-5);
    click = ask(data::ClickTime{});
    move = ask(data::MouseMoveTime{});
    ASSERT_TRUE(click && move);
    EXPECT_EQ(click->value, 1'700'000'000'123);
    EXPECT_EQ(move->value, -5);
}

TEST_F(StatusCaseTest, OnlineStatusPairsTheLargestLatencyWithTheKeyConfirmation) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> latencies;
        bool confirmed;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"nothing measured", {}, false, 0},
        {"the slowest server", {{"a.example", 30000}, {"b.example", 120000}}, true, 120000},
        {"failures only", {{"a.example", -1}}, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg::reset_server_latency();
        for (const auto& [server, latency] : c.latencies)
            cfg::record_server_latency(server, latency);
        cfg::set_key_confirmed(c.confirmed);
        auto reply = ask(data::OnlineStatus{});
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->value);
        EXPECT_EQ(reply->value->first, c.expected);
        EXPECT_EQ(reply->value->second, c.confirmed);
    }
    cfg::reset_server_latency();
}

TEST_F(StatusCaseTest, NatTypeIsTheStoredOne) {
    auto reply = ask(data::NatType{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 0);
    cfg::set_nat_type(2);
    reply = ask(data::NatType{1});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 2);
}

TEST_F(StatusCaseTest, ConfirmedKeyGivesThePairOnlyOnceConfirmed) {
    auto reply = ask(data::ConfirmedKey{});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->value) << "absent before the key is confirmed";

    cfg::set_key_confirmed(true);
    reply = ask(data::ConfirmedKey{});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value);
    const auto pair = cfg::get_key_pair();
    forbid_secret_key(pair.secret_key);
    EXPECT_EQ(reply->value->first, pair.secret_key);
    EXPECT_EQ(reply->value->second, pair.public_key);
    EXPECT_EQ(reply->value->first.size(), 64u);
    EXPECT_EQ(reply->value->second.size(), 32u);
    // The pair was made by the first read, and a thread of its own stores it under this
    // test's application name.
    EXPECT_TRUE(wait_for_persisted_key_pair());

    // A pair sent to the service changes nothing and is not answered.
    tell(data::ConfirmedKey{std::pair{Bytes(64, 1), Bytes(32, 2)}});
    EXPECT_EQ(cfg::get_key_pair(), pair);
}

TEST_F(StatusCaseTest, VideoConnCountCountsTheRecordsWithoutTheFlag) {
    auto reply = ask(data::VideoConnCount{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 0u);
    {
        auto& connections = connection_state::VIDEO_CONNECTIONS();
        std::lock_guard guard(connections.lock);
        connections.list = {{1, false}, {2, true}, {3, false}};
    }
    reply = ask(data::VideoConnCount{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 2u);

    // A count sent to the service is not answered and changes nothing.
    tell(data::VideoConnCount{9});
    reply = ask(data::VideoConnCount{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 2u);
}

TEST_F(StatusCaseTest, RemoteModifyStateLetsFalseWinOverTrue) {
    constexpr std::uint32_t kFalse = 1u << 22;
    constexpr std::uint32_t kTrue = 2u << 22;
    // Bits beside 22 and 23 do not count; both bits set is no state.
    constexpr std::uint32_t kOther = (1u << 21) | (1u << 24) | 0xff;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"no records", {}, std::nullopt},
        {"records without a state", {0, kOther, 3u << 22}, std::nullopt},
        {"one answered true", {kOther, kTrue | kOther}, true},
        {"one answered false", {kFalse | kOther}, false},
        {"false after true", {kTrue, kFalse}, false},
        {"false before true", {kFalse, kTrue}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto& permissions = connection_state::CONTROL_PERMISSIONS();
            std::lock_guard guard(permissions.lock);
            permissions.list.clear();
            std::int32_t id = 0;
            for (auto word : c.words)
                permissions.list.push_back({++id, word});
        }
        auto reply = ask(data::ControlPermissionsRemoteModify{true});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value, c.expected);
    }
}

}  // namespace
