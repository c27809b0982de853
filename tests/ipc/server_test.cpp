// The per-connection loop and the SyncConfig exchange, over real socket pairs.
#include "halvoran/ipc/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvoran/rendezvous_mediator/restart.hpp"
#include "halvoran/server/audio_service/state.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/records.hpp"
#include "qtx_common/config/settings.hpp"
#include "qtx_common/config/tls_cache.hpp"
#include "qtx_common/net/tls/tls.hpp"
#include "support/asio_run.hpp"
#include "support/buffer_capacity_limit.hpp"
#include "support/ipc_settings.hpp"
#include "support/tls_peers.hpp"

namespace {

using namespace ipc_settings_test;

class ServerTest : public ServedConnectionTest {
protected:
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
    EXPECT_TRUE(libhalvoran::rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS().first.load());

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

// What a real connection recorded: the built-in stack, accepting any certificate, as the
// WebSocket connect's second attempt records it with the option on.
TEST_F(ServerTest, ARealConnectionsChoiceIsForgottenOnlyWhenTheFallbackOptionChanges) {
    namespace tls = qtx_common::tls;
    const std::string pki_dir = root_ + "/pki";
    ASSERT_EQ(::mkdir(pki_dir.c_str(), 0700), 0);
    auto pki = test_support::make_test_pki(pki_dir);
    ASSERT_TRUE(pki) << pki.error().message;
    auto server = test_support::TlsServer::start({pki->self_signed}, pki_dir);
    ASSERT_TRUE(server) << server.error().message;
    cfg::set_option("allow-insecure-tls-fallback", "Y");
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.value()->port()) + "/ws/id";
    ASSERT_FALSE(tls::cached_tls_type(url));
    ASSERT_EQ(tls::cached_accept_invalid_cert(url), std::nullopt);

    auto connected = test_support::run_awaitable(
        io_, [&]() -> asio::awaitable<qtx_common::Result<tls::Connection>> {
            asio::ip::tcp::socket socket(io_);
            auto [ec] = co_await socket.async_connect(
                {asio::ip::make_address("127.0.0.1"), server.value()->port()},
                asio::as_tuple(asio::use_awaitable));
            if (ec) co_return qtx_common::make_error(static_cast<std::error_code>(ec));
            co_return co_await tls::handshake(tls::TlsType::BuiltinTls, true, "127.0.0.1",
                                              std::move(socket));
        }());
    ASSERT_TRUE(connected && *connected) << (connected ? connected->error().message : "hung");
    tls::record_tls_choice(url, connected->value().stack, connected->value().accepted_invalid);
    EXPECT_EQ(tls::cached_tls_type(url), tls::TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), true);

    auto client = serve("_service");
    auto config2 = cfg::get_config2();
    config2.options["stop-service"] = "Y";
    auto reply = exchange(client, pair(cfg::get_config(), config2));
    ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
    EXPECT_EQ(tls::cached_tls_type(url), tls::TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), true);

    config2.options["allow-insecure-tls-fallback"] = "N";
    reply = exchange(client, pair(cfg::get_config(), config2));
    ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
    EXPECT_FALSE(tls::cached_tls_type(url));
    // With the option on again (set here, past the restart check) the host is new again.
    cfg::set_option("allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), std::nullopt);
}

TEST_F(ServerTest, EachRestartRelevantChangeAloneRestartsTheRendezvousOnce) {
    namespace rendezvous = libhalvoran::rendezvous_mediator;
    // The stored server list is in force from serial 4 on.
    auto base = cfg::get_config2();
    base.serial = 4;
    base.options["rendezvous-servers"] = "a.example.com,b.example.com";
    struct Case {
        const char* what;
        const char* option;
        const char* value;
        std::size_t restarts;
    };
    const Case cases[] = {
        {"disable-udp alone", "disable-udp", "Y", 1},
        {"api-server alone", "api-server", "https://api.example.com", 1},
        {"another server in the list", "rendezvous-servers", "a.example.com,c.example.com", 1},
        {"the list reordered", "rendezvous-servers", "b.example.com,a.example.com", 1},
        {"a server through the custom option", "custom-rendezvous-server", "c.example.com", 1},
        // Pieces without a dot are not servers: the list itself is unchanged.
        {"the option but not the list", "rendezvous-servers", "a.example.com,b.example.com,x", 0},
        {"an option the check does not watch", "direct-server", "Y", 0},
    };
    auto client = serve("_service");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = exchange(client, pair(cfg::get_config(), base));
        ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
        ASSERT_EQ(cfg::get_rendezvous_servers(),
                  (std::vector<std::string>{"a.example.com", "b.example.com"}));
        clear_captured();
        rendezvous::RENDEZVOUS_RESTART_FLAGS().first = false;
        rendezvous::RENDEZVOUS_RESTART_FLAGS().second = false;

        auto changed = base;
        changed.options[c.option] = c.value;
        reply = exchange(client, pair(cfg::get_config(), changed));
        ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
        EXPECT_EQ(cfg::get_option(c.option), c.value);
        EXPECT_EQ(count_lines(Level::Info, "libhalvoran::rendezvous_mediator", "server restart"),
                  c.restarts);
        EXPECT_EQ(count_containing("server restart"), c.restarts);
        EXPECT_EQ(rendezvous::RENDEZVOUS_RESTART_FLAGS().first.load(), c.restarts > 0);
        EXPECT_EQ(rendezvous::RENDEZVOUS_RESTART_FLAGS().second.load(), c.restarts > 0);
    }
}

TEST_F(ServerTest, VoiceCallInputFollowsTheSyncedOption) {
    namespace audio = libhalvoran::server::audio_service;
    auto stored_input = [] {
        auto& input = audio::VOICE_CALL_INPUT();
        std::lock_guard guard(input.lock);
        return input.name;
    };
    auto set_stored_input = [](std::optional<std::string> name) {
        auto& input = audio::VOICE_CALL_INPUT();
        std::lock_guard guard(input.lock);
        input.name = std::move(name);
    };
    set_stored_input(std::nullopt);
    struct Step {
        const char* what;
        const char* option;                 // the value synced
        std::optional<std::string> before;  // the input kept before the exchange
        std::optional<std::string> after;   // and after it
        std::size_t audio_lines;
    };
    const Step steps[] = {
        {"a first input", "Headset", std::nullopt, "Headset", 1},
        {"the same again", "Headset", "Headset", "Headset", 0},
        // The check compares the option with its value before, not with the kept input.
        {"unchanged option, another input kept", "Headset", "Speaker", "Speaker", 0},
        {"another input", "USB Microphone", "Speaker", "USB Microphone", 1},
        {"emptied", "", "USB Microphone", "", 1},
    };
    auto client = serve("_service");
    auto config2 = cfg::get_config2();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        set_stored_input(step.before);
        clear_captured();
        audio::AUDIO_RESTART_FLAG() = false;
        config2.options["voice-call-input"] = step.option;
        auto reply = exchange(client, pair(cfg::get_config(), config2));
        ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
        EXPECT_EQ(stored_input(), step.after);
        EXPECT_EQ(count_lines(Level::Info, "libhalvoran::server::audio_service",
                              "restart the audio service, freezing now..."),
                  step.audio_lines);
        EXPECT_EQ(audio::AUDIO_RESTART_FLAG().load(), step.audio_lines > 0);
        EXPECT_EQ(count_containing("server restart"), 0u);
    }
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
    EXPECT_TRUE(libhalvoran::server::audio_service::AUDIO_RESTART_FLAG().load());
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

TEST_F(ServerTest, FrameThatOutgrowsTheMemoryClosesOnlyItsConnection) {
    test_support::BufferCapacityLimit limit(64 * 1024);
    auto flooder = serve("_service");
    auto reader = serve("_service");
    ipc_test::write_all(flooder.socket(),
                        ipc_test::concat({ipc_test::header((std::size_t{1} << 30) - 1),
                                          ipc_test::Bytes(80 * 1024, 'x')}));
    // Closed with bytes still unread, so the peer may see a reset instead of the end.
    EXPECT_FALSE(ipc_test::run(io_, flooder.next_timeout(2000)).ok());
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(count_lines(Level::Error, "libhalvoran::ipc",
                          "ipc '_service' connection closed: out of memory buffering a frame of "
                          "1073741823 bytes"),
              1u);

    auto reply = send_frame(reader, R"({"t":"SyncConfig","c":null})");
    ASSERT_TRUE(reply && reply.value()) << ipc_test::error_text(reply);
    EXPECT_EQ(reply.value()->kind(), ipc::kind_index<data::SyncConfig>);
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
