#include "halvoran/ipc/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fs.hpp"
#include "halvoran/ipc/client.hpp"
#include "qtx_common/config/paths.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/net/await.hpp"
#include "qtx_common/os_error.hpp"
#include "qtx_common/platform.hpp"
#include "qtx_common/posix/fd.hpp"
#include "unix_address.hpp"

namespace libhalvoran::ipc {

namespace {

constexpr std::string_view kTarget = "libhalvoran::ipc";
constexpr int kBacklog = 1024;

// Whether pid runs under the same process name as this process.
bool runs_same_named_process(std::uint32_t pid) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const qtx_common::platform::ProcessInfo* other = nullptr;
    const qtx_common::platform::ProcessInfo* own = nullptr;
    const auto processes = qtx_common::platform::process_snapshot();
    for (const auto& process : processes) {
        if (static_cast<std::uint32_t>(process.pid) == pid) other = &process;
        if (process.pid == self) own = &process;
    }
    return other && own && other->name == own->name;
}

Result<Listener> bind_listener(const asio::any_io_executor& executor, const std::string& path) {
    using qtx_common::make_error;
    auto address = unix_address(path);
    if (!address) return address.error();
    const sockaddr_un addr = address.value();

    qtx_common::posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return make_error(qtx_common::last_os_error());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        auto ec = qtx_common::last_os_error();
        fd.reset();
        return make_error(ec);
    }
    Listener listener(executor);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return make_error(ec);
    fd.release();  // the listener owns it now
    return listener;
}

}  // namespace

asio::awaitable<bool> probe_existing_server(std::string postfix) {
    auto connection = co_await connect(1000, postfix);
    if (!connection) co_return false;
    bool alive = postfix != "_service";
    if (!alive) {
        const Data query = sync_config_query();
        auto sent = co_await connection->send(query);
        if (sent) {
            auto reply = co_await connection->next_timeout(1000);
            if (reply && reply.value()) {
                const auto* sync = reply.value()->get<data::SyncConfig>();
                alive = sync && static_cast<bool>(sync->value);
            }
        }
    }
    boost::system::error_code ignored;
    connection->socket().close(ignored);
    co_return alive;
}

asio::awaitable<Result<Listener>> new_listener(std::string postfix) {
    const std::string path = qtx_common::config::ipc_path(postfix);
    const bool protect = qtx_common::config::is_protected_postfix(postfix);

    auto dir = ipc_fs::socket_dir_of(path);
    if (!dir) co_return dir.error();
    auto repaired = ipc_fs::secure_socket_dir(postfix, dir.value());
    if (!repaired) co_return repaired.error();

    const std::string socket_name = "ipc" + postfix;
    const std::string pid_name = socket_name + ".pid";
    const std::string pid_path = path + ".pid";

    bool live = false;
    if (auto pid = ipc_fs::read_pid_file(pid_path); pid && runs_same_named_process(*pid))
        live = co_await probe_existing_server(postfix);
    // The pid file may be stale or missing while a server still answers.
    if (!live) live = co_await probe_existing_server(postfix);

    if (!live) {
        ipc_fs::remove_stale_socket(postfix, dir.value(), socket_name);
        if (repaired.value()) {
            // Whatever stood in a directory that was not ours is not trusted.
            auto scrubbed = ipc_fs::scrub_socket_dir(postfix, dir.value(), socket_name, pid_name);
            if (!scrubbed) co_return scrubbed.error();
        }
    }

    auto listener = bind_listener(co_await asio::this_coro::executor, path);
    if (!listener) {
        LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
                  listener.error().message);
        co_return listener.error();
    }
    if (postfix == "_service")
        LOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
    else
        LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);

    // Protected sockets are open to every user: the peer check guards them.
    const mode_t mode = protect ? 0666 : 0600;
    int rc = 0;
    do {
        rc = ::chmod(path.c_str(), mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        auto ec = qtx_common::last_os_error();
        LOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix,
                  path, ec.message());
        ::unlink(path.c_str());
        boost::system::error_code ignored;
        listener->close(ignored);
        co_return qtx_common::make_error(ec);
    }

    ipc_fs::write_pid_file(postfix, pid_path);
    co_return std::move(listener.value());
}

asio::awaitable<Result<asio::local::stream_protocol::socket>> accept_connection(
    Listener& listener) {
    boost::system::error_code mode_ec;
    listener.non_blocking(true, mode_ec);
    if (mode_ec) co_return qtx_common::make_error(mode_ec);
    for (;;) {
        int fd =
            ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            co_return asio::local::stream_protocol::socket(listener.get_executor(),
                                                           asio::local::stream_protocol(), fd);
        int err = errno;
        // A peer that gave up before it was accepted, or nothing pending yet: wait again.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
            co_return qtx_common::make_error(qtx_common::os_error(err));
        auto [ec] = co_await listener.async_wait(Listener::wait_read, qtx_common::net::kAwait);
        if (ec) co_return qtx_common::make_error(ec);
    }
}

}  // namespace libhalvoran::ipc
