/*
 * Creates a reusable listening-side socket for IPv4 and for IPv6 loopback and asks the kernel,
 * through the raw descriptor, which options, flags and local address it really has.
 */
#include "qtx_common/net/tcp/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>

namespace qtx_common::tcp {
namespace {

// A failed query gives -1, which matches neither an option that is off (0) nor one that is on (1).
int socket_option(int fd, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0) return -1;
    return value;
}

TEST(CreateReusableSocket, IsBoundWithAddressAndPortReuse) {
    asio::io_context io;
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        // Port 0 lets the kernel choose a free port, so a nonzero local port further down proves
        // that the bind took place.
        const Endpoint bind{asio::ip::make_address(address), 0};
        auto made = create_reusable_socket(io.get_executor(), bind);
        ASSERT_TRUE(made.ok()) << made.error().message;
        const int fd = made->native_handle();
        EXPECT_EQ(socket_option(fd, SO_REUSEPORT), 1);
        EXPECT_EQ(socket_option(fd, SO_REUSEADDR), 1);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(made->local_endpoint().address(), bind.address());
        EXPECT_NE(made->local_endpoint().port(), 0);
    }
}

}  // namespace
}  // namespace qtx_common::tcp
