#include "halvoran/platform/macos/application.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <string_view>

#include "qtx_common/log.hpp"

namespace libhalvoran::platform::macos {

namespace {
constexpr std::string_view kTarget = "libhalvoran::platform::macos";
}

void spawn_open(const std::vector<std::string>& arguments) {
    LOG_INFO(kTarget, "spawn \"open\" {}", arguments);
}

void terminate_application() {
    LOG_INFO(kTarget, "send \"terminate:\" to the shared application");
}

void exit_process(int status) {
    ::_exit(status);
}

}  // namespace libhalvoran::platform::macos
