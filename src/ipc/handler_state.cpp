#include "halvoran/ipc/handler_state.hpp"

#include "qtx_common/posix/file.hpp"
#include "qtx_common/process_state.hpp"

namespace libhalvoran::ipc {

namespace {

using qtx_common::process_state::Global;
using qtx_common::process_state::Reset;

// The process's arguments do not change: read once, kept across test resets.
CommandLineFlags process_flags() {
    const auto block = qtx_common::posix::read_regular_file("/proc/self/cmdline");
    return command_line_flags(split_argument_block(block.text));
}

constinit Global<std::atomic<std::int64_t>> g_click_time;
constinit Global<std::atomic<std::int64_t>> g_mouse_move_time;
constinit Global<CommandLineFlags> g_command_line_flags(process_flags, Reset::never);

}  // namespace

std::atomic<std::int64_t>& CLICK_TIME() {
    return g_click_time.get();
}

std::atomic<std::int64_t>& MOUSE_MOVE_TIME() {
    return g_mouse_move_time.get();
}

CommandLineFlags command_line_flags(std::span<const std::string> arguments) {
    if (arguments.size() < 2) return {};
    const std::string& first = arguments[1];
    return {first == "--server", !first.starts_with("--")};
}

std::vector<std::string> split_argument_block(std::string_view block) {
    std::vector<std::string> out;
    while (!block.empty()) {
        const auto end = block.find('\0');
        out.emplace_back(block.substr(0, end));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

bool STARTED_AS_SERVER() {
    return g_command_line_flags.get().started_as_server;
}

bool STARTED_WITHOUT_OPTION() {
    return g_command_line_flags.get().started_without_option;
}

}  // namespace libhalvoran::ipc
