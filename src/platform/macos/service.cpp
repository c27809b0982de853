#include "halvoran/platform/macos/service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "halvoran/ipc/server.hpp"
#include "qtx_common/log.hpp"
#include "qtx_common/utf8.hpp"

namespace libhalvoran::platform::macos {

namespace {
constexpr std::string_view kTarget = "libhalvoran::platform::macos";
}

std::string username() {
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name)
        return "Unknown";
    std::string name(found->pw_name);
    if (!qtx_common::is_valid_utf8(name)) return "Unknown";
    return name;
}

bool start_os_service() {
    LOG_INFO(kTarget, "Username: {}", username());
    auto status = ipc::start_ipc_server("_service");
    if (status) return true;
    LOG_ERROR(kTarget, "Failed to start ipc_service: {}", status.error().message);
    return false;
}

}  // namespace libhalvoran::platform::macos
