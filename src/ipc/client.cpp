#include "halvoran/ipc/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "halvoran/ipc/user_main.hpp"
#include "qtx_common/config/options.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/config/proxy_settings.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/net/deadline.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/posix/fd.hpp"
#include "unix_address.hpp"

namespace libhalvoran::ipc {

namespace {

using qtx_common::net::deadline_after;
using qtx_common::net::deadline_elapsed;
using qtx_common::net::DeadlineGuard;

}  // namespace

thread_local bool REDIRECT_TO_USER_MAIN_IPC = false;

asio::awaitable<Result<IpcConnection>> connect_endpoint(std::string path, std::uint64_t ms) {
    using qtx_common::make_error;
    auto deadline = deadline_after(ms);
    auto executor = co_await asio::this_coro::executor;
    auto address = unix_address(path);
    if (!address) co_return address.error();
    const sockaddr_un addr = address.value();
    // Each attempt is made before the deadline is looked at, so 0 ms still gets one.
    for (;;) {
        qtx_common::posix::UniqueFd fd(
            ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) co_return make_error(qtx_common::last_os_error());
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            co_return IpcConnection(Stream(executor, asio::local::stream_protocol(), fd.release()));
        int err = errno;
        if (err == EINPROGRESS) {
            Stream socket(executor, asio::local::stream_protocol(), fd.release());
            DeadlineGuard guard(executor, deadline);
            auto [wait_ec] = co_await socket.async_wait(
                Stream::wait_write,
                asio::bind_cancellation_slot(guard.slot(), qtx_common::net::kAwait));
            guard.done();
            if (wait_ec) co_return guard.fired() ? deadline_elapsed() : make_error(wait_ec);
            int pending = 0;
            socklen_t len = sizeof pending;
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
                pending = errno;
            if (pending) co_return make_error(qtx_common::os_error(pending));
            co_return IpcConnection(std::move(socket));
        }
        fd.reset();
        // A full backlog refuses for now: try again until the deadline.
        if (err != EAGAIN) co_return make_error(qtx_common::os_error(err));
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return deadline_elapsed();
        asio::steady_timer pause(executor, std::min(deadline, now + std::chrono::milliseconds(5)));
        co_await pause.async_wait(qtx_common::net::kAwait);
    }
}

asio::awaitable<Result<IpcConnection>> connect(std::uint64_t ms, std::string postfix) {
    if (::geteuid() == 0 && postfix.empty() && REDIRECT_TO_USER_MAIN_IPC) {
        auto path = user_main_ipc_path();
        if (!path) co_return path.error();
        co_return co_await connect_endpoint(std::move(path.value()), ms);
    }
    co_return co_await connect_endpoint(qtx_common::config::ipc_path(postfix), ms);
}

asio::awaitable<SocksWsPayload> fetch_socks_ws() {
    std::optional<SocksWsPayload> answer;
    if (auto connection = co_await connect(1000, "")) {
        // Only a server run by root or by this user may change the settings.
        auto peer = qtx_common::platform::peer_credentials(connection->socket().native_handle());
        bool trusted = peer.uid && (*peer.uid == 0 || *peer.uid == ::geteuid());
        const Data request = data::SocksWs{};
        if (trusted && (co_await connection->send(request))) {
            auto reply = co_await connection->next_timeout(1000);
            if (reply && reply.value()) {
                if (const auto* socks_ws = reply.value()->get<data::SocksWs>();
                    socks_ws && socks_ws->value)
                    answer = *socks_ws->value;
            }
        }
    }
    if (answer) {
        qtx_common::config::set_socks(answer->socks);
        qtx_common::config::set_option("allow-websocket", answer->allow_websocket);
        co_return std::move(*answer);
    }
    co_return SocksWsPayload{qtx_common::config::get_socks(),
                             qtx_common::config::get_option("allow-websocket")};
}

}  // namespace libhalvoran::ipc
