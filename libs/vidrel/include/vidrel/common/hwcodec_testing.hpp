// Test seams of the hardware-codec check: its step, the executable lookup and the process
// calls it makes, and a call when a check thread ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "qtx_common/result.hpp"

namespace vidrel::common::hwcodec::testing {

struct CheckSeams {
    // Between two polls; the 30 ms after the last poll stay as they are.
    std::chrono::milliseconds step = std::chrono::seconds(1);
    // Each empty one makes the real call.
    std::function<qtx_common::Result<std::string>()> executable;
    // Starts the child; 0 and its pid, or an errno.
    std::function<int(const std::string& path, pid_t& pid)> spawn;
    std::function<pid_t(pid_t pid, int* status, int options)> wait;
    std::function<int(pid_t pid, int signal)> kill;
    // After the check thread's body has returned.
    std::function<void()> on_end;
};

// Process-wide; the test reset of the process state puts the real calls back.
void set_check_seams(CheckSeams seams);

}  // namespace vidrel::common::hwcodec::testing
