// The per-connection loop and the SyncConfig exchange, over real socket pairs.
#include "halvoran/ipc/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "../qtx_common/settings_fixture.hpp"
#include "halvoran/ipc/restart.hpp"
#include "ipc_test_support.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/tls_cache.hpp"

namespace {

using namespace settings_test;
namespace asio = boost::asio;
namespace ipc = libhalvoran::ipc;
namespace data = libhalvoran::ipc::data;
namespace cfg = qtx_common::config;

class ServerTest : public SettingsTest {
protected:
    // A served connection on postfix and the client end of it.
    ipc::IpcConnection serve(const std::string& postfix) {
        ipc::Stream server(io_), client(io_);
        asio::local::connect_pair(server, client);
        asio::co_spawn(io_, ipc::serve_connection(ipc::IpcConnection(std::move(server)), postfix),
                       [this](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                           ++ended_;
                       });
        return ipc::IpcConnection(std::move(client));
    }

    ipc::Received exchange(ipc::IpcConnection& client, const ipc::Data& request) {
        return ipc_test::run(io_, [&]() -> asio::awaitable<ipc::Received> {
            auto sent = co_await client.send(request);
            if (!sent) co_return sent.error();
            co_return co_await client.next_timeout(2000);
        }());
    }

    ipc::Received send_frame(ipc::IpcConnection& client, std::string_view json) {
        ipc_test::write_all(client.socket(), ipc_test::frame(json));
        return ipc_test::run(io_, client.next_timeout(2000));
    }

    static ipc::Data pair(cfg::Config config, cfg::Config2 config2) {
        return data::SyncConfig{ipc::SyncConfigPair{std::move(config), std::move(config2)}};
    }

    asio::io_context io_;
    int ended_ = 0;
};

TEST_F(ServerTest, ReadRequestIsAnsweredWithTheHeldRecordsAndWritesNothing) {
    auto config = cfg::get_config();
    auto config2 = cfg::get_config2();
    auto before = stamp(main_file());
    auto client = serve("_service");
    for (std::string_view request : {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})",
                                     R"(["SyncConfig",null])", R"({"c":null,"t":"SyncConfig"})"}) {
        SCOPED_TRACE(request);
        auto reply = send_frame(client, request);
        ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
        EXPECT_EQ(*reply.value(), pair(config, config2));
    }
    EXPECT_EQ(stamp(main_file()), before);
    EXPECT_FALSE(exists(second_file()));
    EXPECT_EQ(count_containing("server restart"), 0u);
}

TEST_F(ServerTest, ChangedConfig2IsStoredAloneAcknowledgedAndChecked) {
    auto config = cfg::get_config();
    auto config2 = cfg::get_config2();
    auto main_before = stamp(main_file());
    qtx_common::tls::record_tls_choice("wss://rs.example:443", qtx_common::tls::TlsType::NativeTls,
                                       false);
    config2.options["allow-insecure-tls-fallback"] = "Y";
    config2.options["stop-service"] = "Y";
    auto client = serve("_service");

    auto reply = exchange(client, pair(config, config2));
    ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
    EXPECT_EQ(*reply.value(), ipc::sync_config_query());
    EXPECT_EQ(stamp(main_file()), main_before);
    ASSERT_TRUE(exists(second_file()));
    EXPECT_EQ(cfg::get_option("stop-service"), "Y");
    EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"), 1u);
    EXPECT_FALSE(qtx_common::tls::cached_tls_type("wss://rs.example:443"));
    EXPECT_TRUE(libhalvoran::rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS.first.load());

    // The same pair again changes nothing and raises nothing.
    clear_captured();
    auto second_before = stamp(second_file());
    reply = exchange(client, pair(config, config2));
    ASSERT_TRUE(reply && reply.value());
    EXPECT_EQ(stamp(second_file()), second_before);
    EXPECT_EQ(count_containing("server restart"), 0u);

    // A restart reads the change back.
    restart();
    EXPECT_EQ(cfg::get_config2().options, config2.options);
}

TEST_F(ServerTest, AudioInputChangeRestartsOnlyTheAudioService) {
    auto config2 = cfg::get_config2();
    config2.options["audio-input"] = "Built-in Microphone";
    auto client = serve("_service");
    auto reply = exchange(client, pair(cfg::get_config(), config2));
    ASSERT_TRUE(reply && reply.value());
    EXPECT_EQ(count_lines(Level::Info, "libhalvoran::server::audio_service",
                          "restart the audio service, freezing now..."),
              1u);
    EXPECT_EQ(count_containing("server restart"), 0u);
    EXPECT_TRUE(libhalvoran::server::audio_service::AUDIO_RESTART_FLAG.load());
}

TEST_F(ServerTest, ServiceChannelRefusesOtherKindsAndUnreadableFrames) {
    {
        auto client = serve("_service");
        auto reply = send_frame(client, R"({"t":"Close"})");
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(count_lines(Level::Warn, "libhalvoran::ipc",
                              "Rejected non-sync data on protected _service IPC channel: "
                              "postfix=_service, data_kind=Discriminant(7), peer_uid=Some(" +
                                  std::to_string(::geteuid()) + ")"),
                  1u);
    }
    {
        clear_captured();
        auto client = serve("_service");
        auto reply = send_frame(client, "not json");
        EXPECT_FALSE(reply.ok());
        EXPECT_TRUE(captured().empty());
    }
    EXPECT_EQ(ended_, 2);
}

TEST_F(ServerTest, OtherChannelsSkipUnreadableFramesAndServeInOrder) {
    auto client = serve("");
    ipc_test::write_all(client.socket(), ipc_test::frame("garbage"));
    auto first = send_frame(client, R"({"t":"SyncConfig","c":null})");
    ASSERT_TRUE(first && first.value()) << ipc_test::error_text(first);
    EXPECT_EQ(first.value()->kind(), ipc::kind_index<data::SyncConfig>);
    auto second = send_frame(client, R"({"t":"SyncConfig","c":null})");
    ASSERT_TRUE(second && second.value());
    EXPECT_EQ(ended_, 0);
}

TEST_F(ServerTest, PeerThatLeavesBeforeTheAcknowledgementStillGetsItsChangeChecked) {
    auto config2 = cfg::get_config2();
    config2.options["allow-websocket"] = "Y";
    auto client = serve("_service");
    ipc_test::run(io_, client.send(pair(cfg::get_config(), config2))).value();
    client.socket().close();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
    EXPECT_EQ(count_containing("server restart"), 1u);
    EXPECT_EQ(ended_, 1);
}

}  // namespace
