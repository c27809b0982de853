// The handler's own process-wide values: the input times it reports and two facts about the
// command line that steer the close case.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libhalvoran::ipc {

// Written by the product's input handling, not by the service.
std::atomic<std::int64_t>& CLICK_TIME();
std::atomic<std::int64_t>& MOUSE_MOVE_TIME();

struct CommandLineFlags {
    bool started_as_server = false;
    bool started_without_option = true;
    bool operator==(const CommandLineFlags&) const = default;
};
// From an argument list that starts with the program path; arguments are compared as bytes.
CommandLineFlags command_line_flags(std::span<const std::string> arguments);
// The elements of a NUL-separated argument block as /proc/<pid>/cmdline holds it.
std::vector<std::string> split_argument_block(std::string_view block);

// The first argument after the program path is exactly "--server".
bool STARTED_AS_SERVER();
// There is no such argument, or it does not begin with "--".
bool STARTED_WITHOUT_OPTION();

}  // namespace libhalvoran::ipc
