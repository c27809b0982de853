// The command-line flags that steer the close case, from an argument list and from a real
// process's own arguments.
#include "halvoran/ipc/handler_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace ipc = libhalvoran::ipc;
using Args = std::vector<std::string>;

struct FlagCase {
    const char* name;
    Args args;  // after the program path
    bool as_server;
    bool without_option;
};

const FlagCase kFlagCases[] = {
    {"no argument", {}, false, true},
    {"--server", {"--server"}, true, false},
    {"--server then more", {"--server", "x"}, true, false},
    {"another option", {"--tray"}, false, false},
    {"two dashes alone", {"--"}, false, false},
    {"--server with more after it", {"--server2"}, false, false},
    {"upper case", {"--SERVER"}, false, false},
    {"a word", {"x"}, false, true},
    {"one dash", {"-"}, false, true},
    {"one dash option", {"-server"}, false, true},
    {"empty", {""}, false, true},
    {"not UTF-8", {"\xff\xfe"}, false, true},
    {"an option after a word", {"x", "--server"}, false, true},
};

TEST(CommandLineFlags, FollowTheFirstArgumentAfterTheProgramPath) {
    for (const auto& c : kFlagCases) {
        SCOPED_TRACE(c.name);
        Args all{"/Applications/App.app/Contents/MacOS/service"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(ipc::command_line_flags(all),
                  (ipc::CommandLineFlags{c.as_server, c.without_option}));
    }
    EXPECT_EQ(ipc::command_line_flags(Args{}), (ipc::CommandLineFlags{false, true}))
        << "not even a program path";
}

TEST(CommandLineFlags, ArgumentBlockSplitsAtEachNul) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view block;
        Args expected;
    };
    const Case cases[] = {
        {""sv, {}},
        {"prog\0"sv, {"prog"}},
        {"prog\0--server\0"sv, {"prog", "--server"}},
        {"prog\0\0x\0"sv, {"prog", "", "x"}},
        {"prog\0\xff\0"sv, {"prog", "\xff"}},
        // A process that rewrote its arguments may leave the last one unterminated.
        {"prog\0--server"sv, {"prog", "--server"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.block)));
        EXPECT_EQ(ipc::split_argument_block(c.block), c.expected);
    }
}

TEST(CommandLineFlags, AProcessReadsItsOwnArguments) {
    for (const auto& c : kFlagCases) {
        SCOPED_TRACE(c.name);
        Args all{COMMAND_LINE_FLAGS_TOOL};
        all.insert(all.end(), c.args.begin(), c.args.end());
        auto run = test_support::run_program(all, "");
        ASSERT_TRUE(run.ok()) << run.error().message;
        EXPECT_EQ(run.value().exit_status, 0) << run.value().err;
        EXPECT_EQ(run.value().out, "as_server=" + std::to_string(c.as_server) + " without_option=" +
                                       std::to_string(c.without_option) + "\n");
    }
}

}  // namespace
