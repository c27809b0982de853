#include "halvoran/ipc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <system_error>

#include "halvoran/ipc/auth.hpp"
#include "halvoran/ipc/handler.hpp"
#include "halvoran/ipc/listener.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/platform.hpp"

namespace libhalvoran::ipc {

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";

std::string optional_text(const std::optional<std::uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Out of descriptors or memory: accepting again at once would only spin.
bool is_exhaustion(const Error& error) {
    const auto& code = error.code;
    return code == std::errc::too_many_files_open ||
           code == std::errc::too_many_files_open_in_system || code == std::errc::no_buffer_space ||
           code == std::errc::not_enough_memory;
}

// A broken invariant inside a task ends the process; nothing is swallowed.
void end_on_exception(const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
}

}  // namespace

asio::awaitable<void> serve_connection(IpcConnection connection, std::string postfix) {
    const bool service = postfix == "_service";
    for (;;) {
        auto received = co_await connection.next();
        if (!received) {
            // A frame too large for the memory there is ends only its own connection.
            if (received.error().code == std::errc::not_enough_memory)
                LOG_ERROR(kTarget, "ipc '{}' connection closed: {}", postfix,
                          received.error().message);
            else
                LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix,
                          received.error().message);
            co_return;
        }
        auto& message = received.value();
        if (!message) {
            if (service) co_return;
            continue;
        }
        if (service && message->kind() != kind_index<data::SyncConfig>) {
            LOG_WARN(kTarget,
                     "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                     "data_kind=Discriminant({}), peer_uid={}",
                     postfix, message->kind(),
                     optional_text(
                         qtx_common::platform::peer_credentials(connection.socket().native_handle())
                             .uid));
            co_return;
        }
        co_await handle_ipc_message(connection, std::move(*message));
    }
}

asio::awaitable<Error> ipc_server_loop(std::string postfix) {
    auto listener = co_await new_listener(postfix);
    if (!listener) co_return listener.error();
    auto executor = co_await asio::this_coro::executor;
    const bool protect = qtx_common::config::is_protected_postfix(postfix);
    for (;;) {
        auto accepted = co_await accept_connection(listener.value());
        if (!accepted) {
            const auto& error = accepted.error();
            LOG_ERROR(kTarget, "Couldn't get client: {}",
                      qtx_common::os_error_diagnostic(error.code.value()));
            if (is_exhaustion(error)) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                co_await pause.async_wait(qtx_common::net::kAwait);
            }
            continue;
        }
        auto& socket = accepted.value();
        if (protect && !ipc_auth::authorize_peer(socket.native_handle(), postfix)) continue;
        asio::co_spawn(executor, serve_connection(IpcConnection(std::move(socket)), postfix),
                       end_on_exception);
    }
}

Status start_ipc_server(const std::string& postfix) {
    asio::io_context runtime(1);
    std::optional<Error> result;
    asio::co_spawn(runtime, ipc_server_loop(postfix),
                   [&](const std::exception_ptr& e, Error error) {
                       end_on_exception(e);
                       result = std::move(error);
                       runtime.stop();
                   });
    runtime.run();
    if (result) return *result;
    return qtx_common::success();
}

}  // namespace libhalvoran::ipc
