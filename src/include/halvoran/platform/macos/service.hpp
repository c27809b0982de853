// The service start: the user line, then the "_service" IPC server on this thread.
#pragma once

#include <string>

namespace libhalvoran::platform::macos {

// The effective user's name; "Unknown" when it cannot be read.
std::string username();
// Returns only when the server cannot start; whether it could.
bool start_os_service();

}  // namespace libhalvoran::platform::macos
