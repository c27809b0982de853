// The WaylandScreencastRestoreToken case: a local option read with the punch defaults, or
// cleared; other operations do nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "halvoran/ipc/cases/screencast_token.hpp"
#include "qtx_common/config/local_settings.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/rendezvous_settings.hpp"
#include "support/ipc_case_server.hpp"

namespace {

using namespace ipc_settings_test;

using ScreencastTokenCaseTest = IpcCaseServerTest;

std::string local_file() {
    return cfg::config_file_path("_local");
}

TEST_F(ScreencastTokenCaseTest, PunchSwitchesReadNOffTheProductsOwnServers) {
    struct Case {
        const char* server;  // the custom rendezvous server; empty: the built-in one
        const char* expected;
    };
    const Case cases[] = {
        {"", "N"},  // the built-in host, read with its port
        {"RS.halvoran.com/x", ""},
        {"rs.HALVORAN.COM/", ""},
        {"rs.halvoran.com", "N"},  // read with ":21116" after it
        {"rs.halvoran.com:21116", "N"},
        {"[::1]:21116", "N"},
        {"rs.example.com", "N"},
        {"halvoran.com.example/x", "N"},
        {"rs.example.com/halvoran.com", "N"},
        {"10.0.0.1:21116/rs.halvoran.com", ""},  // a port already there: the domain ends it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        set_map(cfg::OVERRIDE_SETTINGS(), "custom-rendezvous-server", c.server);
        for (const char* key : {"enable-udp-punch", "enable-ipv6-punch"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(ipc::get_local_option_with_punch_defaults(key), c.expected);
        }
        EXPECT_EQ(ipc::get_local_option_with_punch_defaults("enable-tcp-punch"), "");
    }
}

TEST_F(ScreencastTokenCaseTest, AStoredPunchValueIsTakenAsItIs) {
    set_map(cfg::OVERRIDE_SETTINGS(), "custom-rendezvous-server", "rs.example.com");
    cfg::set_local_option("enable-udp-punch", "Y");
    set_map(cfg::DEFAULT_LOCAL_SETTINGS(), "enable-ipv6-punch", "maybe");
    EXPECT_EQ(ipc::get_local_option_with_punch_defaults("enable-udp-punch"), "Y");
    EXPECT_EQ(ipc::get_local_option_with_punch_defaults("enable-ipv6-punch"), "maybe");
}

TEST_F(ScreencastTokenCaseTest, GetAnswersTheValueAndClearRemovesIt) {
    set_map(cfg::OVERRIDE_SETTINGS(), "custom-rendezvous-server", "rs.example.com");
    cfg::set_local_option("restore-token", "token-1");
    using Payload = std::pair<std::string, std::string>;

    auto reply = ask(data::WaylandScreencastRestoreToken{Payload{"restore-token", "get"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, (Payload{"restore-token", "token-1"}));
    reply = ask(data::WaylandScreencastRestoreToken{Payload{"enable-udp-punch", "get"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, (Payload{"enable-udp-punch", "N"}));

    reply = ask(data::WaylandScreencastRestoreToken{Payload{"restore-token", "clear"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, (Payload{"restore-token", ""}));
    EXPECT_EQ(cfg::get_local_option("restore-token"), "");
    EXPECT_FALSE(cfg::load_local_settings().options.contains("restore-token")) << "stored";
}

TEST_F(ScreencastTokenCaseTest, OtherOperationsAnswerAndStoreNothing) {
    cfg::set_local_option("restore-token", "token-1");
    ASSERT_TRUE(cfg::load_local_settings().options.contains("restore-token"));
    const auto before = stamp(local_file());
    using Payload = std::pair<std::string, std::string>;
    for (const char* operation : {"set", "Get", "CLEAR", "", "clear "}) {
        SCOPED_TRACE(operation);
        tell(data::WaylandScreencastRestoreToken{Payload{"restore-token", operation}});
    }
    EXPECT_EQ(cfg::get_local_option("restore-token"), "token-1");
    EXPECT_EQ(stamp(local_file()), before);
}

}  // namespace
