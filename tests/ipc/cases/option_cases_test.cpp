// The option and proxy reads, the installer's option, the trusted-device cases and Deployed,
// through a real IPC server on the empty postfix.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvoran/ipc/cases/deployed.hpp"
#include "halvoran/ipc/cases/options.hpp"
#include "halvoran/ipc/cases/socks.hpp"
#include "halvoran/ipc/cases/trusted_devices.hpp"
#include "halvoran/rendezvous_mediator/restart.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "support/ipc_case_server.hpp"

namespace {

using namespace ipc_settings_test;
namespace rendezvous = libhalvoran::rendezvous_mediator;

using OptionCasesTest = IpcCaseServerTest;

const cfg::Socks5Server kProxy{"socks5://127.0.0.1:1080", "user", "pass"};

TEST_F(OptionCasesTest, OptionsReadGivesTheMergedMap) {
    set_map(cfg::DEFAULT_SETTINGS(), "from-default", "d");
    set_map(cfg::DEFAULT_SETTINGS(), "shadowed", "d");
    cfg::set_option("stored", "s");
    cfg::set_option("shadowed", "s");
    set_map(cfg::OVERRIDE_SETTINGS(), "overridden", "o");
    cfg::set_option("overridden", "s");

    auto reply = ask(data::Options{});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value);
    EXPECT_EQ(*reply->value, cfg::get_options());
    EXPECT_EQ(reply->value->at("from-default"), "d");
    EXPECT_EQ(reply->value->at("shadowed"), "s");
    EXPECT_EQ(reply->value->at("stored"), "s");
    EXPECT_EQ(reply->value->at("overridden"), "o");
}

TEST_F(OptionCasesTest, SocksReadGivesTheProxyOrNone) {
    auto reply = ask(data::Socks{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, std::nullopt);
    cfg::set_socks(kProxy);
    forbid(kProxy.password);
    reply = ask(data::Socks{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, kProxy);
}

TEST_F(OptionCasesTest, SocksWsGivesTheProxyAndTheWebSocketOption) {
    auto reply = ask(data::SocksWs{});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value);
    EXPECT_EQ(*reply->value, (ipc::SocksWsPayload{std::nullopt, ""}));

    cfg::set_socks(kProxy);
    forbid(kProxy.password);
    cfg::set_option("allow-websocket", "Y");
    reply = ask(data::SocksWs{});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->value);
    EXPECT_EQ(*reply->value, (ipc::SocksWsPayload{kProxy, "Y"}));

    // A pair sent to the service is not answered and changes nothing.
    const auto before = stamp(second_file());
    tell(data::SocksWs{ipc::SocksWsPayload{std::nullopt, "N"}});
    EXPECT_EQ(cfg::get_socks(), kProxy);
    EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
    EXPECT_EQ(stamp(second_file()), before);
}

TEST_F(OptionCasesTest, InstallOptionIsReleasedWithoutEffect) {
    const auto before = stamp(second_file());
    tell(data::InstallOption{std::pair<std::string, std::string>{"allow-websocket", "Y"}});
    tell(data::InstallOption{});
    EXPECT_EQ(cfg::get_option("allow-websocket"), "");
    EXPECT_EQ(stamp(second_file()), before);
}

TEST_F(OptionCasesTest, TrustedDevicesAreRemovedByHardwareIdOrAllAtOnce) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         qtx_common::clock::system_now().time_since_epoch())
                         .count();
    auto device = [&](std::uint8_t hwid, std::string id) {
        return cfg::TrustedDevice{Bytes{hwid, hwid}, now, std::move(id), "name", "Linux"};
    };
    cfg::set_trusted_devices({device(1, "111"), device(2, "222"), device(3, "333")});

    tell(data::RemoveTrustedDevices{{ipc::SharedBytes(Bytes{1, 1}), ipc::SharedBytes(Bytes{3, 3}),
                                     ipc::SharedBytes(Bytes{9, 9})}});
    EXPECT_EQ(cfg::get_trusted_devices(), (std::vector{device(2, "222")}));
    EXPECT_EQ(cfg::load_config2().trusted_devices, cfg::get_config2().trusted_devices)
        << "the change is in the file";

    tell(data::RemoveTrustedDevices{});
    EXPECT_EQ(cfg::get_trusted_devices().size(), 1u);

    tell(data::ClearTrustedDevices{});
    EXPECT_TRUE(cfg::get_trusted_devices().empty());
    EXPECT_EQ(cfg::load_config2().trusted_devices, cfg::get_config2().trusted_devices);
}

TEST_F(OptionCasesTest, DeployedClearsItsFlagAndRestartsTheRendezvousService) {
    rendezvous::RENDEZVOUS_DEPLOY_FLAG().store(true);
    tell(data::Deployed{});
    EXPECT_FALSE(rendezvous::RENDEZVOUS_DEPLOY_FLAG().load());
    EXPECT_TRUE(rendezvous::RENDEZVOUS_RESTART_FLAGS().first.load());
    EXPECT_TRUE(rendezvous::RENDEZVOUS_RESTART_FLAGS().second.load());
    EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"), 1u);
}

}  // namespace
