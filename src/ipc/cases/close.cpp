#include "halvoran/ipc/cases/close.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string_view>

#include "halvoran/ipc/handler_state.hpp"
#include "halvoran/platform/macos/application.hpp"
#include "halvoran/privacy_mode/privacy_mode.hpp"
#include "halvoran/server/input_service/input_service.hpp"
#include "mac_platform/dispatch.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"

namespace libhalvoran::ipc {

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";

asio::awaitable<void> wait_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    static_cast<void>(co_await timer.async_wait(qtx_common::net::kAwait));
}

}  // namespace

void post_queued_key_releases() {
    using namespace mac_platform;
    if (NSThread::isMainThread())
        dispatch_run_queued_f(dispatch_get_main_queue(),
                              &server::input_service::release_key_on_main_queue);
    else
        dispatch_sync(dispatch_get_main_queue(), [] {});
}

asio::awaitable<void> handle_close(IpcConnection&, data::Close) {
    LOG_INFO(kTarget, "Receive close message");
    server::input_service::fix_key_down_timeout_at_exit();
    // The process ends before the main thread would come to them.
    post_queued_key_releases();
    if (STARTED_AS_SERVER())
        static_cast<void>(
            privacy_mode::turn_off_privacy(0, privacy_mode::PrivacyModeState::OffByPeer));
    if (!STARTED_WITHOUT_OPTION()) platform::macos::exit_process(-1);

    // The main socket goes first, so that no new client reaches this process.
    static_cast<void>(::unlink(qtx_common::config::ipc_path("").c_str()));
    co_await wait_for(std::chrono::milliseconds(1500));
    platform::macos::spawn_open(
        {"-n", fmt::format("/Applications/{}.app", qtx_common::config::app_name())});
    co_await wait_for(std::chrono::milliseconds(300));
    platform::macos::terminate_application();
    platform::macos::exit_process(-1);
}

}  // namespace libhalvoran::ipc
