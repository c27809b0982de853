#include "halvoran/platform/macos/service.hpp"

#include "halvoran/ipc/server.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/platform.hpp"

namespace libhalvoran::platform::macos {

namespace {
constexpr std::string_view kTarget = "libhalvoran::platform::macos";
}

std::string username() {
    std::string name = qtx_common::platform::effective_user_name();
    return name.empty() ? "Unknown" : name;
}

bool start_os_service() {
    LOG_INFO(kTarget, "Username: {}", username());
    auto status = ipc::start_ipc_server("_service");
    if (status) return true;
    LOG_ERROR(kTarget, "Failed to start ipc_service: {}", status.error().message);
    return false;
}

}  // namespace libhalvoran::platform::macos
