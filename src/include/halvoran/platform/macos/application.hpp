// What the close case asks of the platform: a relaunch through "open", the application's
// own termination, and the end of the process.
#pragma once

#include <string>
#include <vector>

namespace libhalvoran::platform::macos {

// Starts the program "open" with the arguments, inheriting the standard streams, not waited
// for; a failure is ignored. Linux has no such program: the start is recorded in the log
// (program and arguments, at info level), never made.
void spawn_open(const std::vector<std::string>& arguments);
// The shared application object is sent "terminate:" with a nil argument. Linux has no such
// object: the request is recorded in the log, and the call returns.
void terminate_application();
// Ends the process at once with the status, running no exit handlers and no static
// destructors, so that nothing is torn down under the threads still running.
[[noreturn]] void exit_process(int status);

}  // namespace libhalvoran::platform::macos
