#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "halvoran/common/custom_config.hpp"
#include "halvoran/common/logging.hpp"
#include "halvoran/platform/macos/service.hpp"

namespace {

// Descriptors 0 to 2 are kept open on /dev/null, so that nothing written to standard error
// lands in a socket the server opens later.
void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        if (::open("/dev/null", O_RDWR) != fd) std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    reserve_standard_descriptors();
    // A write to a peer that has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    libhalvoran::common::load_custom_client_config();
    static std::once_flag logging_started;
    std::call_once(logging_started, [&] {
        if (auto handle =
                libhalvoran::common::start_logging(false, "service", argc > 0 ? argv[0] : ""))
            handle->release();
    });
    // A server that cannot start is a failure, not a normal end.
    return libhalvoran::platform::macos::start_os_service() ? 0 : 1;
}
