// The close case ends its process: each run is a child, the close tool, started with the
// arguments under test; its record file tells what happened up to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvoran/ipc/client.hpp"
#include "qtx_common/config/paths.hpp"
#include "support/child_process.hpp"
#include "support/ipc_settings.hpp"

namespace {

using namespace ipc_settings_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Line {
    long long ms;
    std::string target;
    std::string message;
};

struct CloseRun {
    int exit_status = -1;
    std::string err;
    std::vector<Line> lines;
    milliseconds exit_after{0};  // from the close request to the child's end
    bool socket_kept = false;
    bool socket_gone_while_waiting = false;
    bool other_served = false;

    // The first line whose message begins with the text.
    const Line* find(std::string_view text) const {
        for (const auto& l : lines)
            if (l.message.starts_with(text)) return &l;
        return nullptr;
    }
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.target == target) out.push_back(l.message);
        return out;
    }
};

class CloseCaseTest : public IpcSettingsTest {
protected:
    void SetUp() override {
        IpcSettingsTest::SetUp();
        if (HasFatalFailure()) return;
        use_own_app_name("hvclose");
    }
    void TearDown() override {
        ::unsetenv("CLOSE_TOOL_APP");
        ::unsetenv("CLOSE_TOOL_RECORD");
        ::unsetenv("CLOSE_TOOL_ON_MAIN");
        IpcSettingsTest::TearDown();
    }

    std::optional<ipc::IpcConnection> connect() {
        for (int i = 0; i < 500; ++i) {
            auto c = ipc_test::run(io_, ipc::connect(1000, ""));
            if (c) return std::move(c.value());
            std::this_thread::sleep_for(milliseconds(10));
        }
        return std::nullopt;
    }

    CloseRun close(const std::vector<std::string>& args, bool on_main, bool waits) {
        static int runs = 0;
        const std::string record = root_ + "/record" + std::to_string(runs++);
        ::setenv("CLOSE_TOOL_APP", cfg::app_name().c_str(), 1);
        ::setenv("CLOSE_TOOL_RECORD", record.c_str(), 1);
        if (on_main)
            ::setenv("CLOSE_TOOL_ON_MAIN", "1", 1);
        else
            ::unsetenv("CLOSE_TOOL_ON_MAIN");
        std::vector<std::string> argv{CLOSE_CASE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());

        CloseRun run;
        std::optional<qtx_common::Result<test_support::ProgramOutput>> output;
        std::thread child(
            [&] { output = test_support::run_program(argv, "", milliseconds(20000)); });
        auto closing = connect();
        auto other = connect();
        if (closing && other) {
            const auto sent_at = Clock::now();
            const auto sent = ipc_test::run(io_, closing->send(ipc::Data(data::Close{})));
            EXPECT_TRUE(sent) << sent.error().message;
            if (waits) {
                std::this_thread::sleep_for(milliseconds(300));
                run.socket_gone_while_waiting = !std::filesystem::exists(cfg::ipc_path(""));
                auto reply = ipc_test::run(io_, [&]() -> asio::awaitable<ipc::Received> {
                    auto asked = co_await other->send(ipc::Data(data::NatType{}));
                    if (!asked) co_return asked.error();
                    co_return co_await other->next_timeout(1000);
                }());
                run.other_served = reply && reply.value() &&
                                   reply.value()->kind() == ipc::kind_index<data::NatType>;
            }
            child.join();
            run.exit_after = std::chrono::duration_cast<milliseconds>(Clock::now() - sent_at);
        } else {
            ADD_FAILURE() << "the tool never listened";
            child.join();
        }
        if (output && output->ok()) {
            run.exit_status = output->value().exit_status;
            run.err = output->value().err;
        }
        run.socket_kept = std::filesystem::exists(cfg::ipc_path(""));
        std::ifstream in(record);
        for (std::string text; std::getline(in, text);) {
            std::istringstream words(text);
            Line line;
            words >> line.ms >> line.target;
            std::getline(words >> std::ws, line.message);
            run.lines.push_back(std::move(line));
        }
        return run;
    }

    // What every run shows: the request logged, the held keys released and their key-up
    // events posted before the end, and the end's status.
    static void expect_keys_released_then_ended(const CloseRun& run) {
        EXPECT_EQ(run.exit_status, 255) << run.err;
        const auto ipc_lines = run.messages("libhalvoran::ipc");
        EXPECT_NE(std::find(ipc_lines.begin(), ipc_lines.end(), "Receive close message"),
                  ipc_lines.end());
        // Each release line names the key and how many events were posted by then.
        std::vector<std::string> keys;
        std::vector<std::string> posted;
        for (const auto& message : run.messages("libhalvoran::server::input_service")) {
            if (!message.starts_with("Fixed ")) continue;
            const auto cut = message.find(" timeout posted=");
            keys.push_back(message.substr(6, cut - 6));
            posted.push_back(message.substr(cut + 16));
        }
        std::sort(keys.begin(), keys.end());
        std::sort(posted.begin(), posted.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"Alt", "Escape"}));
        EXPECT_EQ(posted, (std::vector<std::string>{"1", "2"}));
        const Line* received = run.find("Receive close message");
        const Line* fixed = run.find("fix_key_down_timeout_at_exit");
        ASSERT_TRUE(received && fixed);
        EXPECT_LE(received->ms, fixed->ms);
        const Line* on = run.find("privacy on for connection 5: ");
        ASSERT_TRUE(on);
        EXPECT_EQ(on->message, "privacy on for connection 5: true");
    }
};

TEST_F(CloseCaseTest, StartedAsServerTurnsThePrivacyModeOffAndEndsAtOnce) {
    for (const bool on_main : {false, true}) {
        SCOPED_TRACE(on_main ? "server on the main thread" : "server on its own thread");
        const CloseRun run = close({"--server"}, on_main, false);
        expect_keys_released_then_ended(run);
        const Line* off = run.find("privacy turn_off(");
        ASSERT_TRUE(off);
        EXPECT_EQ(off->message, "privacy turn_off(0, OffByPeer): ok, owner now 0");
        EXPECT_LT(run.exit_after, milliseconds(1400));
        EXPECT_TRUE(run.socket_kept);
        EXPECT_EQ(run.find("spawn \"open\""), nullptr);
        EXPECT_EQ(run.find("send \"terminate:\""), nullptr);
        EXPECT_EQ(run.find("other queued work ran"), nullptr);
    }
}

TEST_F(CloseCaseTest, StartedWithAnotherOptionEndsAtOnce) {
    const CloseRun run = close({"--tray"}, false, false);
    expect_keys_released_then_ended(run);
    EXPECT_EQ(run.find("privacy turn_off("), nullptr);
    EXPECT_LT(run.exit_after, milliseconds(1400));
    EXPECT_TRUE(run.socket_kept);
    EXPECT_EQ(run.find("spawn \"open\""), nullptr);
    EXPECT_EQ(run.find("send \"terminate:\""), nullptr);
}

TEST_F(CloseCaseTest, StartedWithoutAnOptionRemovesTheSocketRelaunchesAndTerminates) {
    struct Case {
        std::vector<std::string> args;
        bool on_main;
    };
    const Case cases[] = {{{}, false}, {{"x"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        const CloseRun run = close(c.args, c.on_main, true);
        expect_keys_released_then_ended(run);
        EXPECT_EQ(run.find("privacy turn_off("), nullptr);
        EXPECT_TRUE(run.socket_gone_while_waiting);
        EXPECT_FALSE(run.socket_kept);
        EXPECT_TRUE(run.other_served) << "another connection is served during the waits";
        const Line* received = run.find("Receive close message");
        const Line* open = run.find("spawn \"open\"");
        const Line* terminate = run.find("send \"terminate:\" to the shared application");
        ASSERT_TRUE(received && open && terminate);
        EXPECT_EQ(open->target, "libhalvoran::platform::macos");
        EXPECT_EQ(open->message,
                  "spawn \"open\" [\"-n\", \"/Applications/" + cfg::app_name() + ".app\"]");
        EXPECT_GE(open->ms - received->ms, 1500);
        EXPECT_GE(terminate->ms - open->ms, 300);
        EXPECT_GE(run.exit_after, milliseconds(1800));
        // On the main thread only the key releases ran of the queued work.
        EXPECT_EQ(run.find("other queued work ran"), nullptr);
    }
}

}  // namespace
