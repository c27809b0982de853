// The "_service" channel refuses every one of these cases: each message closes its connection
// with a warning naming its kind, unanswered and without effect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvoran/common/probes/probe_start.hpp"
#include "halvoran/ipc/server.hpp"
#include "halvoran/rendezvous_mediator/restart.hpp"
#include "halvoran/server/connection/state.hpp"
#include "qtx_common/clock.hpp"
#include "qtx_common/config/local_settings.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/config/trusted_devices.hpp"
#include "support/ipc_settings.hpp"
#include "vidrel/common/hwcodec.hpp"
#include "vidrel/common/hwcodec_testing.hpp"

namespace {

using namespace ipc_settings_test;
namespace sides = libhalvoran::server::connection;
namespace rendezvous = libhalvoran::rendezvous_mediator;
using Payload = std::pair<std::string, std::string>;

class ServiceGateTest : public ServedConnectionTest {
protected:
    void TearDown() override {
        libhalvoran::common::testing::set_thread_start({});
        ServedConnectionTest::TearDown();
    }
};

TEST_F(ServiceGateTest, EachKindIsRefusedByNameWithoutEffect) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            qtx_common::clock::system_now().time_since_epoch())
                            .count();
    const cfg::TrustedDevice device{Bytes{1, 1}, now_ms, "111", "name", "Linux"};
    cfg::set_trusted_devices({device});
    cfg::set_local_option("restore-token", "token-1");
    rendezvous::RENDEZVOUS_DEPLOY_FLAG().store(true);
    const sides::Uuid uuid{1, 2, 3};
    {
        auto& announced = sides::SWITCH_SIDES_UUIDS();
        std::lock_guard guard(announced.lock);
        announced.map.insert_or_assign(
            "peer", sides::SwitchSidesEntry{qtx_common::clock::monotonic_now(), uuid});
    }
    // No thread of a probe or of the latency test starts, and no codec check.
    std::atomic<int> threads{0};
    libhalvoran::common::testing::set_thread_start([&threads](void (*)()) { ++threads; });
    std::atomic<int> checks{0};
    vidrel::common::hwcodec::testing::CheckSeams seams;
    seams.executable = [&checks] {
        ++checks;
        return qtx_common::Result<std::string>(qtx_common::make_error("no check here"));
    };
    vidrel::common::hwcodec::testing::set_check_seams(std::move(seams));
    const auto config2_before = stamp(second_file());
    const auto local_before = stamp(cfg::config_file_path("_local"));

    struct Case {
        ipc::Data message;
        int discriminant;
    };
    const Case cases[] = {
        {data::SystemInfo{}, 3},
        {data::ClickTime{}, 4},
        {data::MouseMoveTime{}, 5},
        {data::Close{}, 7},
        {data::OnlineStatus{}, 9},
        {data::Options{}, 11},
        {data::Options{cfg::StringMap{{"allow-websocket", "Y"}}}, 11},
        {data::NatType{}, 12},
        {data::ConfirmedKey{}, 13},
        {data::Socks{}, 15},
        {data::Socks{cfg::Socks5Server{"socks5://127.0.0.1:1080", "", ""}}, 15},
        {data::TestRendezvousServer{}, 21},
        {data::Deployed{}, 22},
        {data::SwitchSidesRequest{"peer"}, 32},
        {data::SwitchSidesUuid{"01020300-0000-0000-0000-000000000000", "peer", std::nullopt}, 33},
        {data::CheckHwcodec{}, 48},
        {data::VideoConnCount{}, 49},
        {data::WaylandScreencastRestoreToken{Payload{"restore-token", "clear"}}, 50},
        {data::HwCodecConfig{R"({"signature":7,"ram_encode":[],"ram_decode":[]})"}, 51},
        {data::HwCodecConfig{}, 51},
        {data::RemoveTrustedDevices{{ipc::SharedBytes(Bytes{1, 1})}}, 52},
        {data::ClearTrustedDevices{}, 53},
        {data::InstallOption{}, 54},
        {data::SocksWs{}, 56},
        {data::ControlPermissionsRemoteModify{}, 58},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.discriminant);
        EXPECT_EQ(static_cast<int>(c.message.kind()), c.discriminant);
        clear_captured();
        auto client = serve("_service");
        ++served;
        auto reply = ipc_test::run(io_, [&]() -> asio::awaitable<ipc::Received> {
            auto sent = co_await client.send(c.message);
            if (!sent) co_return sent.error();
            co_return co_await client.next_timeout(2000);
        }());
        EXPECT_FALSE(reply.ok()) << "closed, nothing answered";
        EXPECT_EQ(ended_, served);
        EXPECT_EQ(count_lines(Level::Warn, "libhalvoran::ipc",
                              "Rejected non-sync data on protected _service IPC channel: "
                              "postfix=_service, data_kind=Discriminant(" +
                                  std::to_string(c.discriminant) + "), peer_uid=Some(" +
                                  std::to_string(::geteuid()) + ")"),
                  1u);
        EXPECT_EQ(captured().size(), 1u) << "nothing else happened";
    }

    EXPECT_TRUE(rendezvous::RENDEZVOUS_DEPLOY_FLAG().load());
    EXPECT_EQ(cfg::get_option("allow-websocket"), "");
    EXPECT_EQ(cfg::get_socks(), std::nullopt);
    EXPECT_EQ(vidrel::common::hwcodec::get_hwcodec_config(), std::nullopt);
    EXPECT_EQ(threads.load(), 0);
    EXPECT_EQ(checks.load(), 0);
    EXPECT_FALSE(rendezvous::RENDEZVOUS_RESTART_FLAGS().first.load());
    EXPECT_EQ(cfg::get_trusted_devices(), std::vector{device});
    EXPECT_EQ(cfg::get_local_option("restore-token"), "token-1");
    EXPECT_EQ(stamp(second_file()), config2_before);
    EXPECT_EQ(stamp(cfg::config_file_path("_local")), local_before);
    {
        auto& requests = sides::SWITCH_SIDES_REQUESTS();
        std::lock_guard guard(requests.lock);
        EXPECT_TRUE(requests.map.empty());
    }
    auto& announced = sides::SWITCH_SIDES_UUIDS();
    std::lock_guard guard(announced.lock);
    EXPECT_EQ(announced.map.size(), 1u);
}

}  // namespace
