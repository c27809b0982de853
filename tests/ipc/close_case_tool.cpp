// A product process for the close case: serves the main IPC socket of the application named
// by CLOSE_TOOL_APP, with two injected keys held and the privacy mode on for connection 5.
// Every log record goes to the file CLOSE_TOOL_RECORD as "<monotonic ms> <target> <message>",
// one write each, so that the file holds what happened up to the process's end; a key
// release line also names the events posted so far. With CLOSE_TOOL_ON_MAIN set the server
// runs on the main thread, which then never services the main queue (as in the service);
// else on a thread of its own while the main thread pumps.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "halvoran/ipc/server.hpp"
#include "halvoran/privacy_mode/privacy_mode.hpp"
#include "halvoran/server/input_service/pressed_key.hpp"
#include "mac_platform/dispatch.hpp"
#include "mac_platform/testing.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"

namespace {

namespace asio = boost::asio;
namespace log = qtx_common::log;
namespace privacy = libhalvoran::privacy_mode;
namespace input = libhalvoran::server::input_service;

constexpr std::string_view kTool = "close_case_tool";
int g_record = -1;

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void record_sink(const log::Record& r) {
    std::string line =
        std::to_string(monotonic_ms()) + " " + std::string(r.target) + " " + std::string(r.message);
    if (r.message.starts_with("Fixed "))
        line += " posted=" + std::to_string(mac_platform::testing::posted_events().size());
    line += "\n";
    static_cast<void>(::write(g_record, line.data(), line.size()));
}

// The platform's implementation, with each turn-off recorded.
class RecordedPrivacyMode final : public privacy::PrivacyMode {
public:
    explicit RecordedPrivacyMode(std::string_view key) : real_(key) {}
    std::int32_t init() override { return real_.init(); }
    std::int32_t prepare() override { return real_.prepare(); }
    void clear() override { real_.clear(); }
    qtx_common::Result<bool> turn_on(std::int32_t conn_id) override {
        return real_.turn_on(conn_id);
    }
    qtx_common::Status turn_off(std::int32_t conn_id,
                                std::optional<privacy::PrivacyModeState> state) override {
        auto status = real_.turn_off(conn_id, state);
        LOG_INFO(kTool, "privacy turn_off({}, {}): {}, owner now {}", conn_id,
                 state == privacy::PrivacyModeState::OffByPeer ? "OffByPeer" : "another state",
                 status ? "ok" : status.error().message, real_.owner_conn_id());
        return status;
    }
    std::int32_t owner_conn_id() const override { return real_.owner_conn_id(); }
    std::string_view impl_key() const override { return real_.impl_key(); }
    qtx_common::Result<bool> check_turn_on(std::int32_t conn_id) const override {
        return real_.check_turn_on(conn_id);
    }
    qtx_common::Status check_turn_off(std::int32_t conn_id) const override {
        return real_.check_turn_off(conn_id);
    }

private:
    privacy::MacPrivacyMode real_;
};

std::unique_ptr<privacy::PrivacyMode> make_recorded(std::string_view key) {
    return std::make_unique<RecordedPrivacyMode>(key);
}

void serve(asio::io_context& io) {
    asio::co_spawn(io, libhalvoran::ipc::ipc_server_loop(""),
                   [](std::exception_ptr e, const libhalvoran::ipc::Error& error) {
                       if (e) std::rethrow_exception(e);
                       LOG_ERROR(kTool, "server ended: {}", error.message);
                   });
    io.run();
}

}  // namespace

int main() {
    const char* app = std::getenv("CLOSE_TOOL_APP");
    const char* record = std::getenv("CLOSE_TOOL_RECORD");
    if (!app || !record) {
        std::fprintf(stderr, "CLOSE_TOOL_APP and CLOSE_TOOL_RECORD are needed\n");
        return 2;
    }
    g_record = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_record < 0) return 2;
    log::install(record_sink, log::Level::Debug);
    qtx_common::config::set_app_name(app);

    mac_platform::testing::DisplaySpec display;
    display.uuid = "5B4C3D2E-0000-4000-8000-000000000001";
    mac_platform::testing::add_display(display);
    {
        auto& impls = privacy::PRIVACY_MODE_IMPLS();
        std::lock_guard guard(impls.lock);
        impls.map.insert_or_assign(privacy::kMacImplKey, &make_recorded);
    }
    privacy::with_privacy_mode([](privacy::PrivacyMode* mode) {
        const bool on = mode && mode->turn_on(5).ok();
        LOG_INFO(kTool, "privacy on for connection 5: {}", on);
    });
    input::update_keys_down(input::PressedKey::Code(45), true);  // Alt
    input::update_keys_down(input::PressedKey::Code(8), true);   // Escape

    asio::io_context io(1);
    if (std::getenv("CLOSE_TOOL_ON_MAIN")) {
        mac_platform::dispatch_async(mac_platform::dispatch_get_main_queue(),
                                     [] { LOG_INFO(kTool, "other queued work ran"); });
        serve(io);
        return 1;
    }
    std::thread server([&io] { serve(io); });
    for (;;) {
        mac_platform::testing::pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
