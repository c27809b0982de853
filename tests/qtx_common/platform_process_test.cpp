#include "qtx_common/platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qtx_common::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessSnapshotTest, ListsThisProcessWithItsExecutableArgumentsAndUid) {
    auto procs = process_snapshot();
    auto self = std::find_if(procs.begin(), procs.end(),
                             [](const ProcessInfo& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, procs.end());
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(self->executable, exe.value());
    EXPECT_EQ(self->name, exe.value().substr(exe.value().rfind('/') + 1));
    ASSERT_FALSE(self->command_line.empty());
    EXPECT_EQ(self->uid, ::getuid());
}

// A process started from a copy of a program in a scratch directory, whose file is then
// replaced or removed, as an upgrade does.
class ReplacedExecutableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hv-exe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // posix_spawn returns once the child runs the new program.
    void start(const fs::path& program) {
        fs::copy_file(kProgram, program);
        fs::permissions(program, fs::perms::owner_all);
        std::string path = program.string();
        std::string seconds = "60";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        char* envp[] = {nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp), 0);
    }

    static constexpr const char* kProgram = "/bin/sleep";
    fs::path dir_;
    pid_t pid_ = -1;
};

TEST_F(ReplacedExecutableTest, PathIsTheOneTheProcessWasStartedFrom) {
    auto replace = [](const fs::path& program) {
        const fs::path fresh = program.string() + ".new";
        fs::copy_file(kProgram, fresh);
        fs::rename(fresh, program);
    };
    auto remove = [](const fs::path& program) { fs::remove(program); };
    auto keep = [](const fs::path&) {};
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"replaced by rename", "program", replace},
        {"removed", "program", remove},
        // A name of its own that ends like the kernel's mark is kept as it is.
        {"suffix in the real name", "program (deleted)", keep},
        {"suffix in the real name, replaced", "program (deleted)", replace},
        {"suffix in the real name, removed", "program (deleted)", remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = dir_ / c.name;
        start(program);
        ASSERT_GT(pid_, 0);
        c.change(program);

        auto exe = process_executable(pid_);
        ASSERT_TRUE(exe) << exe.error().message;
        EXPECT_EQ(exe.value(), program.string());
        // The process list reads the same path, and names the process after it.
        auto procs = process_snapshot();
        auto child = std::find_if(procs.begin(), procs.end(),
                                  [&](const ProcessInfo& p) { return p.pid == pid_; });
        ASSERT_NE(child, procs.end());
        EXPECT_EQ(child->executable, program.string());
        EXPECT_EQ(child->name, c.name);

        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::error_code ec;
        fs::remove(program, ec);
    }
}

}  // namespace
}  // namespace qtx_common::platform
